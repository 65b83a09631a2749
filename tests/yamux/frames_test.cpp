// One session against a peer that writes and reads frames by hand: what goes
// on the wire, and bad input.
#include <map>
#include <regex>

#include <boost/asio/detached.hpp>

#include "harness.hpp"

namespace pellowbank::yamux::test {

namespace asio = boost::asio;
namespace {

// The session under test and the hand-driven peer at the other end of its pipe.
struct Rig {
  std::shared_ptr<Session> session;
  std::unique_ptr<RawPeer> peer;
  PipeConn* sessionEnd;
};

Rig clientRig(asio::any_io_executor ex, Config cfg = testConfig()) {
  auto p = makePipe(ex);
  Rig r;
  // Moving the unique_ptr does not move the connection itself, so this plain pointer still points
  // at it once the session has taken it over. It owns nothing and must not be used after the
  // session drops the connection.
  r.sessionEnd = p.a;
  // The session plays the client, whose own stream ids are odd. That is why the peer opens even
  // ids such as 2 and 4 throughout these tests.
  r.session = Client(ex, std::move(p.aConn), std::move(cfg));
  r.peer = std::make_unique<RawPeer>(std::move(p.bConn));
  return r;
}

// The session answers this ping only after every frame that the frames
// before it caused: whatever it sent in between comes first.
asio::awaitable<std::vector<RawFrame>> framesUntilPong(RawPeer& peer, std::uint32_t marker = 0x5a5a) {
  std::vector<RawFrame> seen;
  (void)co_await peer.send(frame(kPing, kSYN, 0, marker));
  // The bound keeps a session that floods the peer without answering from hanging the test.
  for (int i = 0; i < 1000; ++i) {
    auto f = co_await peer.next();
    if (!f) {
      ADD_FAILURE() << "connection ended: " << f.error().text();
      break;
    }
    // The marker must match as well, so a pong for some other ping is kept in the result like an
    // ordinary frame.
    if (f->type == kPing && f->flags == kACK && f->length == marker) break;
    seen.push_back(*f);
  }
  co_return seen;
}

TEST(Frames, AckGoesOutWhenTheStreamIsAccepted) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto rig = clientRig(ex);
    (void)co_await rig.peer->send(frame(kWindowUpdate, kSYN, 2, 0));
    // Nothing answers the SYN itself: no ACK before the application asks.
    auto before = co_await framesUntilPong(*rig.peer);
    // The message is built only when the check fails, and then before[0] exists.
    EXPECT_TRUE(before.empty()) << before.size() << " frames, first of type " << int(before[0].type);
    auto s = co_await rig.session->accept();
    CO_ASSERT_OK(s);
    auto f = co_await rig.peer->next();
    CO_ASSERT_OK(f);
    // The ACK travels as a window update for stream 2. Its length of 0 grants nothing beyond the
    // initial window.
    EXPECT_EQ(f->type, kWindowUpdate);
    EXPECT_EQ(f->flags, kACK);
    EXPECT_EQ(f->id, 2u);
    EXPECT_EQ(f->length, 0u);
    rig.session->close();
  });
}

