/*
 * Drives request forwarding from a visitor's stream to a local site and back, with a FakeStream as
 * the visitor's end and a TestSite on a real socket as the site. Usually a site coroutine plays
 * the server and a script pushes request bytes, waits for the stream to close and stops the site;
 * the test then compares the written bytes and the recorded events. All of it runs on one
 * io_context in the test's own thread, so the coroutines share plain locals without locks. run()
 * returns when the loop has no work left or after ten seconds, so scripts must end what they
 * started. The text helpers at the end are tested without a loop.
 */
#include "tunnel/forward.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <mutex>
#include <optional>

#include "base/await.hpp"
#include "crypto/crypto.hpp"
#include "forward_rig.hpp"
#include "support/fake_stream.hpp"

namespace pellowbank::tunnel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::FakeStream;
using testing::readAll;
using testing::readUntil;
using testing::send;
using testing::Task;
using testing::TestSite;

// Gives the suite its name; the state and run() come from the shared fixture.
class Forwarding : public testing::ForwardingTest {};

TEST_F(Forwarding, PassesBytesBothWaysUnchanged) {
  // The doubled and trailing spaces in X-Odd would be lost if the head were parsed and written out
  // again, so they show that the bytes are passed on as they came.
  const std::string request = "GET /a/b?c=1 HTTP/1.1\r\nHost: x.example\r\nX-Odd:  spaced \r\n\r\n";
  const std::string answer = "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n";
  std::string seen;
  TestSite site(io, [&](tcp::socket s) -> Task<void> {
    seen = co_await readUntil(s, "\r\n\r\n");
    co_await send(s, answer);
  });
  run(site.addr(), [&](FakeStream& st) -> Task<void> {
    st.push(request.substr(0, 5));  // the request line arrives in pieces
    // The pause lets the handler read "GET /" by itself, so the request line really has to be put
    // together from two reads.
    co_await asio::steady_timer(io, 10ms).async_wait(asio::use_awaitable);
    st.push(request.substr(5));
    co_await st.waitClosed(5s);
    site.stop();
    st.finish();
  });
  EXPECT_TRUE(handlerDone);
  EXPECT_EQ(seen, request);
  EXPECT_EQ(stream->written(), answer);
  EXPECT_TRUE(stream->closed());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, EventRequest);
  EXPECT_EQ(events[0].Method, "GET");
  EXPECT_EQ(events[0].Path, "/a/b?c=1");
  EXPECT_EQ(events[0].Status, "204 No Content");
  EXPECT_FALSE(events[0].Failed);
  // The real time varies from run to run, so only a duration above zero can be asked for.
  EXPECT_GT(events[0].Duration.count(), 0);
}

TEST_F(Forwarding, ClosedPortGives502Unreachable) {
  const LocalSite addr = testing::closedSite(io);
  run(addr, [&](FakeStream& st) -> Task<void> {
    st.push("POST /form HTTP/1.1\r\n\r\n");
    co_await st.waitClosed(8s);
    st.finish();
  });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Status, "502 local site unreachable");
  EXPECT_TRUE(events[0].Failed);
  EXPECT_EQ(events[0].Method, "POST");
  // The event gets a short reason, while the visitor's answer names the address that was tried.
  EXPECT_EQ(stream->written(), localErrorAnswer("could not reach " + addr.address()));
  EXPECT_TRUE(stream->closed());
}

TEST_F(Forwarding, SiteClosingWithoutCompleteStatusLineGives502) {
  // No bytes at all and a status line without its line end are treated alike. In the second case
  // the fragment must not reach the visitor ahead of the 502.
  for (std::string partial : {std::string(), std::string("HTTP/1.1 200")}) {
    SCOPED_TRACE(partial);
    events.clear();
    // The io_context is left stopped once it has run out of work, and without a restart the second
    // round's run() would return at once. The events are cleared because the fixture keeps them
    // between rounds.
    io.restart();
    TestSite site(io, [&](tcp::socket s) -> Task<void> {
      co_await readUntil(s, "\r\n");
      if (!partial.empty()) co_await send(s, partial);
      s.close();
    });
    const LocalSite addr = site.addr();
    run(addr, [&](FakeStream& st) -> Task<void> {
      st.push("GET / HTTP/1.1\r\n\r\n");
      co_await st.waitClosed(5s);
      site.stop();
      st.finish();
    });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Status, "502 local site closed the connection");
    EXPECT_TRUE(events[0].Failed);
    EXPECT_EQ(stream->written(), localErrorAnswer(addr.address() + " closed the connection without answering"));
  }
}

