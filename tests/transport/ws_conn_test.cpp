// The WebSocket seen as the multiplexer's byte stream.
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/await.hpp"
#include "transport/session.hpp"
#include "transport/testkit.hpp"
#include "transport/websocket.hpp"

namespace pellowbank::transport {

namespace asio = boost::asio;
namespace {

using namespace testkit;
// Tests the byte stream over real WebSocket traffic: a test first sets the server's script, then
// open() dials and wraps the connection, and drain() or a direct write exercises it. Both ends run
// on the same io_context, so the server's coroutine moves on while run() or settle() drives it.
class WsConnTest : public ::testing::Test {
 protected:
  // Dials the scripted server and wraps the WebSocket.
  std::unique_ptr<yamux::Conn> open(Context ctx = Context::Background()) {
    listener = std::make_unique<Listener>(io, wsServer(server));
    // The dial has its own 10 s limit, apart from `ctx`, which governs the wrapped connection
    // afterwards. The result has two layers: an empty outer value means the time ran out, and an
    // inner error means the dial itself failed.
    auto ws = run(io, Dial(Context::Background().withTimeout(10s), listener->url("ws", "/connect")));
    if (!ws || !*ws) {
      // ASSERT macros cannot be used in a function that returns a value, so this records the
      // failure and gives null; callers assert the pointer before they use it.
      ADD_FAILURE() << (ws ? ws->error().text() : "dial timed out");
      return nullptr;
    }
    return webSocketConn(std::move(ctx), std::move(**ws));
  }

  // Reads until the stream ends with an error; gives the bytes and the error.
  std::pair<std::string, Error> drain(yamux::Conn& conn, std::size_t chunk = 3) {
    // The lambda takes its inputs as parameters, which a coroutine keeps in its own frame;
    // captures would stay behind in the lambda object. With the default chunk of 3, a message such
    // as "cdefg" needs at least two reads, so leftovers between reads are exercised.
    auto r = run(io, [](yamux::Conn& c, std::size_t chunk) -> asio::awaitable<std::pair<std::string, Error>> {
      std::string got;
      std::vector<char> buf(chunk);
      // The bound turns a stream that never ends into an error instead of a hang.
      for (int i = 0; i < 10000; ++i) {
        auto n = co_await c.readSome(asio::buffer(buf));
        if (!n) co_return std::pair{got, n.error()};
        got.append(buf.data(), *n);
      }
      co_return std::pair{got, Error::New("too many reads")};
    }(conn, chunk));
    if (!r) return {"", Error::New("test timed out")};
    return *r;
  }

  // Declared before the listener so that it is destroyed after it: the listener is built on this
  // context.
  asio::io_context io;
  std::shared_ptr<WsServer> server = std::make_shared<WsServer>();
  std::unique_ptr<Listener> listener;
};

TEST_F(WsConnTest, EachWriteIsOneBinaryMessage) {
  // Shared ownership, because the fixture's server keeps the script, and so this capture, after
  // the test body's locals are gone.
  auto seen = std::make_shared<std::vector<std::pair<bool, std::size_t>>>();  // (binary, size)
  server->script = [seen](WsStream& ws) -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      // A fresh buffer for each message: async_read appends, so a reused one would report the sum
      // of both sizes.
      beast::flat_buffer b;
      auto [ec, n] = co_await ws.async_read(b, kTuple);
      if (ec) co_return;
      seen->emplace_back(ws.got_binary(), b.size());
    }
  };
  auto conn = open();
  ASSERT_TRUE(conn);
  std::string header(12, 'h'), payload(262144, 'p');
  auto wrote = run(io, [](yamux::Conn& c, std::string a, std::string b) -> asio::awaitable<Error> {
    if (auto e = co_await c.write(asio::buffer(a))) co_return e;
    co_return co_await c.write(asio::buffer(b));
  }(*conn, header, payload));
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote) << wrote->text();
  // A finished write does not mean the peer has read it, so the script gets time to record the
  // last message.
  settle(io, 200ms);
  EXPECT_EQ(*seen, (std::vector<std::pair<bool, std::size_t>>{{true, 12}, {true, 262144}}));
}

// Queued frames go out together, in messages of whole buffers that hold at
// most one stream window, in order.
TEST_F(WsConnTest, QueuedFramesTravelAsFewMessagesOfAtMostOneWindow) {
  auto seen = std::make_shared<std::vector<std::string>>();
  server->script = [seen](WsStream& ws) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      beast::flat_buffer b;
      auto [ec, n] = co_await ws.async_read(b, kTuple);
      if (ec || !ws.got_binary()) co_return;
      seen->push_back(beast::buffers_to_string(b.data()));
    }
  };
  auto conn = open();
  ASSERT_TRUE(conn);
  // The first three parts make 124 bytes; adding the fourth would give 262268, over the window of
  // 262144, so it travels alone and fills a message exactly. The last two make 24 bytes together.
  // Sent one by one, the three recorded messages would be parts 0, 1 and 2 instead.
  std::vector<std::string> parts{std::string(12, 'a'), std::string(100, 'b'), std::string(12, 'c'),
                                 std::string(262144, 'd'), std::string(12, 'e'), std::string(12, 'f')};
  auto wrote = run(io, [](yamux::Conn& c, const std::vector<std::string>& parts) -> asio::awaitable<Error> {
    std::vector<asio::const_buffer> bufs;
    // These buffers only point into `parts`, which has to outlive the write.
    for (const auto& p : parts) bufs.push_back(asio::buffer(p));
    co_return co_await c.writev(bufs);
  }(*conn, parts));
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote) << wrote->text();
  settle(io, 200ms);
  EXPECT_EQ(*seen, (std::vector<std::string>{parts[0] + parts[1] + parts[2], parts[3], parts[4] + parts[5]}));
}

