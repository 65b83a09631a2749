// Our client role against our server role, over an in-memory pipe and over
// loopback TCP.
#include <future>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/write.hpp>

#include "base/await.hpp"
#include "crypto/crypto.hpp"
#include "harness.hpp"

namespace pellowbank::yamux::test {

namespace asio = boost::asio;
namespace {

// Runs real sessions against each other, or one session against a hand-driven end, and checks what
// the callers see: ids, bytes, errors and stream counts. The parameterized tests get a client and
// a server from connect(), both on one executor, and repeat for the pipe and for TCP. Where a call
// has to be pending while something else happens, it is spawned detached, given a short sleep to
// reach its wait, and its flag is then polled with eventually(). Stream counts are mostly polled
// too, since an end or a reset has to travel to the other side first. The remaining tests cover
// connection errors, sessions on two threads, and refused configurations.
enum class Transport { Pipe, Tcp };

struct Sessions {
  std::shared_ptr<Session> client, server;
};

// The two configurations are separate so that a test can change one side alone, as the backlog
// test does with the client's.
asio::awaitable<Sessions> connect(asio::any_io_executor ex, Transport t, Config clientCfg = testConfig(),
                                  Config serverCfg = testConfig()) {
  if (t == Transport::Pipe) {
    auto p = makePipe(ex);
    co_return Sessions{Client(ex, std::move(p.aConn), clientCfg), Server(ex, std::move(p.bConn), serverCfg)};
  }
  auto [c, s] = co_await tcpPair(ex, ex);
  co_return Sessions{Client(ex, tcpConn(std::move(c)), clientCfg), Server(ex, tcpConn(std::move(s)), serverCfg)};
}

// Runs the tasks at once and waits for all of them.
asio::awaitable<void> together(std::vector<asio::awaitable<void>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  // The counter and the timer are shared with the completion handlers, so they stay valid even if
  // this coroutine is destroyed while tasks still run.
  auto left = std::make_shared<std::size_t>(tasks.size());
  // A timer with no reachable expiry serves as the signal: cancelling it is what wakes the waiter.
  auto done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  for (auto& t : tasks)
    asio::co_spawn(ex, std::move(t), [left, done](std::exception_ptr e) {
      // An exception thrown from a completion handler leaves through the io_context's run(), so a
      // task that throws surfaces there instead of being counted as finished.
      if (e) std::rethrow_exception(e);
      if (--*left == 0) done->cancel();
    });
  while (*left > 0) (void)co_await done->async_wait(kTuple);
}

// Repeatable pseudo-random bytes from a xorshift generator, so a shifted, lost or swapped block
// changes the digest. The state has to be non-zero, since zero would stay zero; the + 1 takes care
// of seed 0. That seed starts at x = 1, which becomes 0x2001, is unchanged by the right shift, and
// ends as 0x42021, so the first byte is 0x21.
std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Comparing digests keeps a mismatch from printing megabytes of payload.
auto digest(std::string_view s) { return crypto::sha256(crypto::asBytes(s)); }

// Stops at the first failed write and returns its error. The chunk must be above zero or the
// offset would not move. substr shortens the last piece: 3145745 bytes in chunks of 7777 make 404
// full writes and one of 3837.
asio::awaitable<Error> writeAll(Stream& s, std::string_view data, std::size_t chunk) {
  for (std::size_t off = 0; off < data.size(); off += chunk)
    if (auto e = co_await s.write(asio::buffer(data.substr(off, chunk)))) co_return e;
  co_return Error{};
}

// Each TEST_P of this suite runs once per transport, with Pipe or Tcp at the end of its name to
// tell which one failed.
class BothRoles : public ::testing::TestWithParam<Transport> {};

INSTANTIATE_TEST_SUITE_P(Transports, BothRoles, ::testing::Values(Transport::Pipe, Transport::Tcp),
                         [](const auto& info) { return info.param == Transport::Pipe ? "Pipe" : "Tcp"; });

TEST_P(BothRoles, OpenAcceptAndExchange) {
  runAsync([t = GetParam()](asio::any_io_executor ex) -> asio::awaitable<void> {
    Sessions both = co_await connect(ex, t);
    auto client = both.client, server = both.server;
    auto so = co_await server->open();
    CO_ASSERT_OK(so);
    EXPECT_EQ((*so)->id(), 2u);  // the server side opens even ids
    // The write comes before the client has accepted: open() does not wait for the peer to take
    // the stream, and the bytes are kept until it does.
    CO_ASSERT(!co_await (*so)->write(asio::buffer("hello", 5)));
    auto ca = co_await client->accept();
    CO_ASSERT_OK(ca);
    EXPECT_EQ((*ca)->id(), 2u);
    auto got = co_await readExactly(**ca, 5);
    CO_ASSERT_OK(got);
    EXPECT_EQ(*got, "hello");
    CO_ASSERT(!co_await (*ca)->write(asio::buffer("world", 5)));
    got = co_await readExactly(**so, 5);
    CO_ASSERT_OK(got);
    EXPECT_EQ(*got, "world");

    // The other way round, which the product never does but the roles allow.
    auto co = co_await client->open();
    CO_ASSERT_OK(co);
    // Each role numbers its own streams, odd for the client and even for the server, so both can
    // open at once without agreeing on an id. The client's first is 1 although stream 2 already
    // exists.
    EXPECT_EQ((*co)->id(), 1u);
    auto sa = co_await server->accept();
    CO_ASSERT_OK(sa);
    EXPECT_EQ((*sa)->id(), 1u);
    // Streams opened here and streams accepted from the peer both count, which makes two on either
    // side.
    EXPECT_EQ(client->numStreams(), 2u);
    EXPECT_EQ(server->numStreams(), 2u);
    client->close();
    server->close();
  });
}

TEST_P(BothRoles, BytesBothWaysBeyondSeveralWindows) {
  runAsync([t = GetParam()](asio::any_io_executor ex) -> asio::awaitable<void> {
    Sessions both = co_await connect(ex, t);
    auto client = both.client, server = both.server;
    // 3145728 bytes are exactly twelve windows of 256 KiB, and 17 more force a last short piece. A
    // writer can get past the first window only if the reader's side keeps granting more.
    constexpr std::size_t kSize = 3 * 1024 * 1024 + 17;  // twelve windows and a bit
    std::vector<asio::awaitable<void>> tasks;
    std::vector<std::shared_ptr<Stream>> cs, ss;
    // Opening and accepting in turn makes ss[i] and cs[i] the two ends of one stream, which the
    // tasks below rely on.
    for (int i = 0; i < 3; ++i) {
      auto s = co_await server->open();
      CO_ASSERT_OK(s);
      ss.push_back(*s);
      auto c = co_await client->accept();
      CO_ASSERT_OK(c);
      cs.push_back(*c);
    }
    for (int i = 0; i < 3; ++i) {
      // Big writes against small reads one way, odd-sized writes against
      // big reads the other way, three streams interleaved.
      auto down = std::make_shared<std::string>(pattern(kSize, 2 * i));
      // Seeds 2i and 2i + 1 give the six payloads different contents, so bytes that strayed to
      // another stream or direction would fail the digest.
      auto up = std::make_shared<std::string>(pattern(kSize, 2 * i + 1));
      auto s = ss[i], c = cs[i];
      // The streams and data are parameters, not captures. The lambda is a temporary that is gone
      // after this statement, while the coroutine runs later and keeps copies of its parameters in
      // its own frame. Nothing starts here: an awaitable runs once it is spawned or awaited.
      tasks.push_back([](auto s, auto down) -> asio::awaitable<void> {
        EXPECT_FALSE(co_await writeAll(*s, *down, 1 << 20));
        // Closing ends this direction only; it is what lets the peer's readAll finish with ErrEOF.
        s->close();
      }(s, down));
      tasks.push_back([](auto c, auto down) -> asio::awaitable<void> {
        auto [got, err] = co_await readAll(*c, 4096);
        EXPECT_TRUE(err.is(ErrEOF)) << err.text();
        EXPECT_EQ(got.size(), down->size());
        EXPECT_EQ(digest(got), digest(*down));
      }(c, down));
      tasks.push_back([](auto c, auto up) -> asio::awaitable<void> {
        EXPECT_FALSE(co_await writeAll(*c, *up, 7777));
        c->close();
      }(c, up));
      tasks.push_back([](auto s, auto up) -> asio::awaitable<void> {
        auto [got, err] = co_await readAll(*s, 300 * 1024);
        EXPECT_TRUE(err.is(ErrEOF)) << err.text();
        EXPECT_EQ(got.size(), up->size());
        EXPECT_EQ(digest(got), digest(*up));
      }(s, up));
    }
    // The tasks have to overlap. Each payload is larger than a window, so a writer awaited on its
    // own would stop for window with nobody reading.
    co_await together(std::move(tasks));
    // Both halves closed on every stream: nothing is left on either side.
    EXPECT_TRUE(co_await eventually([&] { return client->numStreams() == 0 && server->numStreams() == 0; }));
    client->close();
    server->close();
  });
}

TEST_P(BothRoles, HalfCloseEachDirection) {
  runAsync([t = GetParam()](asio::any_io_executor ex) -> asio::awaitable<void> {
    Sessions both = co_await connect(ex, t);
    auto client = both.client, server = both.server;
    auto s = co_await server->open();
    CO_ASSERT_OK(s);
    auto c = co_await client->accept();
    CO_ASSERT_OK(c);

    // Server to client ends; client to server goes on.
    CO_ASSERT(!co_await (*s)->write(asio::buffer("request", 7)));
    (*s)->close();
    // After its own close the stream refuses writes with ErrStreamClosed, while the reads further
    // down still work.
    EXPECT_TRUE((co_await (*s)->write(asio::buffer("x", 1))).is(ErrStreamClosed));
    auto [got, err] = co_await readAll(**c);
    EXPECT_EQ(got, "request");
    EXPECT_TRUE(err.is(ErrEOF)) << err.text();
    CO_ASSERT(!co_await (*c)->write(asio::buffer("answer", 6)));
    auto answer = co_await readExactly(**s, 6);
    CO_ASSERT_OK(answer);
    EXPECT_EQ(*answer, "answer");
    // One half is still open, so the server has to keep the stream even though it has closed its
    // own side.
    EXPECT_EQ(server->numStreams(), 1u);

    // Now the other half: the stream is finished on both sides.
    (*c)->close();
    auto [rest, err2] = co_await readAll(**s);
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(err2.is(ErrEOF)) << err2.text();
    EXPECT_TRUE(co_await eventually([&] { return client->numStreams() == 0 && server->numStreams() == 0; }));
    client->close();
    server->close();
  });
}

TEST_P(BothRoles, ResetFailsPendingReadAndWrite) {
  runAsync([t = GetParam()](asio::any_io_executor ex) -> asio::awaitable<void> {
    Sessions both = co_await connect(ex, t);
    auto client = both.client, server = both.server;
    auto s1 = co_await server->open();
    CO_ASSERT_OK(s1);
    auto c1 = co_await client->accept();
    CO_ASSERT_OK(c1);

    // A read waiting on the client when the server resets.
    Error readErr;
    bool readDone = false;
    // co_spawn keeps the lambda alive while the coroutine runs, so captures are fine here. The
    // flags are references into this frame, so the test waits for readDone before it goes on.
    asio::co_spawn(ex, [&, c = *c1]() -> asio::awaitable<void> {
      char b[16];
      auto r = co_await c->readSome(asio::buffer(b));
      readErr = r.error();
      readDone = true;
    }, asio::detached);
    co_await sleep(20ms);
    EXPECT_FALSE(readDone);
    (*s1)->reset();
    CO_ASSERT(co_await eventually([&] { return readDone; }));
    EXPECT_TRUE(readErr.is(ErrStreamReset)) << readErr.text();
    // The reset holds for both directions and both ends: writing on the side that received it and
    // reading on the side that sent it fail alike.
    EXPECT_TRUE((co_await (*c1)->write(asio::buffer("x", 1))).is(ErrStreamReset));
    EXPECT_TRUE((co_await readOnce(**s1)).is(ErrStreamReset));

    // A write waiting for window on the server when the client resets.
    auto s2 = co_await server->open();
    CO_ASSERT_OK(s2);
    auto c2 = co_await client->accept();
    CO_ASSERT_OK(c2);
    Error writeErr;
    bool writeDone = false;
    asio::co_spawn(ex, [&, s = *s2]() -> asio::awaitable<void> {
      std::string big(1 << 20, 'z');  // four windows: blocks, nobody reads
      writeErr = co_await s->write(asio::buffer(big));
      writeDone = true;
    }, asio::detached);
    co_await sleep(50ms);
    EXPECT_FALSE(writeDone);
    (*c2)->reset();
    CO_ASSERT(co_await eventually([&] { return writeDone; }));
    EXPECT_TRUE(writeErr.is(ErrStreamReset)) << writeErr.text();
    // A reset alone removes a stream on both sides; none of these streams was closed.
    EXPECT_TRUE(co_await eventually([&] { return client->numStreams() == 0 && server->numStreams() == 0; }));
    client->close();
    server->close();
  });
}

TEST_P(BothRoles, BacklogResetsThe257thUnacceptedStream) {
  runAsync([t = GetParam()](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config cc = testConfig();
    // The numbers below depend on this default: the ids, the loop bounds and the index of the
    // stream that gets refused.
    EXPECT_EQ(cc.acceptBacklog, 256);
    Sessions both = co_await connect(ex, t, cc);
    auto client = both.client, server = both.server;
    std::vector<std::shared_ptr<Stream>> opened;
    for (int i = 0; i < 257; ++i) {
      auto s = co_await server->open();
      // The 257th open succeeds as well, because the opener learns of the refusal only later,
      // through the reset.
      CO_ASSERT_OK(s);
      opened.push_back(*s);
    }
    char b[4];
    // This read waits for that reset. Once it is here the client has dealt with the earlier opens
    // too, as they came in order on one connection, so its count can be checked without polling.
    auto r = co_await opened.back()->readSome(asio::buffer(b));
    EXPECT_TRUE(r.error().is(ErrStreamReset)) << r.error().text();
    EXPECT_EQ(client->numStreams(), 256u);
    // The first 256 are all there to take, in order, and still work.
    for (int i = 0; i < 256; ++i) {
      auto c = co_await client->accept();
      CO_ASSERT_OK(c);
      // Ids run 2, 4 and so on up to 512 for i = 255; the refused stream had 514.
      EXPECT_EQ((*c)->id(), 2u * (i + 1));
    }
    CO_ASSERT(!co_await opened[255]->write(asio::buffer("ok", 2)));
    // The refused stream is gone from the server's count too, which leaves 256 of 257.
    EXPECT_EQ(server->numStreams(), 256u);
    client->close();
    server->close();
  });
}

TEST_P(BothRoles, CloseEndsSessionAndEveryStream) {
  runAsync([t = GetParam()](asio::any_io_executor ex) -> asio::awaitable<void> {
    Sessions both = co_await connect(ex, t);
    auto client = both.client, server = both.server;
    auto s = co_await server->open();
    CO_ASSERT_OK(s);
    auto c = co_await client->accept();
    CO_ASSERT_OK(c);
    auto s2 = co_await server->open();
    CO_ASSERT_OK(s2);
    auto c2 = co_await client->accept();
    CO_ASSERT_OK(c2);
    // Left unread on purpose: the first stream has bytes buffered when the session ends, while the
    // second has a read waiting on nothing.
    CO_ASSERT(!co_await (*s)->write(asio::buffer("tail", 4)));

    Error pendingErr;
    bool pendingDone = false;
    asio::co_spawn(ex, [&, c2 = *c2]() -> asio::awaitable<void> {
      char b[8];
      pendingErr = (co_await c2->readSome(asio::buffer(b))).error();
      pendingDone = true;
    }, asio::detached);
    Error acceptErr;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      acceptErr = (co_await server->accept()).error();
    }, asio::detached);
    // Time for "tail" to arrive and for the read and the accept to reach their waits, so that the
    // close finds them pending.
    co_await sleep(20ms);

    server->close();
    EXPECT_TRUE(server->isClosed());
    EXPECT_TRUE(server->closeReason().is(ErrSessionShutdown));
    // acceptErr doubles as a completion flag: the server is sent no stream, so its accept can end
    // only with an error.
    CO_ASSERT(co_await eventually([&] { return client->isClosed() && pendingDone && bool(acceptErr); }));
    EXPECT_TRUE(acceptErr.is(ErrSessionShutdown)) << acceptErr.text();
    // The peer's end arrives as the end of the connection.
    auto ca = co_await client->accept();
    CO_ASSERT(!ca);
    // A socket may report its end as a reset when our own close beat the
    // peer's last bytes; the pipe always ends cleanly.
    EXPECT_TRUE(ca.error().is(ErrEOF) || (t == Transport::Tcp && ca.error().find<NetError>()))
        << ca.error().text();
    // accept() reports the cause that ended the session, the same one closeReason() keeps. Stream
    // calls and open() report ErrSessionShutdown instead, whatever the cause was.
    EXPECT_EQ(client->closeReason(), ca.error());
    EXPECT_TRUE(pendingErr.is(ErrSessionShutdown)) << pendingErr.text();
    // Bytes that arrived before the end can still be read; then the error.
    auto [got, err] = co_await readAll(**c);
    EXPECT_EQ(got, "tail");
    EXPECT_TRUE(err.is(ErrSessionShutdown)) << err.text();
    EXPECT_TRUE((co_await (*c)->write(asio::buffer("x", 1))).is(ErrSessionShutdown));
    EXPECT_TRUE((co_await client->open()).error().is(ErrSessionShutdown));
    // The side that closed sees the same error on its own streams as the side that was closed on.
    EXPECT_TRUE((co_await readOnce(**s)).is(ErrSessionShutdown));
    EXPECT_EQ(client->numStreams(), 0u);
  });
}