// A site that never ends its status line is cut off early, not buffered
// until it stops; the visitor gets the 502 of a site that gave no answer.
TEST_F(Forwarding, EndlessStatusLineGives502) {
  bool cutOff = false;
  TestSite site(io, [&](tcp::socket s) -> Task<void> {
    co_await readUntil(s, "\r\n\r\n");
    // 64 KiB without a single line feed, sent again and again, so the status line never ends.
    std::string junk(64 * 1024, 'H');
    // The site gives up by itself after 2 seconds, less than the 5 the script waits. A forwarder
    // that never hangs up is then reported through cutOff, and the test does not get stuck.
    auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
      // kTuple returns the error as a value. The write fails once the forwarder has closed its
      // side, and that failure is the sign being looked for.
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(junk), kTuple);
      if (ec) {
        cutOff = true;
        break;
      }
      co_await asio::steady_timer(io, 1ms).async_wait(asio::use_awaitable);
    }
  });
  const LocalSite addr = site.addr();
  run(addr, [&](FakeStream& st) -> Task<void> {
    st.push("GET / HTTP/1.1\r\n\r\n");
    co_await st.waitClosed(5s);
    site.stop();
    st.finish();
  });
  EXPECT_TRUE(cutOff) << "the status line was read until the site gave up";
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Status, "502 local site closed the connection");
  EXPECT_EQ(stream->written(), localErrorAnswer(addr.address() + " closed the connection without answering"));
}

// An answer delimited by the connection's end that the site breaks off
// with a reset resets the stream; an orderly end closes it.
TEST_F(Forwarding, AnswerBrokenOffByAResetResetsTheStream) {
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "reset" : "orderly end");
    events.clear();
    io.restart();
    TestSite site(io, [&](tcp::socket s) -> Task<void> {
      co_await readUntil(s, "\r\n\r\n");
      // HTTP/1.0 without a Content-Length: the end of the connection is all that marks the end of
      // the body. A reset is therefore the one hint that the body is incomplete, and it has to be
      // passed on.
      co_await send(s, "HTTP/1.0 200 OK\r\n\r\npart of a body");
      // Gives the relay time to pass the bytes on first, since a reset can discard data that has
      // not been read yet. Both rounds expect the same written bytes.
      co_await asio::steady_timer(io, 20ms).async_wait(asio::use_awaitable);
      if (abort) s.set_option(asio::socket_base::linger(true, 0));  // close sends RST
      s.close();
    });
    run(site.addr(), [&](FakeStream& st) -> Task<void> {
      st.push("GET / HTTP/1.0\r\n\r\n");
      co_await st.waitClosed(5s);
      site.stop();
      st.finish();
    });
    EXPECT_EQ(stream->written(), "HTTP/1.0 200 OK\r\n\r\npart of a body");
    // Exactly one of the two endings must hold in each round: reset after an abort, closed after
    // an orderly end.
    EXPECT_EQ(stream->wasReset(), abort);
    EXPECT_EQ(stream->closed(), !abort);
  }
}

TEST(ForwardingCap, TheDescriptorLimitLessAReserve) {
  struct Case {
    // The reserve is 64 descriptors: 1024 - 64 = 960 and 200 - 64 = 136. At a limit of 100 the
    // result is half, 50, and not the 36 that subtraction would leave. A limit of 0 gives the
    // fixed value 16384.
    std::size_t limit, cap;
  } cases[] = {{0, 16384}, {1024, 960}, {1048576, 1048512}, {200, 136}, {100, 50}};
  for (const auto& c : cases) EXPECT_EQ(forwardingCap(c.limit), c.cap) << c.limit;
}