TEST(Frames, SynCarryingAnIncrementGrowsTheSendWindowAtOnce) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto rig = clientRig(ex);
    constexpr std::uint32_t kExtra = 1024 * 1024;  // a peer with a bigger window
    (void)co_await rig.peer->send(frame(kWindowUpdate, kSYN, 2, kExtra));
    auto s = co_await rig.session->accept();
    CO_ASSERT_OK(s);
    // The whole 1.25 MiB goes out without a single update from the peer, in
    // frames of at most one initial window.
    std::string data(256 * 1024 + kExtra, 'w');
    // The write can finish before the peer reads anything: the window is 256 KiB plus 1 MiB,
    // exactly the size of the data, and the pipe queues without a limit. It leaves the send window
    // at zero.
    CO_ASSERT(!co_await (*s)->write(asio::buffer(data)));
    std::size_t got = 0;
    while (got < data.size()) {
      auto f = co_await rig.peer->next();
      CO_ASSERT_OK(f);
      if (f->type != kData) continue;  // the ACK
      EXPECT_LE(f->length, 256u * 1024);
      got += f->payload.size();
    }
    EXPECT_EQ(got, data.size());

    // Flags alone on an update (increment 0) are fine; the window stays shut.
    (void)co_await rig.peer->send(frame(kWindowUpdate, kACK, 2, 0));
    bool wrote = false;
    // This write has to run beside the test body, since it waits for a window that the body grants
    // later. It holds its own reference to the stream but writes to the body's local flag, so the
    // body waits for that flag below.
    asio::co_spawn(ex, [&, s = *s]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await s->write(asio::buffer("more", 4)));
      wrote = true;
    }, asio::detached);
    co_await sleep(20ms);
    EXPECT_FALSE(wrote);
    (void)co_await rig.peer->send(frame(kWindowUpdate, 0, 2, 4));
    // The update granted 4 bytes, just enough for "more" to arrive in one frame.
    auto f = co_await rig.peer->next();
    CO_ASSERT_OK(f);
    EXPECT_EQ(f->payload, "more");
    EXPECT_TRUE(co_await eventually([&] { return wrote; }));
    EXPECT_FALSE(rig.session->isClosed());
    rig.session->close();
  });
}

TEST(Frames, WindowUpdateOnceAQuarterOfTheWindowIsConsumed) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto rig = clientRig(ex);
    // A quarter of this window is 64 KiB. The first read stops at 50 KiB, below that mark, and the
    // second brings the total to 70 KiB, above it.
    constexpr std::size_t kWindow = 256 * 1024;
    (void)co_await rig.peer->send(frame(kWindowUpdate, kSYN, 2, 0) + dataFrame(2, std::string(kWindow, 'd')));
    auto s = co_await rig.session->accept();
    CO_ASSERT_OK(s);
    auto ack = co_await rig.peer->next();
    CO_ASSERT_OK(ack);
    EXPECT_EQ(ack->flags, kACK);

    auto r = co_await readExactly(**s, 50 * 1024);
    CO_ASSERT_OK(r);
    // The pong proves that the session had its chance to send an update, so no sleep is needed to
    // show that none came.
    auto seen = co_await framesUntilPong(*rig.peer);
    EXPECT_TRUE(seen.empty()) << "an update for less than a quarter of the window";

    r = co_await readExactly(**s, 20 * 1024);  // 70 KiB read in all
    CO_ASSERT_OK(r);
    auto f = co_await rig.peer->next();
    CO_ASSERT_OK(f);
    EXPECT_EQ(f->type, kWindowUpdate);
    EXPECT_EQ(f->flags, 0);
    EXPECT_EQ(f->id, 2u);
    // The update gives back everything consumed so far, 50 + 20 KiB, and not just the latest read.
    // Without the first 50 KiB the peer's view of the window would shrink for good.
    EXPECT_EQ(f->length, 70u * 1024);
    rig.session->close();
  });
}

TEST(Frames, ALargeWriteGoesOutInFramesOfAtMost64KiB) {
  // A receiver that hands bytes on per whole frame grants no window while a
  // frame is on its way: big frames would stall a long path.
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto rig = clientRig(ex);
    (void)co_await rig.peer->send(frame(kWindowUpdate, kSYN, 2, 0));
    auto s = co_await rig.session->accept();
    CO_ASSERT_OK(s);
    // This is 204807 bytes, less than the initial window, so the write needs no update from the
    // peer. Three frames of 65536 bytes leave 8199 for a fourth.
    const std::string body(200 * 1024 + 7, 'w');
    auto e = co_await (*s)->write(asio::buffer(body));
    EXPECT_FALSE(e) << e.text();
    std::size_t got = 0, frames = 0;
    auto seen = co_await framesUntilPong(*rig.peer);
    for (const auto& f : seen) {
      // The ACK from accept is among the frames seen and must not be counted.
      if (f.type != kData) continue;
      ++frames;
      got += f.length;
      EXPECT_LE(f.length, 64u * 1024);
    }
    EXPECT_EQ(got, body.size());
    EXPECT_EQ(frames, 4u);
    rig.session->close();
  });
}

// Bytes sent to a fresh session in one go, and the error the session must end with.
struct BadInput {
  const char* name;
  std::string bytes;
  const Error* why;
};

