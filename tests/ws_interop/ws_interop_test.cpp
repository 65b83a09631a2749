// The whole opening of a tunnel against a reference server written with
// gorilla/websocket and hashicorp/yamux: Dial, the handshake (the peer checks
// our proof), ClientSession, a stream the server opens, and each way the
// server may end the session.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include <gtest/gtest.h>

#include "client/handshake.hpp"
#include "crypto/crypto.hpp"
#include "transport/session.hpp"
#include "transport/testkit.hpp"
#include "transport/websocket.hpp"

extern char** environ;

namespace pellowbank {
namespace {

using namespace testkit;

// Builds the peer once per process (into the build folder; a private name
// first, then renamed, so parallel test processes do not trip on each other).
const std::string& peerBinary() {
  static const std::string path = [] {
    std::string dir = PB_WSPEER_DIR;
    std::string out = dir + "/wspeer";
    std::string tmp = out + "." + std::to_string(::getpid());
    std::string cmd = "cd '" PB_WSPEER_SRC "' && env GO111MODULE=off GOFLAGS= GOPATH='" + dir +
                      "/gopath:/usr/share/gocode' GOCACHE='" + dir + "/gocache' '" PB_GO "' build -o '" + tmp +
                      "' . >'" + tmp + ".log' 2>&1";
    if (std::system(cmd.c_str()) != 0 || std::rename(tmp.c_str(), out.c_str()) != 0) return std::string();
    std::remove((tmp + ".log").c_str());
    return out;
  }();
  return path;
}

// The peer process: its port, then its result line once it exits.
class Peer {
 public:
  Peer(const std::string& pubHex, const std::string& mode) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string bin = peerBinary();
    std::vector<std::string> args{bin, "-pub", pubHex, "-mode", mode};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    std::string first = readUntil('\n', 10000);
    port_ = std::atoi(first.c_str());
  }

  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  int port() const { return port_; }

  // The peer's verdict; waits for it to exit (at most 20 s).
  std::string result() {
    std::string rest = readUntil('\0', 20000);
    if (pid_ > 0 && ::waitpid(pid_, nullptr, 0) == pid_) pid_ = -1;
    auto at = rest.find("result: ");
    if (at == std::string::npos) return "no result: " + rest;
    auto end = rest.find('\n', at);
    return rest.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
  }

 private:
  // Reads until `stop` (or the end of output), bounded by `ms`.
  std::string readUntil(char stop, int ms) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      if (stop != '\0' && got.find(stop) != std::string::npos) break;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char b[256];
      ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) break;
      got.append(b, static_cast<std::size_t>(n));
    }
    return got;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};

