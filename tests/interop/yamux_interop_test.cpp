// Our client role against the reference Go package in the server role, over
// loopback TCP. The Go peer (peer/) is built with the tests; each test
// starts it, names a scenario on a fresh connection and plays our part.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include "base/await.hpp"
#include "crypto/crypto.hpp"
#include "yamux/harness.hpp"

// POSIX leaves it to the program to declare environ; GoPeer hands it to posix_spawn so that the
// peer inherits our environment.
extern char** environ;

namespace pellowbank::yamux::test {

namespace asio = boost::asio;
namespace {

// The Go peer process: started per test, ended when its standard input
// closes.
class GoPeer {
 public:
  // Spawns the peer with its standard input and output on two pipes and waits for the port it
  // prints. A constructor has no error to return, so each failure leaves port() at 0, which SetUp
  // turns into a failed test.
  GoPeer() {
    int in[2], out[2];
    // Without O_CLOEXEC the peer would inherit the write end of its own standard input and never
    // see it close. The dup2 copies at 0 and 1 do not carry the flag, so those two survive the
    // exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    char arg0[] = PB_INTEROP_PEER;
    char arg1[] = "-mode";
    char arg2[] = "tcp";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    int rc = posix_spawn(&pid_, PB_INTEROP_PEER, &fa, nullptr, argv, environ);
    // Our copies of the child's ends must go: with out[1] still open here, a peer that dies early
    // would give no end of file, and the read loop below would sit out its timeout.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // After a failed spawn the value of pid_ is unspecified, so it is put back to -1 for the
    // destructor, which still closes stdin_.
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    // First line: the port.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    // The line may come in pieces, so read until a newline. The 10 s limit applies to each poll,
    // not to the whole wait; a timeout, an error or end of file leaves the loop with what has come
    // so far.
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) == 1) {
      char b[64];
      ssize_t n = ::read(out[0], b, sizeof b);
      if (n <= 0) break;
      line.append(b, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // atoi gives 0 for an empty or non-numeric line, the same value as for a peer that never
    // started.
    port_ = std::atoi(line.c_str());
  }

  // Closing standard input comes first because that is what tells the peer to end. Both ways out
  // reap the child, so no zombie is left behind.
  ~GoPeer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ <= 0) return;
    for (int i = 0; i < 500; ++i) {  // up to 5 s to exit by itself
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      ::usleep(10000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  int port() const { return port_; }

 private:
  // Stays -1 until a spawn succeeds. The destructor must not pass -1 on: kill would signal every
  // process we may signal, and waitpid would take any child.
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

class Interop : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so dial never runs with port 0.
  void SetUp() override { ASSERT_GT(peer_.port(), 0) << "the Go peer did not start: " << PB_INTEROP_PEER; }

  // A session in the client role on a new connection playing `scenario`.
  asio::awaitable<std::shared_ptr<Session>> dial(asio::any_io_executor ex, std::string scenario,
                                                 Config cfg = productConfig()) {
    asio::ip::tcp::socket s(ex);
    // The checks here are EXPECT because gtest's ASSERT macros use a plain return, which a
    // coroutine cannot contain. A failed connect or write is therefore only recorded, and the
    // caller still gets a session.
    auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(peer_.port())},
                                         kTuple);
    EXPECT_FALSE(ec) << ec.message();
    // The scenario name goes out as one raw line before the session exists. The write must be
    // complete before Client takes the socket, or yamux frames could mix with it. The string is a
    // by-value parameter, so it lives in the coroutine frame across the await.
    scenario += '\n';
    auto [ec2, n] = co_await asio::async_write(s, asio::buffer(scenario), kTuple);
    EXPECT_FALSE(ec2) << ec2.message();
    co_return Client(ex, tcpConn(std::move(s)), std::move(cfg));
  }