TEST_F(WsConnTest, ReadsJoinBinaryPayloadsAndNormalClosuresEndTheStream) {
  for (int code : {1000, 1001}) {
    SCOPED_TRACE(code);
    server->script = [code](WsStream& ws) -> asio::awaitable<void> {
      ws.binary(true);
      // The empty message in the middle must not look like the end of the stream: the reader has
      // to go on to "cdefg".
      for (std::string part : {"ab", "", "cdefg", "h"}) co_await ws.async_write(asio::buffer(part), kTuple);
      co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), "bye"), kTuple);
    };
    auto conn = open();
    ASSERT_TRUE(conn);
    auto [bytes, err] = drain(*conn);
    EXPECT_EQ(bytes, "abcdefgh");
    EXPECT_TRUE(err.is(ErrEOF)) << err.text();
  }
}

TEST_F(WsConnTest, OtherCloseStatusesEndWithTheStatus) {
  for (auto c : {std::pair{4001, "replaced"}, {4002, "revoked"}, {1011, "oops"}, {1005, ""}}) {
    int code = c.first;  // named copies: clang 14 cannot capture structured bindings
    const char* reason = c.second;
    SCOPED_TRACE(code);
    server->script = [code, reason](WsStream& ws) -> asio::awaitable<void> {
      ws.binary(true);
      co_await ws.async_write(asio::buffer(std::string("x")), kTuple);
      websocket::close_reason why;  // 1005: a close frame without a status
      // Status 1005 is reserved and may not be sent in a frame, so that case leaves `why` at its
      // default and expects the reader to report 1005 itself.
      if (code != 1005) why = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
      co_await ws.async_close(why, kTuple);
    };
    auto conn = open();
    ASSERT_TRUE(conn);
    auto [bytes, err] = drain(*conn);
    EXPECT_EQ(bytes, "x");
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.is(ErrEOF));
    const auto* status = err.find<CloseStatus>();
    ASSERT_NE(status, nullptr) << err.text();
    EXPECT_EQ(status->code, code);
    EXPECT_EQ(status->reason, reason);
  }
}

TEST_F(WsConnTest, TextMessageAfterTheHandshakeClosesWith1003) {
  auto end = std::make_shared<PeerEnd>();
  server->script = [end](WsStream& ws) -> asio::awaitable<void> {
    ws.binary(true);
    co_await ws.async_write(asio::buffer(std::string("bin")), kTuple);
    ws.text(true);
    co_await ws.async_write(asio::buffer(std::string("{\"ok\":true}")), kTuple);
    *end = co_await readUntilClosed(ws);
  };
  auto conn = open();
  ASSERT_TRUE(conn);
  // A 64-byte buffer has room for both messages (3 + 11 bytes), so text that leaked through would
  // show in `bytes`.
  auto [bytes, err] = drain(*conn, 64);
  EXPECT_EQ(bytes, "bin");  // nothing of the text message reaches the stream
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.is(ErrEOF));
  settle(io, 300ms);
  EXPECT_EQ(end->code, 1003);
}

TEST_F(WsConnTest, CloseSendsNormalClosureWithEmptyReason) {
  auto end = std::make_shared<PeerEnd>();
  server->script = [end](WsStream& ws) -> asio::awaitable<void> { *end = co_await readUntilClosed(ws); };
  auto conn = open();
  ASSERT_TRUE(conn);
  // Not awaited: the closing handshake goes out while settle() runs the context.
  conn->close();
  conn->close();  // idempotent
  settle(io, 300ms);
  EXPECT_EQ(end->code, 1000);
  EXPECT_EQ(end->reason, "");
}

TEST_F(WsConnTest, CancellingTheContextDropsTheConnection) {
  auto end = std::make_shared<PeerEnd>();
  server->script = [end](WsStream& ws) -> asio::awaitable<void> { *end = co_await readUntilClosed(ws, 5s); };
  Context ctx = Context::Background().child();
  auto conn = open(ctx);
  ASSERT_TRUE(conn);
  // Cancels from another thread while drain() is waiting on this one, so the cancellation has to
  // cross threads to wake the read.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto [bytes, err] = drain(*conn);
  // Nothing between the thread's start and this join may return early: destroying a thread that is
  // still joinable ends the process.
  canceller.join();
  EXPECT_TRUE(err.is(ErrCanceled)) << err.text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  settle(io, 200ms);
  EXPECT_EQ(end->code, 0);  // gone at once, without a closing handshake

  // A write after the cancellation reports the same error as the read did. The temporary string
  // lives until run() returns, so the buffer stays valid.
  auto wrote = run(io, conn->write(asio::buffer(std::string("late"))));
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(wrote->is(ErrCanceled));
}

}  // namespace
}  // namespace pellowbank::transport