TEST_P(BothRoles, KeepAlivePingsAreAnswered) {
  runAsync([t = GetParam()](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config cfg = testConfig();
    cfg.enableKeepAlive = true;
    cfg.keepAliveInterval = 10ms;
    cfg.connectionWriteTimeout = 1s;
    // Both sides get the keep-alive settings, so each sends pings of its own and answers the
    // other's.
    Sessions both = co_await connect(ex, t, cfg, cfg);
    auto client = both.client, server = both.server;
    co_await sleep(150ms);  // many rounds each way
    EXPECT_FALSE(client->isClosed());
    EXPECT_FALSE(server->isClosed());
    // An explicit ping has to get its answer while the keep-alive pings go on over the same
    // connection.
    auto rtt = co_await client->ping();
    EXPECT_TRUE(rtt) << rtt.error().text();
    rtt = co_await server->ping();
    EXPECT_TRUE(rtt) << rtt.error().text();
    client->close();
    server->close();
  });
}

// A type the session knows nothing of, so finding it in the error shows that the original was
// carried along and not replaced.
struct CloseStatus {
  int code;
};

TEST(SessionEnd, ConnReadErrorIsKeptInTheChain) {
  // A WebSocket adapter reports a close status as its read error; the
  // session's error must still carry it.
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = makePipe(ex);
    auto client = Client(ex, std::move(p.aConn), testConfig());
    // The other end of the pipe closes with this error, and the client's pending connection read
    // gets it.
    p.b->closeWith(Error::Typed(CloseStatus{4001}, "websocket: close 4001"));
    auto r = co_await client->accept();
    CO_ASSERT(!r);
    auto* st = r.error().find<CloseStatus>();
    CO_ASSERT(st != nullptr);
    EXPECT_EQ(st->code, 4001);
    EXPECT_EQ(client->closeReason(), r.error());
  });
}