// A flood of slow requests: beyond the cap a stream gets the 503 answer at
// once and no local connection; a slot freed is used again.
TEST_F(Forwarding, StreamsBeyondTheCapGet503) {
  int connections = 0;
  TestSite site(io, [&](tcp::socket s) -> Task<void> {
    ++connections;
    // Holding the connection without answering keeps its slot taken for the whole test, which
    // lasts well under 5 seconds.
    asio::steady_timer hold(io, 5s);  // accepts and never reads
    co_await hold.async_wait(kTuple);
    s.close();
  });
  // One shared object counts for all the streams, and 3 is small enough to be overrun by eight.
  auto slots = std::make_shared<ForwardingSlots>(3);
  auto open = [&] {
    auto st = std::make_shared<FakeStream>(io.get_executor());
    st->push("GET /slow HTTP/1.1\r\n\r\n");
    asio::co_spawn(io, forwardWithin(slots, st, std::make_shared<LocalDialer>(site.addr()), nullptr), asio::detached);
    return st;
  };
  std::vector<std::shared_ptr<FakeStream>> streams;
  for (int i = 0; i < 8; ++i) streams.push_back(open());
  // The loop is driven here directly and not through run(), because several streams are needed.
  // The site's pending timers mean it does not run out of work between these calls, so no restart
  // is needed.
  io.run_for(300ms);
  int busy = 0;
  // Counts the streams that got exactly the busy answer and were also closed. With 8 streams and 3
  // slots that makes 5.
  for (auto& st : streams) busy += st->written() == localBusyAnswer() && st->closed();
  EXPECT_EQ(busy, 5);
  EXPECT_EQ(connections, 3);
  EXPECT_EQ(slots->inUse(), 3u);

  for (auto& st : streams)
    if (!st->closed()) st->resetFromPeer();  // the held visitors leave
  io.run_for(200ms);
  // The slots come back as soon as the visitors leave, although the site is still holding its
  // connections.
  EXPECT_EQ(slots->inUse(), 0u);
  auto again = open();
  io.run_for(200ms);
  // A fourth connection shows that the new stream got a freed slot, and the empty output on the
  // next line shows that it was not turned away as busy.
  EXPECT_EQ(connections, 4);
  EXPECT_EQ(again->written(), "");
  // Ends the last held stream and lets its handler finish before the site is stopped.
  again->resetFromPeer();
  io.run_for(100ms);
  site.stop();
}

TEST_F(Forwarding, PeerResetWhileSiteThinksIsNoAnswerInTime) {
  TestSite site(io, [&](tcp::socket s) -> Task<void> {
    co_await readAll(s);  // never answers; returns when we close
  });
  run(site.addr(), [&](FakeStream& st) -> Task<void> {
    st.push("GET /slow HTTP/1.1\r\n\r\n");
    // Long enough for the request to reach the site, so the reset arrives during the wait for an
    // answer and not before it.
    co_await asio::steady_timer(io, 50ms).async_wait(asio::use_awaitable);
    st.resetFromPeer();
    co_await st.waitClosed(5s);
    site.stop();
  });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Status, "no answer in time");
  EXPECT_TRUE(events[0].Failed);
  // The visitor has gone, so no error answer is written. The failure shows up in the event alone.
  EXPECT_EQ(stream->written(), "");
}

TEST_F(Forwarding, IncompleteRequestLineIsSilent) {
  int connections = 0;
  TestSite site(io, [&](tcp::socket) -> Task<void> {
    ++connections;
    co_return;
  });
  run(site.addr(), [&](FakeStream& st) -> Task<void> {
    st.push("GET /never-ends");
    // The stream ends before the request line does. There is then no method or path to report, so
    // no event is recorded, and the site must not even be contacted.
    st.finish();
    co_await st.waitClosed(5s);
    site.stop();
  });
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(stream->written(), "");
  EXPECT_EQ(connections, 0);
}

