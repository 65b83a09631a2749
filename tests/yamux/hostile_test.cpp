// What a hostile or stalled peer can do to a session: floods that must not
// grow memory or the log, and stalls and resets that must not leave a
// connection or a writer behind.
#include <array>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include "base/await.hpp"
#include "harness.hpp"

namespace pellowbank::yamux::test {

namespace asio = boost::asio;
namespace {

using namespace asio::experimental::awaitable_operators;

// g++ names a sanitizer build with a macro, clang with a feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PB_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PB_SANITIZED_BUILD 1
#endif
#endif
#ifdef PB_SANITIZED_BUILD
constexpr bool kSanitized = true;  // their allocators keep freed memory: resident size says nothing
#else
constexpr bool kSanitized = false;
#endif

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 10, '\n');
  }
  return 0;
}

// A peer on a loopback TCP connection that writes a million ping requests,
// reading the answers or not; the session's resident growth stays small.
TEST(Hostile, PingFloodKeepsMemoryBounded) {
  constexpr int kPings = 1'000'000;
  for (bool peerReads : {true, false}) {
    SCOPED_TRACE(peerReads ? "the peer reads" : "the peer never reads");
    runAsync(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
          auto sockets = co_await tcpPair(ex, ex);
          auto& ours = sockets.first;
          auto& theirs = sockets.second;
          Config cfg = testConfig();
          cfg.connectionWriteTimeout = 1s;
          auto session = Client(ex, tcpConn(std::move(ours)), cfg);
          const long start = residentKiB();
          long peak = start;
          bool writing = true, reading = peerReads;
          std::uint64_t answerBytes = 0;
          asio::co_spawn(
              ex,
              [&]() -> asio::awaitable<void> {
                std::string batch;
                for (int i = 0; i < 1000; ++i) batch += frame(kPing, kSYN, 0, static_cast<std::uint32_t>(i));
                for (int sent = 0; sent < kPings; sent += 1000) {
                  auto [ec, n] = co_await asio::async_write(theirs, asio::buffer(batch), kTuple);
                  if (ec) break;
                }
                writing = false;
              },
              asio::detached);
          if (peerReads) {
            asio::co_spawn(
                ex,
                [&]() -> asio::awaitable<void> {
                  std::vector<char> buf(1 << 16);
                  for (;;) {
                    auto [ec, n] = co_await theirs.async_read_some(asio::buffer(buf), kTuple);
                    if (ec) break;
                    answerBytes += n;
                  }
                  reading = false;
                },
                asio::detached);
          }
          auto until = std::chrono::steady_clock::now() + 60s;
          while ((writing || reading) && std::chrono::steady_clock::now() < until) {
            co_await sleep(20ms);
            peak = std::max(peak, residentKiB());
            if (!writing && peerReads && answerBytes >= 12ull * kPings) break;
          }
          if (peerReads) {
            EXPECT_EQ(answerBytes, 12ull * kPings) << "every ping is answered";
            EXPECT_FALSE(session->isClosed());
          } else {
            // Our writer is stuck on the full socket: the session ends by
            // its write timeout, the reader having stopped long before.
            CO_ASSERT(co_await eventually([&] { return session->isClosed(); }, 10s));
            EXPECT_TRUE(session->closeReason().is(ErrConnectionWriteTimeout)) << session->closeReason().text();
          }
          if (!kSanitized) {
            EXPECT_LT(peak - start, 8 * 1024) << "resident growth in KiB";
          }
          session->close();
          boost::system::error_code ec;
          theirs.close(ec);
          // The peer's coroutines use this frame: they end before it does.
          CO_ASSERT(co_await eventually([&] { return !writing && !reading; }));
        },
        90s);
  }
}

// Frames for streams that are gone: their payload is skipped, and the log
// gets a line now and then, not one per frame.
TEST(Hostile, DiscardedFramesDoNotFloodTheLog) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = makePipe(ex);
    auto logs = std::make_shared<BufferWriter>();
    Config cfg = testConfig();
    cfg.logOutput = logs;
    auto session = Client(ex, std::move(p.aConn), cfg);
    RawPeer peer(std::move(p.bConn));
    std::string junk;
    for (int i = 0; i < 10000; ++i) junk += dataFrame(40 + 2 * static_cast<std::uint32_t>(i), "junk");
    (void)co_await peer.send(junk);
    (void)co_await peer.send(frame(kPing, kSYN, 0, 7));
    auto pong = co_await peer.next();
    CO_ASSERT_OK(pong);
    EXPECT_EQ(pong->length, 7u);
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = logs->text().find("discarding data", at)) != std::string::npos; ++at) ++lines;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 3u) << logs->text().substr(0, 400);
    EXPECT_FALSE(session->isClosed());
    session->close();
  });
}