TEST(SessionEnd, DroppedTcpConnection) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [c, s] = co_await tcpPair(ex, ex);
    auto client = Client(ex, tcpConn(std::move(c)), testConfig());
    // The socket plays the server by hand: a window update with SYN opens stream 2, an even id as
    // the server role requires, and a data frame follows.
    std::string syn = frame(kWindowUpdate, kSYN, 2, 0) + dataFrame(2, "par");
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(syn), kTuple);
    CO_ASSERT(!ec);
    auto st = co_await client->accept();
    CO_ASSERT_OK(st);
    // Taking "par" first leaves the stream empty, so the read spawned next has to wait and is
    // pending when the connection drops.
    auto got = co_await readExactly(**st, 3);
    CO_ASSERT_OK(got);
    Error readErr;
    bool readDone = false;
    asio::co_spawn(ex, [&, st = *st]() -> asio::awaitable<void> {
      readErr = (co_await readAll(*st)).second;
      readDone = true;
    }, asio::detached);
    co_await sleep(10ms);
    // Half a frame, then a reset instead of an orderly close.
    std::string partial = dataFrame(2, "tial").substr(0, 14);
    std::tie(ec, n) = co_await asio::async_write(s, asio::buffer(partial), kTuple);
    // Linger with a zero timeout makes close() send a TCP reset in place of the usual orderly end.
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
    CO_ASSERT(co_await eventually([&] { return readDone && client->isClosed(); }));
    // The stream's reader gets the general shutdown error, while the network error itself is found
    // through accept() below.
    EXPECT_TRUE(readErr.is(ErrSessionShutdown)) << readErr.text();
    auto r = co_await client->accept();
    CO_ASSERT(!r);
