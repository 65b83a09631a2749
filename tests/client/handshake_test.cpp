// The device handshake against a scripted WebSocket server.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/await.hpp"
#include "client/handshake.hpp"
#include "crypto/crypto.hpp"
#include "transport/testkit.hpp"
#include "transport/websocket.hpp"

namespace pellowbank::client {

namespace asio = boost::asio;
namespace {

using namespace testkit;
// One script run fills this while the test body reads it afterwards. It is held by shared pointer,
// and the script takes its own copy of that pointer, so the record outlives whichever side
// finishes first.
struct Seen {
  std::vector<std::pair<bool, std::string>> messages;  // (text, payload)
  PeerEnd end;
};

// Reads one whole message and appends it with its kind. kTuple turns a failed read into a value
// instead of an exception, and false tells the script to stop. got_text() has to be asked after
// the read, because it describes the message just received.
asio::awaitable<bool> readOne(WsStream& ws, Seen& seen) {
  beast::flat_buffer b;
  auto [ec, n] = co_await ws.async_read(b, kTuple);
  if (ec) co_return false;
  seen.messages.emplace_back(ws.got_text(), beast::buffers_to_string(b.data()));
  co_return true;
}

// The text is taken by value so that it stays in the coroutine frame while the write refers to it.
// The binary flag persists on the stream, so it is set on each call and one case's choice cannot
// carry over to the next message.
asio::awaitable<void> sendText(WsStream& ws, std::string text, bool binary = false) {
  ws.binary(binary);
  co_await ws.async_write(asio::buffer(text), kTuple);
}

// Fixture that joins a scripted server and the real client handshake on one io_context. A test
// sets server->script, calls shake(), then finish() or settle(), and only then reads seen. io is
// declared first so that it is destroyed last, after the listener and the socket that use it.
class HandshakeTest : public ::testing::Test {
 protected:
  HandshakeTest() {
    // A fixed seed gives the same key pair on each run. The public half stays in the fixture, so a
    // proof can be verified without asking the client for anything.
    std::vector<std::uint8_t> seed(32, 7);
    auto kp = crypto::keyFromSeed(seed);
    publicKey = kp->publicKey;
    identity = std::make_shared<Identity>("https://server.test", "d1", "a@example.test", crypto::Bytes{},
                                          kp->privateKey);
  }

  // Each call makes a new listener and a new connection. The default context is built anew per
  // call, and its 10 seconds start before the dial, so time spent dialing counts against the
  // handshake.
  Result<protocol::HelloReply> shake(Context ctx = Context::Background().withTimeout(10s)) {
    listener = std::make_unique<Listener>(io, wsServer(server));
    auto dialed = run(io, transport::Dial(Context::Background(), listener->url("ws", "/connect")));
    // Two layers can fail: the outer value is empty when the coroutine did not end in time, the
    // inner one holds the dial's own error. The outer test must come first.
    if (!dialed || !*dialed) return Error::New("dial failed");
    ws = **dialed;
    auto r = run(io, handshake(ctx, *ws, *identity, "site"));
    if (!r) return Error::New("test timed out");
    return std::move(*r);
  }
  // Ends our side and lets the server record what it read after the verdict.
  void finish() {
    // Closing with 1000 ends the script's readUntilClosed(). The settling time then lets the
    // server coroutine store its result; without it seen->end could be read before it is written.
    // ws is still null when the dial failed.
    if (ws) run(io, ws->close(Context::Background(), 1000, ""));
    settle(io, 100ms);
  }