TEST(Frames, BadInputIsAProtocolError) {
  // A valid opening of stream 2. Cases that start with it get past the SYN, so the fault lies in
  // what follows.
  const std::string syn2 = frame(kWindowUpdate, kSYN, 2, 0);
  // The last two rows overrun the 256 KiB window by one byte. In the split one, 200 KiB fits and
  // the next 56 KiB would fill the window exactly; the extra byte breaks it, which shows that the
  // session adds up frames.
  const std::vector<BadInput> cases = {
      {"unknown version", frame(kPing, kSYN, 0, 1, {}, 1), &ErrInvalidVersion},
      {"unknown type", frame(4, 0, 0, 0), &ErrInvalidMsgType},
      {"SYN on stream 0", frame(kWindowUpdate, kSYN, 0, 0), &ErrInvalidStreamID},
      {"data on stream 0", dataFrame(0, "x"), &ErrInvalidStreamID},
      {"SYN with our own parity", frame(kWindowUpdate, kSYN, 3, 0), &ErrInvalidStreamID},
      {"duplicate SYN", syn2 + syn2, &ErrDuplicateStream},
      {"second FIN", syn2 + frame(kWindowUpdate, kFIN, 2, 0) + frame(kWindowUpdate, kFIN, 2, 0),
       &ErrUnexpectedFlag},
      {"window overrun in one frame", syn2 + dataFrame(2, std::string(256 * 1024 + 1, 'o')),
       &ErrRecvWindowExceeded},
      {"window overrun over two frames",
       syn2 + dataFrame(2, std::string(200 * 1024, 'o')) + dataFrame(2, std::string(56 * 1024 + 1, 'o')),
       &ErrRecvWindowExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own io_context and session, because the fault ends the session. Capturing
    // by reference works since runAsync returns only after the body has finished or timed out.
    runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto logs = std::make_shared<BufferWriter>();
      Config cfg = testConfig();
      cfg.logOutput = logs;
      auto rig = clientRig(ex, cfg);
      (void)co_await rig.peer->send(c.bytes);
      // A go away with the protocol error code, then the end.
      auto f = co_await rig.peer->next();
      CO_ASSERT_OK(f);
      EXPECT_EQ(f->type, kGoAway);
      // In a go away the length field holds the reason code, and 1 is the protocol error.
      EXPECT_EQ(f->length, 1u);
      EXPECT_EQ(f->id, 0u);
      EXPECT_TRUE((co_await rig.peer->next()).error().is(ErrEOF));
      auto a = co_await rig.session->accept();
      while (a) a = co_await rig.session->accept();  // streams taken up before the fault
      // Streams queued before the fault are still handed out, so the loop above drains them first.
      // Only then does accept give the reason for the end.
      EXPECT_TRUE(a.error().is(*c.why)) << a.error().text();
      EXPECT_TRUE(rig.session->isClosed());
      EXPECT_TRUE(std::regex_search(logs->text(), std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[ERR\] yamux: )")))
          << logs->text();
    });
  }
}

TEST(Frames, FramesForUnknownStreamsAreIgnored) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto rig = clientRig(ex);
    // Data (its payload must be skipped whole), an update, a reset, a FIN,
    // for ids that were never opened, then a real stream.
    std::string junk(70000, '\x00');  // zeros would parse as frames if not skipped
    (void)co_await rig.peer->send(dataFrame(40, junk) + frame(kWindowUpdate, 0, 42, 99) +
                                  frame(kWindowUpdate, kRST, 44, 0) + frame(kWindowUpdate, kFIN, 46, 0) +
                                  frame(kWindowUpdate, kSYN, 48, 0) + dataFrame(48, "real"));
    auto s = co_await rig.session->accept();
    CO_ASSERT_OK(s);
    // Stream 48 comes out first, so none of the earlier frames opened a stream, and the 70000
    // bytes of payload did not shift the frame boundaries.
    EXPECT_EQ((*s)->id(), 48u);
    auto got = co_await readExactly(**s, 4);
    CO_ASSERT_OK(got);
    EXPECT_EQ(*got, "real");

    // A stream that is gone is unknown too: data after its reset is dropped.
    (*s)->reset();
    (void)co_await rig.peer->send(dataFrame(48, "late"));
    auto seen = co_await framesUntilPong(*rig.peer);
    for (auto& f : seen) EXPECT_EQ(f.id, 48u);  // ACK and RST only
    EXPECT_FALSE(rig.session->isClosed());
    // The late data must not bring the reset stream back into the session's count.
    EXPECT_EQ(rig.session->numStreams(), 0u);
    rig.session->close();
  });
}