#ifdef _WIN32
    // Under wine the reset now and then reads as an orderly end of stream.
    EXPECT_TRUE(r.error().find<NetError>() || r.error().is(ErrEOF)) << r.error().text();
#else
    EXPECT_NE(r.error().find<NetError>(), nullptr) << r.error().text();
    EXPECT_NE(r.error().text().find("connection reset"), std::string::npos) << r.error().text();
#endif
  });
}

// A session on each of two network threads: nothing may be shared between
// them but the socket.
TEST(SessionThreads, TwoSessionsOnTwoThreads) {
  // 32 windows of 256 KiB, so window updates have to cross between the threads many times during
  // the transfer.
  constexpr std::size_t kSize = 8 * 1024 * 1024;
  const std::string data = pattern(kSize, 42);
  asio::io_context cio, sio;
  // Without the guards run() would find no work, return at once and end its thread before anything
  // was spawned.
  auto cwork = asio::make_work_guard(cio);
  auto swork = asio::make_work_guard(sio);
  std::thread ct([&] { cio.run(); });
  std::thread st([&] { sio.run(); });

  auto logs = std::make_shared<BufferWriter>();
  std::promise<std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket>> sockets;
  asio::co_spawn(sio, [&]() -> asio::awaitable<void> {
    // The coroutine runs on the server's context but ties each socket to the context that will use
    // it; the promise hands both to the test thread.
    sockets.set_value(co_await tcpPair(cio.get_executor(), sio.get_executor()));
  }, asio::detached);
  auto pair = sockets.get_future().get();

  std::promise<std::string> received;
  asio::co_spawn(cio, [&, sock = std::move(pair.first)]() mutable -> asio::awaitable<void> {
    Config cfg = testConfig();
    cfg.logOutput = logs;
    auto client = Client(cio.get_executor(), tcpConn(std::move(sock)), cfg);
    auto s = co_await client->accept();
    if (!s) {
      // A failure travels as text in place of the data. The test thread's size check then fails
      // and prints its first 100 characters.
      received.set_value("accept: " + s.error().text());
      co_return;
    }
    auto [got, err] = co_await readAll(**s, 100000);
    if (!err.is(ErrEOF)) got = "read: " + err.text();
    received.set_value(std::move(got));
    client->close();
  }, asio::detached);
  std::promise<Error> sent;
  asio::co_spawn(sio, [&, sock = std::move(pair.second)]() mutable -> asio::awaitable<void> {
    auto server = Server(sio.get_executor(), tcpConn(std::move(sock)), testConfig());
    auto s = co_await server->open();
    if (!s) {
      sent.set_value(s.error());
      co_return;
    }
    Error e = co_await (*s)->write(asio::buffer(data));
    (*s)->close();
    // The result is handed over before the wait below, so the test thread learns of a failed write
    // without depending on the client's end.
    sent.set_value(e);
    // Holds the session open while the client is still reading; closing straight after the write
    // could cut off bytes on their way.
    auto [rest, err] = co_await readAll(**s);  // until the client goes
    server->close();
  }, asio::detached);

  auto sentFuture = sent.get_future();
  auto recvFuture = received.get_future();
  ASSERT_EQ(sentFuture.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(recvFuture.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(sentFuture.get());
  // A future gives up its value once, so the data is kept in a variable for the two checks.
  std::string got = recvFuture.get();
  EXPECT_EQ(got.size(), data.size()) << got.substr(0, 100);
  EXPECT_EQ(digest(got), digest(data));
  cwork.reset();
  swork.reset();
  // stop() makes run() return even with handlers still pending. The joins have to come before this
  // frame ends, because the threads and coroutines refer to its contexts, promises and data.
  cio.stop();
  sio.stop();
  ct.join();
  st.join();
}

// A configuration that cannot run a session is refused before one starts,
// rather than spinning on a zero interval or stalling on a zero backlog.
TEST(YamuxConfig, WhatCannotRunIsRefused) {
  // The changes are lambdas without captures, which convert to plain function pointers. A zero
  // keep-alive interval appears twice: accepted with keep-alive switched off, refused when it is
  // the sole change.
  struct Case {
    const char* what;
    void (*change)(Config&);
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"the defaults", [](Config&) {}, nullptr},
      {"no keep-alive, no interval", [](Config& c) { c.enableKeepAlive = false, c.keepAliveInterval = {}; }, nullptr},
      {"no open timeout", [](Config& c) { c.streamOpenTimeout = {}; }, nullptr},
      {"a zero backlog", [](Config& c) { c.acceptBacklog = 0; }, "backlog"},
      {"a zero keep-alive interval", [](Config& c) { c.keepAliveInterval = {}; }, "keep-alive interval"},
      {"a zero write timeout", [](Config& c) { c.connectionWriteTimeout = {}; }, "write timeout"},
      {"a zero close timeout", [](Config& c) { c.streamCloseTimeout = {}; }, "close timeout"},
      {"a window under the protocol's", [](Config& c) { c.maxStreamWindowSize = kStreamWindow - 1; }, "window"},
  };
  for (const auto& c : cases) {
    // A fresh default configuration per case, so the verdict depends on that one change.
    Config cfg;
    c.change(cfg);
    auto err = verifyConfig(cfg);
    // A refusal must name the setting at fault, not merely be an error.
    if (!c.error) EXPECT_FALSE(err) << c.what << ": " << err.text();
    else EXPECT_NE(err.text().find(c.error), std::string::npos) << c.what << ": " << err.text();
  }
  asio::io_context io;
  Config zero;
  zero.acceptBacklog = 0;
  auto pipe = makePipe(io.get_executor());
  // The io_context is never run, so the exception has to come from the call to Client itself and
  // not from a coroutine started later.
  EXPECT_THROW(Client(io.get_executor(), std::move(pipe.aConn), zero), std::invalid_argument);
}

}  // namespace
}  // namespace pellowbank::yamux::test