// A session closed while its writer hangs on a stalled connection (the go
// away queued behind the stuck write) still closes the connection, within
// the write timeout.
TEST(Hostile, CloseWithAStuckWriterClosesTheConnection) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = makePipe(ex);
    Config cfg = testConfig();
    cfg.connectionWriteTimeout = 100ms;
    auto session = Client(ex, std::move(p.aConn), cfg);
    RawPeer peer(std::move(p.bConn));
    (void)co_await peer.send(frame(kWindowUpdate, kSYN, 2, 0));
    p.pipe->stallWrites[0] = true;
    auto s = co_await session->accept();  // its ACK hangs in the writer
    CO_ASSERT_OK(s);
    co_await sleep(10ms);
    session->close();
    auto start = std::chrono::steady_clock::now();
    auto r = co_await (peer.next() || sleep(3s));
    CO_ASSERT(r.index() == 0);
    EXPECT_FALSE(std::get<0>(r)) << "the peer sees the end, nothing else";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  });
}

// A write waiting for its queued frame on a stream the peer reset returns
// as soon as the session closes.
TEST(Hostile, WriteOnAResetStreamReturnsWhenTheSessionCloses) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = makePipe(ex);
    Config cfg = testConfig();  // a write timeout of 2 s
    auto session = Client(ex, std::move(p.aConn), cfg);
    RawPeer peer(std::move(p.bConn));
    (void)co_await peer.send(frame(kWindowUpdate, kSYN, 2, 0));
    auto s = co_await session->accept();
    CO_ASSERT_OK(s);
    p.pipe->stallWrites[0] = true;
    co_await sleep(10ms);  // the writer hangs on the ACK; what comes next stays queued
    Error result;
    bool returned = false;
    asio::co_spawn(
        ex,
        [&, st = *s]() -> asio::awaitable<void> {
          result = co_await st->write(asio::buffer("stuck behind the writer", 23));
          returned = true;
        },
        asio::detached);
    co_await sleep(20ms);
    (void)co_await peer.send(frame(kWindowUpdate, kRST, 2, 0));
    co_await sleep(20ms);
    EXPECT_FALSE(returned);
    session->close();
    CO_ASSERT(co_await eventually([&] { return returned; }, 500ms));
    EXPECT_TRUE(result.is(ErrSessionShutdown)) << result.text();
  });
}

// A reset ends reading at once, even with bytes still unread.
TEST(Hostile, ResetFailsTheFirstReadEvenWithDataBuffered) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = makePipe(ex);
    auto session = Client(ex, std::move(p.aConn), testConfig());
    RawPeer peer(std::move(p.bConn));
    (void)co_await peer.send(dataFrame(2, "half an answer", kSYN) + frame(kWindowUpdate, kRST, 2, 0));
    auto s = co_await session->accept();
    CO_ASSERT_OK(s);
    CO_ASSERT(co_await eventually([&] { return session->numStreams() == 0; }));
    EXPECT_TRUE((co_await readOnce(**s)).is(ErrStreamReset));
    session->close();
  });
}

// A read or write raced against a timer that wins: the caller's buffer is
// freed at once, so nothing may touch it later (the address sanitizer
// watches), nothing is lost, and the stream goes on working.
TEST(Hostile, ReadsAndWritesCancelledByATimerLeaveNothingBehind) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = makePipe(ex);
    auto session = Client(ex, std::move(p.aConn), testConfig());
    RawPeer peer(std::move(p.bConn));
    (void)co_await peer.send(frame(kWindowUpdate, kSYN, 2, 0));
    auto s = co_await session->accept();
    CO_ASSERT_OK(s);
    auto ack = co_await peer.next();
    CO_ASSERT_OK(ack);

    // A read that times out, its buffer gone; then data comes.
    auto buf = std::make_unique<std::array<char, 64>>();
    auto r = co_await ((*s)->readSome(asio::buffer(*buf)) || sleep(20ms));
    EXPECT_EQ(r.index(), 1u);
    buf.reset();
    (void)co_await peer.send(dataFrame(2, "after the timeout"));
    auto got = co_await readExactly(**s, 17);
    CO_ASSERT_OK(got);
    EXPECT_EQ(*got, "after the timeout");

    // A write that waits for window (the peer grants none past the first
    // 256 KiB) times out, its buffer gone; the window comes later.
    auto big = std::make_unique<std::string>(300 * 1024, 'w');
    auto w = co_await ((*s)->write(asio::buffer(*big)) || sleep(50ms));
    EXPECT_EQ(w.index(), 1u);
    big.reset();
    std::size_t seen = 0;
    while (seen < 256 * 1024) {
      auto f = co_await peer.next();
      CO_ASSERT_OK(f);
      seen += f->payload.size();
    }
    EXPECT_EQ(seen, 256u * 1024);
    (void)co_await peer.send(frame(kWindowUpdate, 0, 2, 256 * 1024));
    CO_ASSERT(!co_await (*s)->write(asio::buffer("next", 4)));
    auto next = co_await peer.next();
    CO_ASSERT_OK(next);
    EXPECT_EQ(next->payload, "next") << "nothing of the cancelled write went out after it";

    // A write queued behind a stuck writer times out: its frame is taken back.
    p.pipe->stallWrites[0] = true;
    (void)co_await peer.send(frame(kPing, kSYN, 0, 9));  // the writer hangs on the answer
    co_await sleep(10ms);
    auto queued = std::make_unique<std::string>("queued");
    auto q = co_await ((*s)->write(asio::buffer(*queued)) || sleep(20ms));
    EXPECT_EQ(q.index(), 1u);
    queued.reset();
    p.pipe->stallWrites[0] = false;
    auto pong = co_await peer.next();
    CO_ASSERT_OK(pong);
    EXPECT_EQ(pong->type, kPing);
    EXPECT_EQ(pong->length, 9u);
    CO_ASSERT(!co_await (*s)->write(asio::buffer("last", 4)));
    auto last = co_await peer.next();
    CO_ASSERT_OK(last);
    EXPECT_EQ(last->payload, "last");
    session->close();
  });
}