  asio::io_context io;
  std::shared_ptr<WsServer> server = std::make_shared<WsServer>();
  std::unique_ptr<Listener> listener;
  transport::WebSocketPtr ws;
  std::shared_ptr<Identity> identity;
  crypto::Bytes publicKey;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

// The first answer carries both a nonce and ok:true. The nonce decides: the client must still send
// its proof and take the verdict from the second answer.
TEST_F(HandshakeTest, ChallengeIsAnsweredWithTheSignatureAndOkOnTheChallengeIsIgnored) {
  server->script = [seen = seen](WsStream& ws) -> asio::awaitable<void> {
    if (!co_await readOne(ws, *seen)) co_return;
    co_await sendText(ws, R"({"nonce":"AQI=","ok":true})");
    if (!co_await readOne(ws, *seen)) co_return;
    // The unknown member and the trailing newline must both be tolerated in a verdict.
    co_await sendText(ws, R"({"ok":true,"url":"https://site.pellowbank.test","extra":{"a":1}})" "\n");
    seen->end = co_await readUntilClosed(ws);
  };
  auto reply = shake();
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_TRUE(reply->OK);
  EXPECT_EQ(reply->URL, "https://site.pellowbank.test");
  finish();

  ASSERT_EQ(seen->messages.size(), 2u);
  auto [helloIsText, hello] = seen->messages[0];
  EXPECT_TRUE(helloIsText);
  // The hello is compared byte for byte, so member order, the absence of spaces and the closing
  // newline are all fixed here.
  EXPECT_EQ(hello, "{\"version\":2,\"device_id\":\"d1\",\"name\":\"site\"}\n");
  auto [proofIsText, proofText] = seen->messages[1];
  EXPECT_TRUE(proofIsText);
  ASSERT_EQ(proofText.substr(proofText.size() - 3), "\"}\n");
  protocol::Proof proof;
  ASSERT_FALSE(json::unmarshal(proofText, proof));
  // AQI= is base64 for the bytes 1 and 2. The signature covers those decoded bytes together with
  // the device id and the name, not the base64 text.
  const std::uint8_t nonce[] = {1, 2};
  EXPECT_TRUE(crypto::verify(publicKey, protocol::ConnectMessage("d1", "site", nonce), proof.Signature));
  EXPECT_TRUE(seen->end.messages.empty());
}

// With the nonce absent or null there is nothing to sign, so the first message is already the
// verdict and the server must see the hello and nothing else.
TEST_F(HandshakeTest, FirstMessageWithoutANonceIsTheVerdict) {
  struct Case {
    const char* name;
    std::string first;
    bool binary;
    protocol::HelloReply want;
  } cases[] = {
      {"accepted in one round trip", R"({"ok":true,"url":"https://u.test"})", false, {true, "https://u.test", "", "", {}}},
      {"null nonce with a refusal", R"({"nonce":null,"ok":false,"code":"name_taken","error":"taken","suggestions":["a","b"]})",
       false, {false, "", "name_taken", "taken", std::vector<std::string>{"a", "b"}}},
      {"empty object is a refusal with nothing in it", "{}", false, {}},
      {"white space, letter case, binary message", " { \"OK\" : true }\n", true, {true, "", "", "", {}}},
      {"an address that is not one is absent", R"x({"ok":true,"url":"javascript:alert(1)"})x", false,
       {true, "", "", "", {}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record per case keeps the count of one message below from including the previous
    // case's hello.
    seen = std::make_shared<Seen>();
    server->script = [seen = seen, first = c.first, binary = c.binary](WsStream& ws) -> asio::awaitable<void> {
      if (!co_await readOne(ws, *seen)) co_return;
      co_await sendText(ws, first, binary);
      seen->end = co_await readUntilClosed(ws);
    };
    auto reply = shake();
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->OK, c.want.OK);
    EXPECT_EQ(reply->URL, c.want.URL);
    EXPECT_EQ(reply->Code, c.want.Code);
    EXPECT_EQ(reply->Error, c.want.Error);
    EXPECT_EQ(reply->Suggestions, c.want.Suggestions);
    finish();
    EXPECT_EQ(seen->messages.size(), 1u);
    EXPECT_TRUE(seen->end.messages.empty()) << "no proof after a verdict";
  }
}

// The address is printed, drawn as a QR code and opened: only an absolute
// web address passes, whatever its host's form.
TEST(PublicAddress, OnlyAnAbsoluteWebAddressWithoutControlsPasses) {
  // A rejected address is expected back as an empty string. Some literals are split after a hex
  // escape because \x swallows all the hex digits that follow: unsplit, "\x9b31m" would be read as
  // one escape with the digits 9b31.
  struct Case {
    std::string url;
    bool kept;
  } cases[] = {
      {"https://mysite.tun.example", true},
      {"http://127.0.0.1:8080/", true},
      {"https://[::1]:9443/x?y=1#z", true},
      {"https://xn--80ak6aa92e.example", true},
      {"", false},
      {"mysite.tun.example", false},
      {"/relative", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"ftp://files.example/", false},
      {"https://", false},
      {"https://a.example/ b", false},
      {"https://a.example/\x1b]8;;https://evil.example\x07", false},
      {"https://a.example\n", false},
      {"https://a.example/\x7f", false},
      {"https://a.example/\xc2\x9b" "31m", false},          // CSI as a C1 control
      {"https://a.example/\xe2\x80\xae" "exe.txt", false},  // right-to-left override
  };
  for (const auto& c : cases) EXPECT_EQ(checkedPublicAddress(c.url), c.kept ? c.url : "") << c.url;
}

// Here the client itself ends the connection, so finish() is not called. Text that cannot be
// decoded closes with 1007 and a reason, an oversized message with 1009 and no reason. The long
// case is 6 + 32768 + 2 = 32776 bytes.
TEST_F(HandshakeTest, BadRecordsCloseTheWebSocketWithTheirStatus) {
  struct Case {
    const char* name;
    std::string message;
    int wantCode;
    const char* wantReason;
    const char* wantText;
  } cases[] = {
      {"not JSON", "hello there", 1007, "failed to unmarshal JSON", "handshake: failed to unmarshal JSON: "},
      {"wrong member type", R"({"nonce":5})", 1007, "failed to unmarshal JSON", "handshake: failed to unmarshal JSON: "},
      {"too big", "{\"x\":\"" + std::string(32768, 'a') + "\"}", 1009, "", "handshake: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen = std::make_shared<Seen>();
    server->script = [seen = seen, msg = c.message](WsStream& ws) -> asio::awaitable<void> {
      if (!co_await readOne(ws, *seen)) co_return;
      co_await sendText(ws, msg);
      seen->end = co_await readUntilClosed(ws);
    };
    auto reply = shake();
    ASSERT_FALSE(reply);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the decoder's own detail after it is left open.
    EXPECT_EQ(reply.error().text().rfind(c.wantText, 0), 0u) << reply.error().text();
    settle(io, 200ms);
    EXPECT_EQ(seen->end.code, c.wantCode);
    EXPECT_EQ(seen->end.reason, c.wantReason);
  }
}

TEST_F(HandshakeTest, SlowServerPastTheDeadlineClosesTheSocket) {
  server->script = [seen = seen](WsStream& ws) -> asio::awaitable<void> {
    if (!co_await readOne(ws, *seen)) co_return;
    seen->end = co_await readUntilClosed(ws, 5s);  // never answers
  };
  auto started = std::chrono::steady_clock::now();
  auto reply = shake(Context::Background().withTimeout(300ms));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "handshake: context deadline exceeded");
  EXPECT_TRUE(reply.error().is(ErrDeadlineExceeded));
  // The server waits 5 seconds before it gives up. Ending in under 3 shows that the client's 300
  // ms deadline ended the handshake and not the server.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  settle(io, 200ms);
  EXPECT_EQ(seen->end.code, 0);  // dropped, not closed by a frame
}

TEST_F(HandshakeTest, ServerCloseDuringTheHandshakeKeepsItsStatus) {
  server->script = [seen = seen](WsStream& ws) -> asio::awaitable<void> {
    if (!co_await readOne(ws, *seen)) co_return;
    // 4002 lies in the range WebSocket leaves to applications and has no enumerator, hence the
    // cast. The client must keep the number findable inside its "handshake: " error.
    co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(4002), "revoked"), kTuple);
  };
  auto reply = shake();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text().rfind("handshake: ", 0), 0u);
  const auto* status = reply.error().find<transport::CloseStatus>();
  ASSERT_NE(status, nullptr) << reply.error().text();
  EXPECT_EQ(status->code, 4002);
}

}  // namespace
}  // namespace pellowbank::client