  // The settings our client runs with.
  static Config productConfig() {
    Config c;
    // The257thUnacceptedStreamIsReset depends on this number.
    c.acceptBacklog = 256;
    c.keepAliveInterval = 20s;
    c.connectionWriteTimeout = 10s;
    c.maxStreamWindowSize = kStreamWindow;
    c.streamCloseTimeout = 300s;
    return c;
  }

  // Reads a byte at a time so that nothing after the newline is consumed. A read error is added to
  // the text in angle brackets, so a failed comparison with "PASS" also shows why; without a
  // newline it stops at 4096 characters.
  static asio::awaitable<std::string> line(Stream& s) {
    std::string out;
    char c;
    while (out.size() < 4096) {
      auto r = co_await s.readSome(asio::buffer(&c, 1));
      if (!r) co_return out + "<" + r.error().text() + ">";
      if (c == '\n') break;
      out += c;
    }
    co_return out;
  }

  GoPeer peer_;
};

TEST_F(Interop, ServerOpenedStreamIsAcceptedAndAcknowledged) {
  runAsync([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto session = co_await dial(ex, "accept");
    // The peer opens a second stream only after our ACK of the first; it
    // checks that the ACK waited for accept, so take our time.
    CO_ASSERT(co_await eventually([&] { return session->numStreams() == 1; }));
    co_await sleep(700ms);
    auto first = co_await session->accept();
    CO_ASSERT_OK(first);
    // Streams opened by the server have even ids, starting at 2, so its second one is 4.
    EXPECT_EQ((*first)->id(), 2u);
    auto second = co_await session->accept();
    CO_ASSERT_OK(second);
    EXPECT_EQ((*second)->id(), 4u);
    EXPECT_EQ(co_await line(**first), "PASS");
    session->close();
  });
}

// Both sides send 64 MiB at once. The peer follows its data with two SHA-256 digests of 32 bytes:
// of what it sent, then of what it received.
TEST_F(Interop, BulkBothWaysCheckedByDigest) {
  runAsync([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    constexpr std::size_t kSize = 64 << 20;
    auto session = co_await dial(ex, "bulk");
    auto st = co_await session->accept();
    CO_ASSERT_OK(st);
    auto ours = std::make_shared<std::string>(kSize, '\0');
    // A fixed pattern that varies from byte to byte, so lost or misplaced data changes the digest.
    // For i = 1 it is 7919 >> 3 = 989, whose low byte is 221.
    for (std::size_t i = 0; i < kSize; ++i) (*ours)[i] = static_cast<char>((i * 7919) >> 3);
    bool wrote = false;
    // The lambda is passed uncalled, so asio keeps it and its captures until the coroutine ends.
    // The copies of the stream and of `ours` keep both alive for the writer; `wrote` is a
    // reference into the test's own frame.
    asio::co_spawn(ex, [&, s = *st, ours]() -> asio::awaitable<void> {
      // 64 MiB is not a multiple of 100000: after 671 full parts, substr cuts the last one to 8864
      // bytes.
      for (std::size_t off = 0; off < kSize; off += 100000) {
        std::string_view part = std::string_view(*ours).substr(off, 100000);
        if (auto e = co_await s->write(asio::buffer(part))) {
          ADD_FAILURE() << "write: " << e.text();
          co_return;
        }
      }
      // Closes our direction only; the test goes on reading the peer's data and digests from the
      // same stream.
      s->close();
      wrote = true;
    }, asio::detached);
    auto [got, err] = co_await readAll(**st, 48 * 1024);
    EXPECT_TRUE(err.is(ErrEOF)) << err.text();
    EXPECT_TRUE(wrote);
    // Checked before the digests are touched, since the memcmp calls below read 64 bytes past
    // kSize.
    CO_ASSERT(got.size() == kSize + 64);
    auto theirs = crypto::sha256(crypto::asBytes(std::string_view(got).substr(0, kSize)));
    auto ourSum = crypto::sha256(crypto::asBytes(*ours));
    EXPECT_EQ(0, std::memcmp(theirs.data(), got.data() + kSize, 32)) << "what the peer sent";
    EXPECT_EQ(0, std::memcmp(ourSum.data(), got.data() + kSize + 32, 32)) << "what the peer received";
    session->close();
  }, 50s);
}

TEST_F(Interop, HalfCloseByTheServer) {
  runAsync([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto session = co_await dial(ex, "halfclose-server");
    auto st = co_await session->accept();
    CO_ASSERT_OK(st);
    auto [got, err] = co_await readAll(**st);
    EXPECT_EQ(got, "request");
    EXPECT_TRUE(err.is(ErrEOF)) << err.text();
    // The peer has already ended its direction, yet ours must still carry data.
    CO_ASSERT(!co_await (*st)->write(asio::buffer("answer", 6)));
    (*st)->close();
    auto v = co_await session->accept();
    CO_ASSERT_OK(v);
    EXPECT_EQ(co_await line(**v), "PASS");
    // The verdict stream has not been closed by us and may still count, hence one rather than
    // none.
    EXPECT_TRUE(co_await eventually([&] { return session->numStreams() <= 1; }));
    session->close();
  });
}

TEST_F(Interop, HalfCloseByTheClient) {
  runAsync([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto session = co_await dial(ex, "halfclose-client");
    auto st = co_await session->accept();
    CO_ASSERT_OK(st);
    // Write, then close, then read: the expected answer quotes our request and says it was sent
    // after our FIN, so reading must work on a stream we have closed.
    CO_ASSERT(!co_await (*st)->write(asio::buffer("request", 7)));
    (*st)->close();
    auto [got, err] = co_await readAll(**st);
    EXPECT_EQ(got, "after your FIN: request");
    EXPECT_TRUE(err.is(ErrEOF)) << err.text();
    EXPECT_TRUE(co_await eventually([&] { return session->numStreams() == 0; }));
    session->close();
  });
}

TEST_F(Interop, ResetFromTheServerFailsThePendingRead) {
  runAsync([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto session = co_await dial(ex, "rst");
    auto st = co_await session->accept();
    CO_ASSERT_OK(st);
    auto hello = co_await readExactly(**st, 5);
    CO_ASSERT_OK(hello);
    // Both are set by the reading coroutine through references. The separate flag shows that the
    // read has ended even if it ended without an error.
    Error readErr;
    bool readDone = false;
    asio::co_spawn(ex, [&, s = *st]() -> asio::awaitable<void> {
      readErr = co_await readOnce(*s);
      readDone = true;
    }, asio::detached);
    CO_ASSERT(!co_await (*st)->write(asio::buffer("waiting", 7)));
    CO_ASSERT(co_await eventually([&] { return readDone; }));
    EXPECT_TRUE(readErr.is(ErrStreamReset)) << readErr.text();
    // The reset must also fail later writes, and it takes away this stream alone: the session
    // stays open with no streams.
    EXPECT_TRUE((co_await (*st)->write(asio::buffer("x", 1))).is(ErrStreamReset));
    EXPECT_EQ(session->numStreams(), 0u);
    EXPECT_FALSE(session->isClosed());
    session->close();
  });
}

TEST_F(Interop, GoAwayAndClosedConnectionEndTheSession) {
  runAsync([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto session = co_await dial(ex, "goaway");
    auto st = co_await session->accept();
    CO_ASSERT_OK(st);
    auto msg = co_await readExactly(**st, 7);
    CO_ASSERT_OK(msg);
    // Frames arrive in order, so once "gone" has been read the go away before it has been handled
    // too, and open() can be checked without waiting.
    EXPECT_EQ(*msg, "onegone");
    // The go away came before "gone": no new streams from our side now.
    EXPECT_TRUE((co_await session->open()).error().is(ErrGoAway));
    EXPECT_FALSE(session->isClosed());
    Error readErr;
    asio::co_spawn(ex, [&, s = *st]() -> asio::awaitable<void> { readErr = co_await readOnce(*s); }, asio::detached);
    CO_ASSERT(!co_await (*st)->write(asio::buffer("ack", 3)));
    // Then the peer closes the connection.
    auto a = co_await session->accept();
    CO_ASSERT(!a);
    // A closed TCP connection may show as a plain end of file or as a network error, so either is
    // accepted.
    EXPECT_TRUE(a.error().is(ErrEOF) || a.error().find<NetError>()) << a.error().text();
    EXPECT_TRUE(session->isClosed());
    CO_ASSERT(co_await eventually([&] { return bool(readErr); }));
    // The stream was never ended by the peer, so its pending read reports the session's shutdown
    // and not an end of file.
    EXPECT_TRUE(readErr.is(ErrSessionShutdown)) << readErr.text();
  });
}

TEST_F(Interop, KeepAlivePingsAreAnsweredBothWays) {
  runAsync([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config cfg = productConfig();
    cfg.keepAliveInterval = 50ms;
    cfg.connectionWriteTimeout = 2s;
    auto session = co_await dial(ex, "keepalive", cfg);
    auto st = co_await session->accept();
    CO_ASSERT_OK(st);
    EXPECT_EQ(co_await line(**st), "PASS");  // the peer's pings, answered
    // At 50 ms apart, 400 ms leaves room for about eight pings.
    co_await sleep(400ms);                    // several of ours
    EXPECT_FALSE(session->isClosed()) << session->closeReason().text();
    auto rtt = co_await session->ping();
    EXPECT_TRUE(rtt) << rtt.error().text();
    session->close();
  });
}

TEST_F(Interop, PeerThatStopsAnsweringEndsTheSession) {
  runAsync([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto logs = std::make_shared<BufferWriter>();
    Config cfg = productConfig();
    // The product's 20 s interval alone would outlast the 10 s wait below.
    cfg.keepAliveInterval = 100ms;
    cfg.connectionWriteTimeout = 500ms;
    cfg.logOutput = logs;
    auto session = co_await dial(ex, "stall", cfg);
    auto st = co_await session->accept();
    CO_ASSERT_OK(st);
    EXPECT_EQ(co_await line(**st), "stalling");
    CO_ASSERT(co_await eventually([&] { return session->isClosed(); }, 10000ms));
    EXPECT_TRUE(session->closeReason().is(ErrKeepAliveTimeout)) << session->closeReason().text();
    // An accept made after the end gives the reason for it, not a general closed error.
    EXPECT_TRUE((co_await session->accept()).error().is(ErrKeepAliveTimeout));
    EXPECT_TRUE(std::regex_search(logs->text(), std::regex(R"(\[ERR\] yamux: keepalive failed: )"))) << logs->text();
  });
}

TEST_F(Interop, The257thUnacceptedStreamIsReset) {
  runAsync([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto logs = std::make_shared<BufferWriter>();
    Config cfg = productConfig();
    cfg.logOutput = logs;
    auto session = co_await dial(ex, "backlog", cfg);
    // Take nothing until the 257th has come and been refused.
    CO_ASSERT(co_await eventually([&] { return logs->text().find("backlog exceeded") != std::string::npos; }));
    EXPECT_EQ(session->numStreams(), 256u);
    for (std::uint32_t i = 1; i <= 256; ++i) {
      auto st = co_await session->accept();
      CO_ASSERT_OK(st);
      // The i-th stream has id 2 * i, so the 256 kept ones run from 2 to 512 and come out in the
      // order they were opened.
      EXPECT_EQ((*st)->id(), 2 * i);
      CO_ASSERT(!co_await (*st)->write(asio::buffer("a", 1)));
    }
    auto v = co_await session->accept();
    CO_ASSERT_OK(v);
    // Id 514 belonged to the refused stream and is not used again; the verdict comes on the 258th,
    // 516.
    EXPECT_EQ((*v)->id(), 2u * 258);
    EXPECT_EQ(co_await line(**v), "PASS");
    session->close();
  });
}

}  // namespace
}  // namespace pellowbank::yamux::test