// A peer that opens streams from several tasks sends their SYNs out of
// order, and may use an id again once its stream is gone on both sides.
TEST(Frames, SynsInAnyOrderAndReusedIdsOpenStreams) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto rig = clientRig(ex);
    (void)co_await rig.peer->send(dataFrame(6, "six", kSYN) + dataFrame(2, "two", kSYN) + dataFrame(4, "four", kSYN));
    std::map<std::uint32_t, std::shared_ptr<Stream>> streams;
    // Accept follows the order in which the SYNs arrived, not the order of the ids.
    for (std::string want : {"six", "two", "four"}) {
      auto s = co_await rig.session->accept();
      CO_ASSERT_OK(s);
      auto got = co_await readExactly(**s, want.size());
      CO_ASSERT_OK(got);
      EXPECT_EQ(*got, want);
      streams[(*s)->id()] = *s;
    }
    EXPECT_EQ(streams.size(), 3u);
    EXPECT_TRUE(streams.count(2) && streams.count(4) && streams.count(6));

    // Stream 2 ends on both sides; a new SYN for 2 is a new stream.
    streams[2]->close();
    (void)co_await rig.peer->send(frame(kWindowUpdate, kFIN, 2, 0));
    // Both halves must be closed before the id is free. A SYN for a stream that is still open
    // would end the session with ErrDuplicateStream.
    CO_ASSERT(co_await eventually([&] { return rig.session->numStreams() == 2; }));
    (void)co_await rig.peer->send(dataFrame(2, "again", kSYN));
    auto again = co_await rig.session->accept();
    CO_ASSERT_OK(again);
    EXPECT_EQ((*again)->id(), 2u);
    // The map still holds the old stream 2, so this read also shows that the new bytes go to the
    // new stream.
    auto got = co_await readExactly(**again, 5);
    CO_ASSERT_OK(got);
    EXPECT_EQ(*got, "again");
    EXPECT_FALSE(rig.session->isClosed());
    rig.session->close();
  });
}

TEST(Frames, SynFinAndDataInOneFrame) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto rig = clientRig(ex);
    (void)co_await rig.peer->send(dataFrame(2, "whole request", kSYN | kFIN));
    auto s = co_await rig.session->accept();
    CO_ASSERT_OK(s);
    auto [got, err] = co_await readAll(**s);
    EXPECT_EQ(got, "whole request");
    // The FIN came with the data, yet the data is delivered first and EOF follows it.
    EXPECT_TRUE(err.is(ErrEOF)) << err.text();
    // The peer's FIN closes just its own half; ours can still send the answer.
    CO_ASSERT(!co_await (*s)->write(asio::buffer("answer", 6)));
    (*s)->close();
    std::vector<RawFrame> seen;
    for (int i = 0; i < 3; ++i) {
      auto f = co_await rig.peer->next();
      CO_ASSERT_OK(f);
      seen.push_back(*f);
    }
    // The ACK must go out ahead of the data and the FIN, so that the peer learns of the accept
    // before anything else on the stream.
    EXPECT_EQ(seen[0].flags, kACK);
    EXPECT_EQ(seen[1].payload, "answer");
    EXPECT_EQ(seen[2].flags, kFIN);
    EXPECT_EQ(rig.session->numStreams(), 0u);
    rig.session->close();
  });
}