class LinesWriter : public Writer {
 public:
  Error write(std::string_view data) override {
    std::lock_guard lk(mu_);
    text_ += data;
    return {};
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Opens the tunnel, echoes every stream the server opens, and describes how
// the session ended. With closeAfterFirst, we close the session once the
// first stream is done.
asio::awaitable<std::string> tunnel(int port, client::IdentityPtr identity, bool closeAfterFirst,
                                    std::shared_ptr<Writer> debug) {
  Context attempt = Context::Background().withTimeout(10s);
  auto ws = co_await transport::Dial(attempt, "ws://127.0.0.1:" + std::to_string(port) + "/connect");
  if (!ws) co_return "dial: " + ws.error().text();
  auto reply = co_await client::handshake(attempt, **ws, *identity, "site");
  if (!reply) co_return "handshake: " + reply.error().text();
  if (!reply->OK) co_return "refused: " + reply->Code;
  if (reply->URL != "https://site.tunnel.test") co_return "url: " + reply->URL;

  auto session = transport::ClientSession(Context::Background().child(), *ws, debug);
  if (!session) co_return "session: " + session.error().text();
  std::string echoed;
  for (int streams = 0; streams < 4; ++streams) {
    auto stream = co_await (*session)->accept();
    if (!stream) {
      const auto* status = stream.error().find<transport::CloseStatus>();
      co_return echoed + (status ? "status " + std::to_string(status->code) : "ended: " + stream.error().text());
    }
    std::vector<char> buf(65536);
    std::size_t total = 0;
    for (;;) {
      auto n = co_await (*stream)->readSome(asio::buffer(buf));
      if (!n) {
        if (!n.error().is(ErrEOF)) co_return "stream read: " + n.error().text();
        break;
      }
      total += *n;
      if (auto e = co_await (*stream)->write(asio::buffer(buf.data(), *n))) co_return "stream write: " + e.text();
    }
    (*stream)->close();
    echoed += "echoed " + std::to_string(total) + "; ";
    if (closeAfterFirst) {
      (*session)->close();
      co_return echoed + "closed by us";
    }
  }
  co_return echoed + "too many streams";
}

class WsInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (peerBinary().empty()) GTEST_SKIP() << "the Go peer did not build (see " PB_WSPEER_DIR ")";
    std::vector<std::uint8_t> seed(32, 9);
    auto kp = crypto::keyFromSeed(seed);
    static const char hex[] = "0123456789abcdef";
    for (auto b : kp->publicKey) {
      pubHex += hex[b >> 4];
      pubHex += hex[b & 15];
    }
    identity = std::make_shared<client::Identity>("http://127.0.0.1", "d1", "a@example.test", crypto::Bytes{},
                                                  kp->privateKey);
  }

  std::pair<std::string, std::string> play(const std::string& mode, bool closeAfterFirst,
                                           std::shared_ptr<Writer> debug = nullptr) {
    Peer peer(pubHex, mode);
    if (peer.port() == 0) return {"peer did not start", ""};
    auto ours = run(io, tunnel(peer.port(), identity, closeAfterFirst, debug), 30s);
    settle(io, 300ms);  // our closing handshake, if any, completes
    return {ours.value_or("timed out"), peer.result()};
  }

  asio::io_context io;
  std::string pubHex;
  client::IdentityPtr identity;
};

TEST_F(WsInterop, HandshakeSessionAndEchoThenOurNormalClose) {
  auto [ours, theirs] = play("echo", true);  // no debug writer: diagnostics dropped
  EXPECT_EQ(ours, "echoed 1048576; closed by us");
  EXPECT_EQ(theirs, "ok, client closed 1000 \"\"");
}

TEST_F(WsInterop, ServerCloseStatusesReachTheAcceptError) {
  struct Case {
    const char* mode;
    const char* ours;
  } cases[] = {
      {"close:4001", "echoed 16; status 4001"},
      {"close:4002", "echoed 16; status 4002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto debug = std::make_shared<LinesWriter>();
    auto [ours, theirs] = play(c.mode, false, debug);
    EXPECT_EQ(ours, c.ours);
    EXPECT_EQ(theirs.rfind("ok, client closed " + std::string(c.mode + 6), 0), 0u) << theirs;
  }
}

TEST_F(WsInterop, NormalServerClosuresEndTheSessionWithoutAStatus) {
  for (const char* mode : {"close:1000", "close:1001"}) {
    SCOPED_TRACE(mode);
    auto [ours, theirs] = play(mode, false);
    EXPECT_EQ(ours.rfind("echoed 16; ended: ", 0), 0u) << ours;
    EXPECT_EQ(theirs.rfind("ok, client closed " + std::string(mode + 6), 0), 0u) << theirs;
  }
}

TEST_F(WsInterop, TextMessageInTheSessionIsRefusedWith1003) {
  auto [ours, theirs] = play("text", false);
  EXPECT_EQ(ours.rfind("ended: ", 0), 0u) << ours;
  EXPECT_EQ(ours.find("status"), std::string::npos) << ours;
  EXPECT_EQ(theirs.rfind("ok, client closed 1003", 0), 0u) << theirs;
}

}  // namespace
}  // namespace pellowbank