TEST_F(Forwarding, EndlessRequestLineIsCutOff) {
  TestSite site(io, [&](tcp::socket) -> Task<void> { co_return; });
  run(site.addr(), [&](FakeStream& st) -> Task<void> {
    std::string junk(64 * 1024, 'A');
    // Comparing with <= sends one piece beyond the limit, so the total always exceeds
    // kMaxRequestLine unless the reset comes first. The short pause in each round lets the handler
    // read and react.
    for (std::size_t sent = 0; sent <= kMaxRequestLine && !st.wasReset(); sent += junk.size()) {
      st.push(junk);
      co_await asio::steady_timer(io, 1ms).async_wait(asio::use_awaitable);
    }
    co_await st.waitClosed(5s);
    site.stop();
  });
  EXPECT_TRUE(stream->wasReset());
  EXPECT_TRUE(events.empty());
}

TEST_F(Forwarding, LargeBodiesBothWaysAndEarlyAnswer) {
  // The site answers (a large body) before it has read the request body.
  const std::string upBody = [] {
    // Random bytes make a lost, repeated or swapped piece change the hash. At 6 MiB each way the
    // bodies are far larger than a single read.
    auto b = crypto::randomBytes(6 << 20);
    return std::string(b.begin(), b.end());
  }();
  const std::string downBody = [] {
    auto b = crypto::randomBytes(6 << 20);
    return std::string(b.begin(), b.end());
  }();
  const std::string head = "PUT /up HTTP/1.1\r\nContent-Length: " + std::to_string(upBody.size()) + "\r\n\r\n";
  const std::string answerHead = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(downBody.size()) + "\r\n\r\n";
  std::string received;
  TestSite site(io, [&](tcp::socket s) -> Task<void> {
    // The read may already have brought in the start of the body, so the loop below counts the
    // total from the request's first byte.
    std::string got = co_await readUntil(s, "\r\n\r\n");
    // The whole answer goes out before the body is read. A relay that finished the upload before
    // turning to the answer would stall here, each side waiting for the other.
    co_await send(s, answerHead + downBody);
    char buf[65536];
    while (got.size() < head.size() + upBody.size()) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      got.append(buf, n);
    }
    received = got;
    s.close();  // the answer ends with the connection
  });
  run(site.addr(), [&](FakeStream& st) -> Task<void> {
    st.push(head);
    // Six pieces of 1 MiB with short pauses between them, so the upload is still going on while
    // the answer comes down.
    for (std::size_t i = 0; i < upBody.size(); i += 1 << 20) {
      st.push(std::string_view(upBody).substr(i, 1 << 20));
      co_await asio::steady_timer(io, 2ms).async_wait(asio::use_awaitable);
    }
    st.finish();
    co_await st.waitClosed(8s);
    site.stop();
  });
  // Hashes are compared so that a mismatch does not print megabytes of random bytes.
  EXPECT_EQ(crypto::sha256(crypto::asBytes(received)), crypto::sha256(crypto::asBytes(head + upBody)));
  EXPECT_EQ(crypto::sha256(crypto::asBytes(stream->written())),
            crypto::sha256(crypto::asBytes(answerHead + downBody)));
  EXPECT_GT(stream->maxWrite(), 4096u);  // relayed in large pieces, not line-buffer sized
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Status, "200 OK");
}

