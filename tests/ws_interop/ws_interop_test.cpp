// The whole opening of a tunnel against a reference server written with
// gorilla/websocket and hashicorp/yamux: Dial, the handshake (the peer checks
// our proof), ClientSession, a stream the server opens, and each way the
// server may end the session.

#include <cstdio>
#include <mutex>

#include <gtest/gtest.h>

#include "client/handshake.hpp"
#include "crypto/crypto.hpp"
#include "transport/session.hpp"
#include "transport/testkit.hpp"
#include "transport/websocket.hpp"
#include "ws_interop/go_peer.hpp"
#include "support/capture_writer.hpp"

namespace pellowbank {

namespace asio = boost::asio;
namespace {

using namespace testkit;
using testing::Peer;
using testing::peerBinary;

// Opens the tunnel, echoes every stream the server opens, and describes how
// the session ended. With closeAfterFirst, we close the session once the
// first stream is done.
asio::awaitable<std::string> tunnel(int port, client::IdentityPtr identity, bool closeAfterFirst,
                                    std::shared_ptr<Writer> debug) {
  // One ten second limit covers the dial and the handshake together. The session below gets a
  // child of Background instead, so a long echo does not count against this limit.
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
  // Accepting goes on after a stream is done because the server's way of ending the session shows
  // up as the error of a later accept. The bound turns a server that opens stream after stream
  // into a plain test failure.
  for (int streams = 0; streams < 4; ++streams) {
    auto stream = co_await (*session)->accept();
    if (!stream) {
      // find gives null when the error carries no close status. A status is reported by its number
      // alone, as in "status 4001"; other ends keep the error's own text after "ended: ".
      const auto* status = stream.error().find<transport::CloseStatus>();
      co_return echoed + (status ? "status " + std::to_string(status->code) : "ended: " + stream.error().text());
    }
    std::vector<char> buf(65536);
    std::size_t total = 0;
    for (;;) {
      auto n = co_await (*stream)->readSome(asio::buffer(buf));
      // EOF means the server has finished its half, which is the normal way out of this loop;
      // other errors end the tunnel.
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

// Plays one tunnel against one Go peer per call and keeps what each side reports, so that a test
// can compare both views of the same closure.
class WsInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (peerBinary().empty()) GTEST_SKIP() << "the Go peer did not build (see " PB_WSPEER_DIR ")";
    // A fixed seed gives the same key pair on every run. The peer is told the public half in hex,
    // and the identity signs with the private half.
    std::vector<std::uint8_t> seed(32, 9);
    auto kp = crypto::keyFromSeed(seed);
    static const char hex[] = "0123456789abcdef";
    for (auto b : kp->publicKey) {
      // High four bits first: a byte 0x1f becomes '1' and then 'f'.
      pubHex += hex[b >> 4];
      pubHex += hex[b & 15];
    }
    identity = std::make_shared<client::Identity>("http://127.0.0.1", "d1", "a@example.test", crypto::Bytes{},
                                                  kp->privateKey);
  }

  // Returns our account of the session first and the peer's second. If the peer has no port,
  // nothing is dialled and the second string is empty.
  std::pair<std::string, std::string> play(const std::string& mode, bool closeAfterFirst,
                                           std::shared_ptr<Writer> debug = nullptr) {
    Peer peer(pubHex, mode);
    if (peer.port() == 0) return {"peer did not start", ""};
    auto ours = run(io, tunnel(peer.port(), identity, closeAfterFirst, debug), 30s);
    // The tunnel may return right after close(), so the io_context has to run on for the close
    // frames to leave before the peer is asked for its result.
    settle(io, 300ms);  // our closing handshake, if any, completes
    return {ours.value_or("timed out"), peer.result()};
  }

  asio::io_context io;
  std::string pubHex;
  client::IdentityPtr identity;
};

// The server's stream carries 1 MiB, 16 times the tunnel's buffer, so the echo needs at least 16
// reads and writes before we close.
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
    auto debug = std::make_shared<pellowbank::testing::CaptureWriter>();
    auto [ours, theirs] = play(c.mode, false, debug);
    EXPECT_EQ(ours, c.ours);
    // Skipping the six characters of "close:" leaves the number, so "close:4001" must give a text
    // that starts with "ok, client closed 4001". rfind from position 0 is a prefix test.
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
  // Starting with "ended: " also shows that no stream was echoed before the session broke.
  EXPECT_EQ(ours.rfind("ended: ", 0), 0u) << ours;
  EXPECT_EQ(ours.find("status"), std::string::npos) << ours;
  EXPECT_EQ(theirs.rfind("ok, client closed 1003", 0), 0u) << theirs;
}

}  // namespace
}  // namespace pellowbank