TEST(Frames, GoAwayFromThePeer) {
  struct Case {
    std::uint32_t code;
    const Error* ends;  // nullptr: the session goes on
  };
  // Code 0 is a normal go away: it stops new streams but leaves the session running. The other
  // codes end it, and 7 stands for a code with no meaning of its own.
  for (const auto& c : std::vector<Case>{{0, nullptr},
                                         {1, &ErrRemoteProtocolError},
                                         {2, &ErrRemoteInternalError},
                                         {7, &ErrUnexpectedGoAway}}) {
    SCOPED_TRACE(c.code);
    runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto rig = clientRig(ex);
      (void)co_await rig.peer->send(frame(kWindowUpdate, kSYN, 2, 0) + frame(kGoAway, 0, 0, c.code));
      if (!c.ends) {
        (void)co_await framesUntilPong(*rig.peer);
        // The pong above shows that the go away has been handled, so open must already refuse.
        EXPECT_TRUE((co_await rig.session->open()).error().is(ErrGoAway));
        // Streams the peer opened before still work.
        auto s = co_await rig.session->accept();
        CO_ASSERT_OK(s);
        CO_ASSERT(!co_await (*s)->write(asio::buffer("still here", 10)));
        EXPECT_FALSE(rig.session->isClosed());
        rig.session->close();
        // Leaves this case's coroutine only; the loop goes on with the next code.
        co_return;
      }
      CO_ASSERT(co_await eventually([&] { return rig.session->isClosed(); }));
      EXPECT_TRUE(rig.session->closeReason().is(*c.ends)) << rig.session->closeReason().text();
    });
  }
}

TEST(Frames, CloseSendsGoAwayAndEndsTheConnection) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto rig = clientRig(ex);
    rig.session->close();
    auto f = co_await rig.peer->next();
    CO_ASSERT_OK(f);
    EXPECT_EQ(f->type, kGoAway);
    // Code 0 tells the peer that this is an ordinary close and not a fault.
    EXPECT_EQ(f->length, 0u);
    EXPECT_TRUE((co_await rig.peer->next()).error().is(ErrEOF));
    // A SYN that crosses the go away is not taken up.
    EXPECT_TRUE((co_await rig.session->accept()).error().is(ErrSessionShutdown));
  });
}

TEST(Frames, KeepAliveEndsTheSessionWhenPingsGoUnanswered) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto logs = std::make_shared<BufferWriter>();
    Config cfg = testConfig();
    cfg.enableKeepAlive = true;
    cfg.keepAliveInterval = 20ms;
    // This timeout also limits the wait for a pong, so the session may end no earlier than 100 ms
    // after an unanswered ping.
    cfg.connectionWriteTimeout = 100ms;
    cfg.logOutput = logs;
    auto rig = clientRig(ex, cfg);
    // Three pings answered: the session lives on.
    for (int i = 0; i < 3; ++i) {
      // A pong carries the ping's own value back in the length field, which is how the session
      // matches the two.
      auto f = co_await rig.peer->next();
      CO_ASSERT_OK(f);
      EXPECT_EQ(f->type, kPing);
      EXPECT_EQ(f->flags, kSYN);
      (void)co_await rig.peer->send(frame(kPing, kACK, 0, f->length));
    }
    EXPECT_FALSE(rig.session->isClosed());
    // Then silence.
    auto start = std::chrono::steady_clock::now();
    auto f = co_await rig.peer->next();
    CO_ASSERT_OK(f);
    EXPECT_EQ(f->type, kPing);
    CO_ASSERT(co_await eventually([&] { return rig.session->isClosed(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_TRUE(rig.session->closeReason().is(ErrKeepAliveTimeout));
    // Accept reports the reason the session ended, not a general shutdown error.
    EXPECT_TRUE((co_await rig.session->accept()).error().is(ErrKeepAliveTimeout));
    EXPECT_TRUE(std::regex_search(
        logs->text(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[ERR\] yamux: keepalive failed: i/o deadline reached\n)")))
        << logs->text();
  });
}

TEST(Frames, StreamIsResetWhenThePeerDoesNotCloseItsHalf) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config cfg = testConfig();
    // Once we close our half, the peer has this long to close its own before the stream is reset.
    cfg.streamCloseTimeout = 50ms;
    auto rig = clientRig(ex, cfg);
    (void)co_await rig.peer->send(frame(kWindowUpdate, kSYN, 2, 0) + frame(kWindowUpdate, kSYN, 4, 0));
    auto s = co_await rig.session->accept();
    CO_ASSERT_OK(s);
    auto polite = co_await rig.session->accept();
    CO_ASSERT_OK(polite);
    (*s)->close();
    (*polite)->close();
    (void)co_await rig.peer->send(frame(kWindowUpdate, kFIN, 4, 0));  // only stream 4 closes its half
    // The read waits until the close timeout resets stream 2, so the RST has been triggered by the
    // time the frames are collected.
    Error readErr = (co_await readOnce(**s));
    EXPECT_TRUE(readErr.is(ErrStreamReset)) << readErr.text();
    std::vector<std::pair<std::uint32_t, std::uint16_t>> seen;
    for (int i = 0; i < 5; ++i) {
      auto f = co_await rig.peer->next();
      CO_ASSERT_OK(f);
      seen.emplace_back(f->id, f->flags);
    }
    // Stream 4 ends with our FIN because the peer sent one too. Stream 2 gets a RST on top of its
    // FIN.
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint16_t>>{
                        {2, kACK}, {4, kACK}, {2, kFIN}, {4, kFIN}, {2, kRST}}));
    EXPECT_EQ(rig.session->numStreams(), 0u);
    rig.session->close();
  });
}

