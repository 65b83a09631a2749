// /connect by hand: a WebSocket client, the handshake, and a tunnel whose
// streams go through the client's own forwarding.
#pragma once

#include "base/await.hpp"
#include "devserver/harness/http.hpp"
#include "yamux/message_conn.hpp"

namespace pellowbank::devserver::test {

// A WebSocket client of /connect. The close status the server sent, if any,
// stays in closeCode.
struct WsClient : std::enable_shared_from_this<WsClient> {
  using WS = websocket::stream<beast::tcp_stream>;
  std::unique_ptr<WS> ws;
  int closeCode = 0;
  bool ended = false;
  int upgradeStatus = 0;

  asio::awaitable<Error> connect(std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    ws = std::make_unique<WS>(ex);
    auto& s = beast::get_lowest_layer(*ws);
    s.expires_after(10s);
    auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
    if (cec) co_return Error::New("connect: " + cec.message());
    s.expires_never();
    ws->set_option(websocket::stream_base::timeout{10s, websocket::stream_base::none(), false});
    websocket::response_type res;
    auto [hec] = co_await ws->async_handshake(res, "127.0.0.1:" + std::to_string(port), "/connect", kTuple);
    upgradeStatus = static_cast<int>(res.result_int());
    if (hec) co_return Error::New("upgrade: " + hec.message());
    co_return Error();
  }

  asio::awaitable<Error> sendText(std::string text) {
    ws->text(true);
    auto [ec, n] = co_await ws->async_write(asio::buffer(text), kTuple);
    if (ec) co_return Error::New("write: " + ec.message());
    co_return Error();
  }

  template <class T>
  asio::awaitable<Error> send(const T& record) {
    co_return co_await sendText(json::marshal(record) + "\n");
  }

  // One whole message, or the failure (the close status kept).
  asio::awaitable<Result<std::string>> read(std::chrono::milliseconds limit = 10000ms) {
    beast::flat_buffer b;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, limit);
    t.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) beast::get_lowest_layer(*self->ws).cancel();
    });
    auto [ec, n] = co_await ws->async_read(b, kTuple);
    t.cancel();
    if (ec) {
      noteEnd(ec);
      co_return Error::New("read: " + ec.message());
    }
    co_return beast::buffers_to_string(b.data());
  }

  void noteEnd(boost::system::error_code ec) {
    if (ec == websocket::error::closed) closeCode = ws->reason().code;
    if (ec != asio::error::operation_aborted) ended = true;
  }
};

// The WebSocket as the client session's byte stream.
class ClientConn final : public yamux::MessageConn {
 public:
  explicit ClientConn(std::shared_ptr<WsClient> c) : c_(std::move(c)) {}

  void close() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(*c_->ws).socket().close(ec);
  }

 private:
  asio::awaitable<Result<std::size_t>> readPayload(asio::mutable_buffer buf, bool& text) override {
    auto [ec, n] = co_await c_->ws->async_read_some(buf, kTuple);
    if (ec) {
      c_->noteEnd(ec);
      co_return Error::New("websocket read: " + ec.message());
    }
    text = c_->ws->got_text();
    co_return n;
  }

  // A message per buffer, as a peer that does not batch: the server meets a
  // frame's header and payload in separate messages.
  asio::awaitable<Error> writeMessage(std::span<const asio::const_buffer> bufs) override {
    c_->ws->binary(true);
    for (auto buf : bufs) {
      auto [ec, n] = co_await c_->ws->async_write(buf, kTuple);
      if (ec) co_return Error::New("websocket write: " + ec.message());
    }
    co_return Error();
  }

  Error refuseText() override { return Error::New("text message in the session"); }

  std::shared_ptr<WsClient> c_;
};

struct Handshake {
  protocol::HelloReply reply;
  bool challenged = false;
  json::Bytes nonce;
};

// The client's side of the handshake. `signer` signs the proof (the device's
// own key when null).
inline asio::awaitable<Result<Handshake>> handshake(WsClient& c, const Dev& d, std::string name, int version = 2,
                                                    const crypto::KeyPair* signer = nullptr) {
  // Records go to co_await as named values (g++ 12, base/await.hpp).
  protocol::Hello hello{version, d.id, name};
  auto helloErr = co_await c.send(hello);
  if (helloErr) co_return helloErr;
  auto first = co_await c.read();
  if (!first) co_return first.error();
  protocol::ChallengeOrReply cr;
  if (auto e = json::unmarshal(*first, cr)) co_return e;
  Handshake h;
  if (!cr.Nonce) {
    h.reply = cr.reply();
    co_return h;
  }
  h.challenged = true;
  h.nonce = *cr.Nonce;
  const auto& key = signer ? *signer : d.key;
  auto sig = crypto::sign(key.privateKey, protocol::ConnectMessage(d.id, name, h.nonce));
  protocol::Proof proof{json::Bytes(sig.begin(), sig.end())};
  auto proofErr = co_await c.send(proof);
  if (proofErr) co_return proofErr;
  auto verdict = co_await c.read();
  if (!verdict) co_return verdict.error();
  if (auto e = json::unmarshal(*verdict, h.reply)) co_return e;
  co_return h;
}

// A granted tunnel whose streams go to a local site through the client's
// own forwarding.
struct Tunnel {
  std::shared_ptr<WsClient> ws;
  std::shared_ptr<yamux::Session> session;
  protocol::HelloReply reply;
};

inline asio::awaitable<Result<Tunnel>> openTunnel(std::uint16_t port, const Dev& d, std::string name,
                                                  tunnel::LocalSite localAddr) {
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<WsClient>();
  auto connectErr = co_await c->connect(port);
  if (connectErr) co_return connectErr;
  auto h = co_await handshake(*c, d, name);
  if (!h) co_return h.error();
  if (!h->reply.OK) co_return Error::New("refused: " + h->reply.Code);
  yamux::Config cfg;
  cfg.enableKeepAlive = false;
  auto session = yamux::Client(ex, std::make_unique<ClientConn>(c), cfg);
  asio::co_spawn(
      ex,
      [session, localAddr]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto dialer = std::make_shared<tunnel::LocalDialer>(localAddr);
        for (;;) {
          auto s = co_await session->accept();
          if (!s) co_return;
          asio::co_spawn(ex, tunnel::handleStream(*s, dialer, [](tunnel::Event) {}), asio::detached);
        }
      },
      asio::detached);
  co_return Tunnel{c, session, h->reply};
}

}  // namespace pellowbank::devserver::test