TEST_F(Forwarding, KeepAliveSiteHoldsRelayUntilPeerEnds) {
  TestSite site(io, [&](tcp::socket s) -> Task<void> {
    co_await readUntil(s, "\r\n\r\n");
    co_await send(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
    co_await readAll(s);  // keeps the connection open until we close it
  });
  // Starts as true so that the test fails if the script never gets as far as the check.
  bool closedEarly = true;
  run(site.addr(), [&](FakeStream& st) -> Task<void> {
    st.push("GET / HTTP/1.1\r\n\r\n");
    // By now the full two-byte answer has been relayed. The stream must still be open, because the
    // relay ends with a connection and does not use Content-Length to decide that the answer is
    // over.
    co_await asio::steady_timer(io, 100ms).async_wait(asio::use_awaitable);
    closedEarly = st.closed();
    st.finish();  // the server ends the stream: the upload closes the local side
    co_await st.waitClosed(5s);
    site.stop();
  });
  EXPECT_FALSE(closedEarly);
  EXPECT_TRUE(stream->closed());
  EXPECT_EQ(stream->written(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
}

TEST_F(Forwarding, SwitchingProtocolsRelaysRawBytesBothWays) {
  TestSite site(io, [&](tcp::socket s) -> Task<void> {
    co_await readUntil(s, "\r\n\r\n");
    co_await send(s, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
    std::string ping = co_await readUntil(s, "ping");
    // Checked again because the read can also end without the word, when the connection closes
    // first.
    if (ping.find("ping") != std::string::npos) co_await send(s, "pong");
    s.close();
  });
  run(site.addr(), [&](FakeStream& st) -> Task<void> {
    st.push("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n");
    // Lets the 101 come through first, so that "ping" is sent as raw bytes on a switched
    // connection and not as part of the request.
    co_await asio::steady_timer(io, 50ms).async_wait(asio::use_awaitable);
    st.push("ping");
    co_await st.waitClosed(5s);
    site.stop();
    st.finish();
  });
  EXPECT_EQ(stream->written(), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\npong");
  ASSERT_EQ(events.size(), 1u);
  // The switch counts as a single request: the bytes exchanged afterwards add no event.
  EXPECT_EQ(events[0].Status, "101 Switching Protocols");
}

TEST(ForwardText, SplitRequestLine) {
  struct Case {
    // Any run of whitespace separates the words, Unicode spaces included (the no-break space C2 A0
    // and the ideographic space E3 80 80). Words after the second are ignored, and missing ones
    // come back empty.
    std::string line, method, path;
  } cases[] = {
      {"GET /a/b?c=1 HTTP/1.1\r\n", "GET", "/a/b?c=1"},
      {"OPTIONS\r\n", "OPTIONS", ""},
      {"\r\n", "", ""},
      {"  GET\t\t/x  extra words\n", "GET", "/x"},
      {"GET\xc2\xa0/nbsp HTTP/1.1\n", "GET", "/nbsp"},
      {"GET\xe3\x80\x80/ideographic\n", "GET", "/ideographic"},
  };
  for (const auto& c : cases) {
    auto [m, p] = splitRequestLine(c.line);
    EXPECT_EQ(m, c.method) << c.line;
    EXPECT_EQ(p, c.path) << c.line;
  }
}

TEST(ForwardText, StatusSummary) {
  struct Case {
    // The line is trimmed and the part up to the first space dropped. Only that one space goes
    // with it, so a doubled space leaves " 500 Oops" with a leading blank, and a line without a
    // space is kept whole.
    std::string line, summary;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", "200 OK"},
      {"HTTP/1.0 404 Not Found\n", "404 Not Found"},
      {"HTTP/1.1  500 Oops\r\n", " 500 Oops"},
      {"garbage\r\n", "garbage"},
      {"  HTTP/1.1 204 No Content \t\r\n", "204 No Content"},
  };
  for (const auto& c : cases) EXPECT_EQ(statusSummary(c.line), c.summary) << c.line;
}

TEST(ForwardText, LocalErrorAnswerBytes) {
  std::string a = localErrorAnswer("could not reach localhost:8080");
  std::string body = "pellowbank: could not reach localhost:8080 on the tunnel owner's computer.\n";
  // Ties the literal Content-Length of 75 below to the body, so a change of wording points
  // straight to the number that has to follow.
  EXPECT_EQ(body.size(), 75u);
  EXPECT_EQ(a, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 75\r\n"
               "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body);
}

}  // namespace
}  // namespace pellowbank::tunnel