TEST(Frames, OpenedStreamWithoutAckIsResetAfterTheOpenTimeout) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = makePipe(ex);
    Config cfg = testConfig();
    cfg.streamOpenTimeout = 30ms;
    // A server opens even ids, so the two streams below are 2 and 4.
    auto server = Server(ex, std::move(p.aConn), cfg);
    RawPeer peer(std::move(p.bConn));
    // Open returns without waiting for the peer's ACK. The open timeout runs on in the background
    // and resets a stream that stays unacknowledged.
    auto acked = co_await server->open();
    auto silent = co_await server->open();
    CO_ASSERT_OK(acked);
    CO_ASSERT_OK(silent);
    (void)co_await peer.send(frame(kWindowUpdate, kACK, 2, 0));
    std::vector<std::pair<std::uint32_t, std::uint16_t>> seen;
    for (int i = 0; i < 3; ++i) {
      auto f = co_await peer.next();
      CO_ASSERT_OK(f);
      seen.emplace_back(f->id, f->flags);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{2, kSYN}, {4, kSYN}, {4, kRST}}));
    EXPECT_TRUE((co_await readOnce(**silent)).is(ErrStreamReset));
    // The acknowledged stream 2 is still open; the reset removed stream 4 alone.
    EXPECT_EQ(server->numStreams(), 1u);
    server->close();
  });
}

TEST(Frames, StalledConnectionFailsWritesAndEndsTheSession) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The pipe is built by hand because the test needs to reach its stall switch, which Rig does
    // not keep.
    auto p = makePipe(ex);
    Config cfg = testConfig();
    cfg.connectionWriteTimeout = 50ms;
    auto session = Client(ex, std::move(p.aConn), cfg);
    RawPeer peer(std::move(p.bConn));
    (void)co_await peer.send(frame(kWindowUpdate, kSYN, 2, 0));
    // Index 0 is the side that the session writes from. The peer's SYN was sent from side 1, so it
    // still gets through.
    p.pipe->stallWrites[0] = true;  // the session's writes hang from now on
    auto s = co_await session->accept();  // its ACK hangs in the writer
    CO_ASSERT_OK(s);
    auto start = std::chrono::steady_clock::now();
    Error e = co_await (*s)->write(asio::buffer("never", 5));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    // The write may hit its own time limit or be ended by the session's shutdown, whichever comes
    // first, so both errors are accepted. The session's close reason below must be the timeout in
    // either case.
    EXPECT_TRUE(e.is(ErrConnectionWriteTimeout) || e.is(ErrSessionShutdown)) << e.text();
    CO_ASSERT(co_await eventually([&] { return session->isClosed(); }));
    EXPECT_TRUE(session->closeReason().is(ErrConnectionWriteTimeout)) << session->closeReason().text();
    // The reason must also carry a NetError, so callers can recognise it by type as a network
    // failure.
    EXPECT_NE(session->closeReason().find<NetError>(), nullptr);
  });
}

}  // namespace
}  // namespace pellowbank::yamux::test