// A connection that reads the caller's bytes only when a write ends, as a
// socket does, after a hold chosen by the bytes written; it never reads.
class HeldConn final : public Conn {
 public:
  explicit HeldConn(asio::any_io_executor ex) : ex_(ex), readWait_(ex, asio::steady_timer::time_point::max()) {}
  std::function<std::chrono::milliseconds(std::string_view)> holdFor;
  std::string wire;

  asio::awaitable<Result<std::size_t>> readSome(asio::mutable_buffer) override {
    while (!closed_) (void)co_await readWait_.async_wait(kTuple);
    co_return ErrEOF;
  }
  asio::awaitable<Error> write(asio::const_buffer buf) override {
    std::array<asio::const_buffer, 1> one{buf};
    co_return co_await writev(one);
  }
  asio::awaitable<Error> writev(std::span<const asio::const_buffer> bufs) override {
    std::string peek;
    for (const auto& b : bufs) peek.append(static_cast<const char*>(b.data()), std::min<std::size_t>(b.size(), 16));
    asio::steady_timer t(ex_, holdFor ? holdFor(peek) : 0ms);
    (void)co_await t.async_wait(kTuple);
    for (const auto& b : bufs) wire.append(static_cast<const char*>(b.data()), b.size());
    co_return Error{};
  }
  void close() override {
    closed_ = true;
    readWait_.cancel();
  }

 private:
  asio::any_io_executor ex_;
  asio::steady_timer readWait_;
  bool closed_ = false;
};

// A write whose time runs out in the queue just as the writer takes its
// frame: the connection holds the caller's bytes, so the write waits for
// them to go. Returning then would let the caller reuse its buffer while
// it is still being sent.
TEST(Hostile, AFrameTakenAsItsWriteTimesOutIsWaitedFor) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto owned = std::make_unique<HeldConn>(ex);
    auto* conn = owned.get();
    Config cfg = testConfig();
    cfg.connectionWriteTimeout = 300ms;
    cfg.streamOpenTimeout = {};
    auto session = Client(ex, std::move(owned), cfg);
    std::vector<std::shared_ptr<Stream>> streams;
    for (int i = 0; i < 5; ++i) {
      auto s = co_await session->open();
      CO_ASSERT_OK(s);
      streams.push_back(*s);
    }
    co_await sleep(20ms);  // the SYNs go out
    // The writer is kept 30 ms on a ping while four full frames and then
    // ours are queued. The four fill its next batch, which is held 295 ms:
    // past our frame's 300 ms (queued about 28 ms before the batch began)
    // and short of the batch's own. The loop is kept busy across all three
    // deadlines, so they come due together, in order: ours first, then the
    // batch that frees the writer to take our frame.
    conn->holdFor = [](std::string_view peek) {
      if (peek.find('a') != std::string_view::npos) return 295ms;
      if (peek.find('x') != std::string_view::npos) return 50ms;
      return 30ms;
    };
    asio::co_spawn(
        ex, [session]() -> asio::awaitable<void> { (void)co_await session->ping(); }, asio::detached);
    co_await sleep(2ms);
    std::string fill(kStreamWindow, 'a');
    auto mine = std::make_unique<std::string>(kStreamWindow, 'x');
    Error result;
    bool returned = false;
    for (int i = 0; i < 4; ++i)
      asio::co_spawn(
          ex, [&, s = streams[i]]() -> asio::awaitable<void> { (void)co_await s->write(asio::buffer(fill)); },
          asio::detached);
    asio::co_spawn(
        ex,
        [&, s = streams[4]]() -> asio::awaitable<void> {
          result = co_await s->write(asio::buffer(*mine));
          returned = true;
          std::fill(mine->begin(), mine->end(), 'Z');  // the caller's buffer is its own again
        },
        asio::detached);
    co_await sleep(200ms);
    std::this_thread::sleep_for(200ms);
    CO_ASSERT(co_await eventually([&] { return returned; }, 2s));
    co_await sleep(100ms);  // a frame still being sent reaches the wire
    EXPECT_EQ(conn->wire.find('Z'), std::string::npos) << "the caller's reused buffer went out";
    bool sent = conn->wire.find(std::string(1024, 'x')) != std::string::npos;
    EXPECT_EQ(sent, !result) << "the write said " << (result ? result.text() : "done");
    session->close();
  });
}

}  // namespace
}  // namespace pellowbank::yamux::test
