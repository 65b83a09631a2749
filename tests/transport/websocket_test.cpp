/*
 * Exercises WebSocket dialing, reading and closing from the client's side, with client and server
 * taking turns on one io_context. A typical test configures the shared WsServer, opens a Listener
 * and calls dialNow, which drives io until the dial has a result. It then checks the recorded
 * requests, the error text or the close code seen at the server's end. Reactions that follow a
 * client call need settle before they are checked, because the server makes no progress while io
 * is not running.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/await.hpp"
#include "transport/dialer.hpp"
#include "transport/http.hpp"
#include "transport/testkit.hpp"
#include "transport/tls.hpp"
#include "transport/websocket.hpp"

namespace pellowbank::transport {

namespace asio = boost::asio;
namespace {

using namespace testkit;
// The framework builds a new fixture for each test, so server settings and recorded requests do
// not carry over. Listeners are locals of the test bodies and so are destroyed before io, which
// they depend on.
class WebSocketTest : public ::testing::Test {
 protected:
  // The 10 s context is shorter than run's 20 s limit, so a stuck dial should end with the
  // dialer's own error. "test timed out" therefore means that the context did not stop it.
  Result<WebSocketPtr> dialNow(const std::string& url, Context ctx = Context::Background().withTimeout(10s)) {
    auto r = run(io, Dial(ctx, url));
    if (!r) return Error::New("test timed out");
    return std::move(*r);
  }
  asio::io_context io;
  std::shared_ptr<WsServer> server = std::make_shared<WsServer>();
};

// Builds an upgrade answer with the right accept value for the request, so that extra is the only
// thing a case varies. Each line in extra must bring its own \r\n; the last one here ends the
// header block.
std::string switching(const SeenRequest& r, const std::string& extra = "") {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         acceptKey(r.header("Sec-WebSocket-Key")) + "\r\n" + extra + "\r\n";
}

TEST_F(WebSocketTest, UpgradeCarriesOnlyTheProtocolHeadersWhateverTheSchemeCase) {
  Listener srv(io, wsServer(server));
  for (const char* scheme : {"ws", "WS", "http", "Http"}) {
    SCOPED_TRACE(scheme);
    // Emptied for each scheme, so that the size check and index 0 refer to the current dial.
    server->seen->clear();
    auto ws = dialNow(srv.url(scheme, "/base/connect"));
    ASSERT_TRUE(ws) << ws.error().text();
    ASSERT_EQ(server->seen->size(), 1u);
    const auto& req = (*server->seen)[0];
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/base/connect");
    std::vector<std::string> names;
    for (const auto& [k, v] : req.headers) names.push_back(k);
    std::sort(names.begin(), names.end());
    // Compares the whole sorted list, so an added header such as User-Agent or Origin fails the
    // test, and so does a repeated one. The spelling of the names counts too.
    EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                               "Upgrade"}));
    EXPECT_EQ(req.header("Host"), "127.0.0.1:" + std::to_string(srv.port()));
    EXPECT_EQ(req.header("Sec-WebSocket-Version"), "13");
    EXPECT_EQ(req.header("Upgrade"), "websocket");
  }
}

// Each answer differs from a valid upgrade in one respect, and the error has to name that respect,
// so a refusal for some other reason does not pass.
TEST_F(WebSocketTest, RefusesAnswersThatAreNotAPlainUpgrade) {
  Listener srv(io, wsServer(server));
  struct Case {
    const char* name;
    std::function<std::string(const SeenRequest&)> answer;
    const char* want;
  } cases[] = {
      {"200 instead of 101", [](const SeenRequest&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"); },
       "expected handshake response status code 101 but got 200"},
      {"wrong accept key",
       [](const SeenRequest&) {
         // A well-formed value, the sample from RFC 6455, so a client that only looked for the
         // header's presence would accept it.
         return std::string(
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
       },
       "invalid Sec-WebSocket-Accept"},
      {"no Upgrade header",
       [](const SeenRequest& r) {
         // The accept value is correct here, which leaves the absent Upgrade header as the only
         // reason to refuse.
         return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                acceptKey(r.header("Sec-WebSocket-Key")) + "\r\n\r\n";
       },
       "Upgrade header"},
      {"extension named", [](const SeenRequest& r) { return switching(r, "Sec-WebSocket-Extensions: permessage-deflate\r\n"); },
       "unexpected Sec-WebSocket-Extensions from server: \"permessage-deflate\""},
      {"subprotocol named", [](const SeenRequest& r) { return switching(r, "Sec-WebSocket-Protocol: chat\r\n"); },
       "unexpected Sec-WebSocket-Protocol from server: \"chat\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server reads this field anew for each connection, so one listener serves all the cases.
    server->rawAnswer = c.answer;
    auto ws = dialNow(srv.url("ws", "/connect"));
    ASSERT_FALSE(ws);
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(ws.error().text().rfind("failed to WebSocket dial: ", 0), 0u) << ws.error().text();
    EXPECT_NE(ws.error().text().find(c.want), std::string::npos) << ws.error().text();
  }
  // The same answer without the extension is accepted: the check above is
  // what refused it.
  server->rawAnswer = [](const SeenRequest& r) { return switching(r); };
  auto ok = dialNow(srv.url("ws", "/connect"));
  EXPECT_TRUE(ok) << ok.error().text();
}

TEST_F(WebSocketTest, FollowsRedirectsBeforeTheUpgradeAndStopsAtTen) {
  Listener srv(io, wsServer(server));
  // Raw answers end their connection, so each redirect followed arrives as a new connection and a
  // new entry in seen.
  server->rawAnswer = [](const SeenRequest& r) -> std::string {
    if (r.target == "/old") return "HTTP/1.1 302 Found\r\nLocation: /connect\r\nContent-Length: 0\r\n\r\n";
    if (r.target == "/loop") return "HTTP/1.1 307 Temporary Redirect\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n";
    return "";  // accept
  };
  auto moved = dialNow(srv.url("ws", "/old"));
  ASSERT_TRUE(moved) << moved.error().text();
  ASSERT_EQ(server->seen->size(), 2u);
  // The relative Location was resolved against the dialed address, and the upgrade then took place
  // at the new target.
  EXPECT_EQ((*server->seen)[1].target, "/connect");

  server->seen->clear();
  auto loop = dialNow(srv.url("ws", "/loop"));
  ASSERT_FALSE(loop);
  // The error shows the http form of the address although ws was dialed.
  EXPECT_EQ(loop.error().text(), "failed to WebSocket dial: Get \"" + srv.url("http", "/loop") +
                                     "\": stopped after 10 redirects");
  // The first request and nine followed redirects make ten; the tenth redirect answer is refused
  // without another request.
  EXPECT_EQ(server->seen->size(), 10u);
}

TEST_F(WebSocketTest, FailedOpeningsNameTheCause) {
  auto port = std::to_string(closedPort());
  auto refused = dialNow("ws://127.0.0.1:" + port + "/connect");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "failed to WebSocket dial: Get \"http://127.0.0.1:" + port +
                                        "/connect\": dial tcp 127.0.0.1:" + port + ": connect: connection refused");
  // The text alone is not enough: callers look up these types in the error, so both must survive
  // the wrapping.
  EXPECT_NE(refused.error().find<RequestError>(), nullptr);
  EXPECT_NE(refused.error().find<NetError>(), nullptr);

  // Needs no server, as the scheme is refused by name; the text has no Get part, unlike the
  // refused connection above.
  auto scheme = dialNow("ftp://127.0.0.1/connect");
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().text(), "failed to WebSocket dial: unsupported protocol scheme \"ftp\"");
}

TEST_F(WebSocketTest, WssIsVerifiedAgainstTheTrustedAuthority) {
  TestCA ca("WebSocket Test CA");
  // Must come before the dial, since nothing else makes this new authority known to the client. A
  // false result means success.
  ASSERT_FALSE(trustRootForTesting(ca.certPem()));
  server->tls = TestCA::serverContext(ca.issue("localhost", {"DNS:localhost"}));
  Listener srv(io, wsServer(server));
  std::string url = "WSS://localhost:" + std::to_string(srv.port()) + "/connect";
  auto ws = dialNow(url);
  ASSERT_TRUE(ws) << ws.error().text();
  // The socket is a parameter, so the coroutine frame owns it and does not depend on the lambda
  // object.
  auto echoed = run(io, [](WebSocketPtr ws) -> asio::awaitable<Result<Message>> {
    if (auto e = co_await ws->write(Context::Background(), MessageType::text, "hello")) co_return e;
    co_return co_await ws->read(Context::Background(), 100);
  }(*ws));
  // Two layers: the outer optional is empty on a timeout, the inner result holds the read's own
  // error.
  ASSERT_TRUE(echoed && *echoed) << (echoed ? echoed->error().text() : "timeout");
  EXPECT_EQ((*echoed)->data, "hello");
  EXPECT_EQ((*echoed)->type, MessageType::text);

  // Same server and same trusted issuer, but the certificate lists only DNS:localhost. Dialing by
  // IP address therefore fails on the name alone.
  auto wrongName = dialNow("wss://127.0.0.1:" + std::to_string(srv.port()) + "/connect");
  ASSERT_FALSE(wrongName);
  EXPECT_NE(wrongName.error().text().find("tls: failed to verify certificate"), std::string::npos);
}

TEST_F(WebSocketTest, RedirectFromWssToPlainWsIsRefused) {
  TestCA ca("WebSocket Test CA");
  ASSERT_FALSE(trustRootForTesting(ca.certPem()));
  auto seen = std::make_shared<std::vector<SeenRequest>>();
  // Names under .invalid do not resolve, so a client that followed the redirect would fail with a
  // different message from the one expected below.
  auto moved = [](const SeenRequest&) { return answer(302, "", {{"Location", "ws://pellowbank.invalid/connect"}}); };
  // Uses httpServer because wsServer with a TLS context goes straight to its echo and cannot send
  // a redirect.
  Listener srv(io, httpServer(moved, seen, TestCA::serverContext(ca.issue("localhost", {"DNS:localhost"}))));
  auto ws = dialNow("wss://localhost:" + std::to_string(srv.port()) + "/connect");
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().text().find("refusing a redirect from wss to plain ws"), std::string::npos)
      << ws.error().text();
}

// Pins the limit to the exact byte: 32768 bytes pass a limit of 32768, and 32769 do not.
TEST_F(WebSocketTest, MessagesOverTheLimitCloseWith1009) {
  auto end = std::make_shared<PeerEnd>();
  server->script = [end](WsStream& ws) -> asio::awaitable<void> {
    ws.text(true);
    // The temporary string lives until this co_await completes, so the buffer stays valid for the
    // whole write.
    co_await ws.async_write(asio::buffer(std::string(32768, 'a')), kTuple);
    co_await ws.async_write(asio::buffer(std::string(32769, 'b')), kTuple);
    *end = co_await readUntilClosed(ws);
  };
  Listener srv(io, wsServer(server));
  auto ws = dialNow(srv.url("ws"));
  ASSERT_TRUE(ws) << ws.error().text();
  auto first = run(io, (*ws)->read(Context::Background(), 32768));
  ASSERT_TRUE(first && *first) << (first ? first->error().text() : "timeout");
  EXPECT_EQ((*first)->data.size(), 32768u);
  auto second = run(io, (*ws)->read(Context::Background(), 32768));
  // The read has to finish within run's limit and finish with an error; a hang would leave the
  // optional empty.
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  // Gives the close frame time to reach the server's script, which only then fills in end. 1009 is
  // the RFC 6455 status for a message that is too big.
  settle(io, 200ms);
  EXPECT_EQ(end->code, 1009);
}

TEST_F(WebSocketTest, DeadlineInTheMiddleOfAReadClosesTheSocket) {
  auto end = std::make_shared<PeerEnd>();
  // The server sends nothing, so the client's read can end only through its own deadline. The 5 s
  // limit is far longer than the time the test allows.
  server->script = [end](WsStream& ws) -> asio::awaitable<void> { *end = co_await readUntilClosed(ws, 5s); };
  Listener srv(io, wsServer(server));
  auto ws = dialNow(srv.url("ws"));
  ASSERT_TRUE(ws) << ws.error().text();
  // The 200 ms belong to this read alone; the dial had its own context.
  auto r = run(io, (*ws)->read(Context::Background().withTimeout(200ms), 32768));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().is(ErrDeadlineExceeded)) << r->error().text();
  // If the client had left the socket open, the script would still be waiting after these 200 ms
  // and the code would still be its initial -1.
  settle(io, 200ms);
  EXPECT_EQ(end->code, 0);  // the connection ended, without waiting for the server's 5 s
}

}  // namespace
}  // namespace pellowbank::transport
