// The tunnel endpoint /connect after the upgrade: the handshake's server
// side (with the fault switches tests set), then yamux in the server role
// over the WebSocket until the tunnel ends.
#include "devserver/detail/tunnel_endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/await.hpp"
#include "base/scope_exit.hpp"
#include "crypto/crypto.hpp"
#include "devserver/detail/http_answer.hpp"
#include "devserver/detail/log_fields.hpp"
#include "protocol/handshake.hpp"
#include "yamux/message_conn.hpp"

namespace pellowbank::devserver::detail {

namespace asio = boost::asio;

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kHandshakeMessageMax = 32768;
constexpr std::size_t kSessionMessageMax = 16 * 1024 * 1024;
constexpr std::size_t kNonceSize = 32;
constexpr auto kCloseGrace = std::chrono::seconds(3);

// The WebSocket of one /connect, shared by the handshake, the session's byte
// stream and the tunnel registry (which may close it with a status).
template <class WS>
struct WsHolder : std::enable_shared_from_this<WsHolder<WS>> {
  template <class S>
  explicit WsHolder(S&& s) : ws(std::forward<S>(s)) {}

  WS ws;
  bool closing = false;
  bool dropped = false;
  bool silent = false;  // a fault: nothing read or written any more, as after a sleep
  int peerClose = 0;  // the status of the peer's close frame, once one came
  asio::steady_timer* wait = nullptr;  // a fault's delay, cut short by drop()

  void drop() {
    if (dropped) return;
    dropped = true;
    if (wait) wait->cancel();
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  // Sends a close frame with the status and drops the connection once the
  // peer answers, or after a grace period.
  void closeWith(int code, std::string reason) {
    if (closing || dropped) return;
    closing = true;
    auto self = this->shared_from_this();
    auto timer = std::make_shared<asio::steady_timer>(ws.get_executor(), kCloseGrace);
    timer->async_wait([self](boost::system::error_code ec) {
      if (!ec) self->drop();
    });
    if (reason.size() > 120) reason.resize(120);
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    ws.async_close(cr, [self, timer](boost::system::error_code) {
      timer->cancel();
      self->drop();
    });
  }
};

// The WebSocket as the session's byte stream. A text message ends the
// session with 1003; a silent connection (a fault) reads nothing until it is
// dropped and writes into the void.
template <class WS>
class WsConn final : public yamux::MessageConn {
 public:
  explicit WsConn(std::shared_ptr<WsHolder<WS>> h) : h_(std::move(h)) {}

  void close() override { h_->closeWith(1000, ""); }

 private:
  asio::awaitable<Result<std::size_t>> readPayload(asio::mutable_buffer buf, bool& text) override {
    if (h_->silent) co_return co_await silence();
    auto [ec, n] = co_await h_->ws.async_read_some(buf, kTuple);
    if (h_->silent) co_return co_await silence();
    if (ec == websocket::error::closed) {
      h_->peerClose = static_cast<int>(h_->ws.reason().code);
      co_return ErrEOF;
    }
    if (ec) co_return Error::Typed(NetError{}, "websocket read: " + ec.message());
    text = h_->ws.got_text();
    co_return n;
  }

  asio::awaitable<Error> writeMessage(std::span<const asio::const_buffer> bufs) override {
    if (h_->silent) co_return Error();
    auto [ec, n] = co_await h_->ws.async_write(bufs, kTuple);
    if (ec) co_return Error::Typed(NetError{}, "websocket write: " + ec.message());
    co_return Error();
  }

  Error refuseText() override {
    h_->closeWith(1003, "text message in the session");
    return Error::New("text message in the session");
  }

  // A silent connection's reads wait until it is dropped.
  asio::awaitable<Result<std::size_t>> silence() {
    asio::steady_timer forever(h_->ws.get_executor(), asio::steady_timer::time_point::max());
    h_->wait = &forever;
    if (!h_->dropped) co_await forever.async_wait(kTuple);
    h_->wait = nullptr;
    co_return Error::Typed(NetError{}, "websocket read: dropped");
  }

  std::shared_ptr<WsHolder<WS>> h_;
};

template <class WS>
asio::awaitable<Error> sendText(WsHolder<WS>& h, std::string text) {
  h.ws.text(true);
  auto [ec, n] = co_await h.ws.async_write(asio::buffer(text), kTuple);
  if (ec) co_return Error::Typed(NetError{}, "websocket write: " + ec.message());
  co_return Error();
}

template <class WS, class T>
asio::awaitable<Error> sendRecord(WsHolder<WS>& h, const T& record) {
  co_return co_await sendText(h, protocol::handshakeText(record));
}

template <class T, class WS>
asio::awaitable<Result<T>> readRecord(WsHolder<WS>& h) {
  beast::flat_buffer b;
  auto [ec, n] = co_await h.ws.async_read(b, kTuple);
  if (ec) co_return Error::Typed(NetError{}, "websocket read: " + ec.message());
  T out;
  if (auto e = json::unmarshal(beast::buffers_to_string(b.data()), out)) {
    h.closeWith(1007, "failed to unmarshal JSON");
    co_return e;
  }
  co_return out;
}

const ConnectFault* findFault(const std::vector<ConnectFault>& faults, std::string_view kind) {
  for (const auto& f : faults)
    if (f.Kind == kind) return &f;
  return nullptr;
}

// One /connect after the upgrade: its WebSocket, its faults, and how its
// verdict is logged and sent.
template <class WS>
struct Attempt {
  std::shared_ptr<EndpointParts> parts;
  std::shared_ptr<WsHolder<WS>> h;
  std::vector<ConnectFault> faults;
  Clock::time_point start;
  std::string name, deviceId;

  bool dropAt(std::string_view stage) const {
    const ConnectFault* drop = findFault(faults, "drop");
    return drop && drop->Stage == stage;
  }
  void verdictLine(std::string_view verdict, std::string_view code) const {
    parts->log.print("connect" + kv("name", name) + kv("device", deviceId) + kv("verdict", verdict) +
                    (code.empty() ? std::string() : kv("code", code)) + kv("ms", msSince(start)));
  }
  asio::awaitable<void> refuse(std::string code, std::string message, std::vector<std::string> suggestions) {
    protocol::HelloReply r;
    r.Code = code;
    r.Error = std::move(message);
    if (!suggestions.empty()) r.Suggestions = std::move(suggestions);
    verdictLine("refused", code);
    co_await sendRecord(*h, r);
    h->closeWith(1000, "");
  }
};

// The handshake up to the verdict: the hello, the challenge and its proof,
// the device and the name. The device when the tunnel is granted; null when
// the attempt was refused or dropped (already answered).
template <class WS>
asio::awaitable<DeviceRecord*> admit(Attempt<WS>& a) {
  auto ex = co_await asio::this_coro::executor;
  auto& parts = a.parts;
  auto& h = a.h;
  auto hello = co_await readRecord<protocol::Hello>(*h);
  if (!hello) {
    parts->log.print("connect" + kv("error", hello.error().text()));
    if (!h->closing) h->drop();
    co_return nullptr;
  }
  a.name = hello->Name;
  a.deviceId = hello->DeviceID;
  if (a.dropAt("after_hello")) {
    a.verdictLine("dropped", "");
    h->drop();
    co_return nullptr;
  }
  if (const auto* f = findFault(a.faults, "refuse")) {
    co_await a.refuse(f->Code, f->Error, f->Suggestions.value_or(std::vector<std::string>{}));
    co_return nullptr;
  }
  if (hello->Version != protocol::kHandshakeVersion) {
    co_await a.refuse("version",
                      "this server speaks handshake version " + std::to_string(protocol::kHandshakeVersion), {});
    co_return nullptr;
  }

  // Without a challenge only for the device the fault names: whoever
  // connects next must not pass as any device.
  const ConnectFault* unproven = findFault(a.faults, "no_challenge");
  if (!unproven || unproven->DeviceID != hello->DeviceID) {
    if (const auto* f = findFault(a.faults, "delay_challenge")) {
      asio::steady_timer t(ex, std::chrono::milliseconds(f->DelayMs));
      h->wait = &t;
      co_await t.async_wait(kTuple);
      h->wait = nullptr;
      if (h->dropped || h->closing) co_return nullptr;
    }
    auto nonce = crypto::randomBytes(kNonceSize);
    protocol::Challenge challenge{nonce};
    auto sent = co_await sendRecord(*h, challenge);
    if (sent) {
      h->drop();
      co_return nullptr;
    }
    auto proof = co_await readRecord<protocol::Proof>(*h);
    if (!proof) {
      parts->log.print("connect" + kv("name", a.name) + kv("error", proof.error().text()));
      if (!h->closing) h->drop();
      co_return nullptr;
    }
    if (a.dropAt("after_proof")) {
      a.verdictLine("dropped", "");
      h->drop();
      co_return nullptr;
    }
    auto* dev = parts->accounts.store.device(a.deviceId);
    if (!dev || proof->Signature.size() != crypto::kSignatureSize ||
        !crypto::verify(dev->PublicKey, protocol::ConnectMessage(a.deviceId, a.name, nonce), proof->Signature)) {
      co_await a.refuse("auth_failed", "the device could not prove that it holds its key", {});
      co_return nullptr;
    }
  }
  auto* dev = parts->accounts.store.device(a.deviceId);
  if (!dev) {
    co_await a.refuse("auth_failed", "unknown device", {});
    co_return nullptr;
  }
  if (dev->Revoked) {
    co_await a.refuse("device_revoked", "this device was signed out of its account", {});
    co_return nullptr;
  }
  auto verdict = parts->accounts.store.check(dev->Email, a.name);
  if (!verdict.code.empty()) {
    static const std::map<std::string, std::string, std::less<>> kMessages = {
        {"name_invalid", "a name is 3 to 32 of a-z, 0-9 and \"-\", with a letter or digit at both ends"},
        {"name_reserved", "this name is reserved"},
        {"name_taken", "this name is held by another account"},
        {"name_limit", "this account holds as many names as it may"},
    };
    auto msg = kMessages.find(verdict.code);
    co_await a.refuse(verdict.code, msg == kMessages.end() ? verdict.code : msg->second, verdict.suggestions);
    co_return nullptr;
  }
  co_return dev;
}

// A granted tunnel: registered under its name (an older one for it goes),
// the verdict sent, then the session until it ends.
template <class WS>
asio::awaitable<void> serveTunnel(Attempt<WS>& a, DeviceRecord& dev, asio::steady_timer& watchdog) {
  auto ex = co_await asio::this_coro::executor;
  auto& parts = a.parts;
  auto& h = a.h;
  const std::string& name = a.name;
  if (parts->tunnels.closed()) co_return;
  parts->accounts.store.claim(dev.Email, name);
  dev.LastSeen = json::Time::now();
  parts->accounts.changed();
  parts->tunnels.end(name, protocol::kCloseReplaced, "this name was opened again elsewhere");
  auto tunnel = std::make_shared<Tunnel>();
  tunnel->name = name;
  tunnel->email = dev.Email;
  tunnel->deviceId = a.deviceId;
  tunnel->closeWith = [h](int status, std::string reason) { h->closeWith(status, std::move(reason)); };
  parts->tunnels.add(tunnel);
  ScopeExit unregister([&] {
    if (parts->tunnels.removeIfCurrent(tunnel)) {
      // 1006: the connection ended without a close frame.
      parts->log.print("tunnel" + kv("name", name) + kv("ended", "peer") +
                      kv("close", h->peerClose ? h->peerClose : 1006));
    }
  });

  protocol::HelloReply ok;
  ok.OK = true;
  ok.URL = parts->names.urlFor(name);
  a.verdictLine("ok", "");
  auto sent = co_await sendRecord(*h, ok);
  if (sent) {
    h->drop();
    co_return;
  }
  watchdog.cancel();
  if (a.dropAt("after_verdict")) {
    h->drop();
    co_return;
  }
  if (const auto* f = findFault(a.faults, "text_after")) {
    std::string text = f->Text.empty() ? std::string("hello") : f->Text;
    auto failed = co_await sendText(*h, std::move(text));
    if (failed) {
      h->drop();
      co_return;
    }
  }
  if (h->closing || h->dropped) co_return;

  h->ws.binary(true);
  h->ws.read_message_max(kSessionMessageMax);
  yamux::Config cfg;
  cfg.logOutput = parts->opt.log ? parts->opt.log : logfile::stderrWriter();
  auto session = yamux::Server(ex, std::make_unique<WsConn<WS>>(h), cfg);
  tunnel->session = session;
  if (const auto* f = findFault(a.faults, "go_silent")) {
    auto t = std::make_shared<asio::steady_timer>(ex, std::chrono::milliseconds(f->DelayMs));
    t->async_wait([h, t](boost::system::error_code ec) {
      if (!ec) h->silent = true;
    });
  }
  if (const auto* f = findFault(a.faults, "close_after")) {
    auto t = std::make_shared<asio::steady_timer>(ex, std::chrono::milliseconds(f->DelayMs));
    int status = static_cast<int>(f->Status);
    t->async_wait([parts, tunnel, t, status](boost::system::error_code ec) {
      if (ec) return;
      if (parts->tunnels.find(tunnel->name) == tunnel) parts->tunnels.end(tunnel->name, status, "fault switch");
    });
  }
  // The client never opens streams; one that does gets a reset.
  for (;;) {
    auto s = co_await session->accept();
    if (!s) break;
    (*s)->reset();
  }
  session->close();
}

template <class Stream>
asio::awaitable<void> handleConnect(std::shared_ptr<EndpointParts> parts, Stream stream, Request req) {
  auto ex = co_await asio::this_coro::executor;
  auto start = Clock::now();
  auto faults = parts->faults.takeConnect();

  if (const auto* f = findFault(faults, "fail_upgrade")) {
    auto status = f->Status ? static_cast<unsigned>(f->Status) : 503u;
    http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "pellowbank: the tunnel endpoint fails on purpose\n";
    res.keep_alive(false);
    parts->log.print("connect" + kv("upgrade", "refused") + kv("status", status));
    co_await writeAnswer(stream, res);
    co_return;
  }

  using WS = websocket::stream<Stream>;
  auto h = std::make_shared<WsHolder<WS>>(std::move(stream));
  // Stopping the server says goodbye with 1001 (and drops the connection
  // when the peer does not answer).
  auto closer = parts->connections.track([h] { h->closeWith(1001, "server stopping"); });
  ScopeExit untrack([&] { parts->connections.untrack(closer); });
  beast::get_lowest_layer(h->ws).expires_never();
  // One frame per message (the listener already turned Nagle's delay off):
  // fragments of the default 4 KiB would cost a system call each.
  h->ws.auto_fragment(false);
  h->ws.set_option(websocket::stream_base::timeout{parts->opt.handshakeTimeout, websocket::stream_base::none(), false});
  h->ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& r) { r.set(http::field::server, "pellowbank-devserver"); }));
  h->ws.read_message_max(kHandshakeMessageMax);
  auto [aec] = co_await h->ws.async_accept(req, kTuple);
  if (aec) co_return;

  // The whole handshake has a time limit (longer by any delay a fault asks).
  auto limit = parts->opt.handshakeTimeout;
  for (const auto& f : faults)
    if (f.Kind == "delay_challenge") limit += std::chrono::milliseconds(f.DelayMs);
  asio::steady_timer watchdog(ex, limit);
  watchdog.async_wait([h](boost::system::error_code ec) {
    if (!ec) h->drop();
  });
  ScopeExit stopWatchdog([&] { watchdog.cancel(); });

  Attempt<WS> attempt{.parts = parts, .h = h, .faults = std::move(faults), .start = start, .name = {}, .deviceId = {}};
  DeviceRecord* dev = co_await admit(attempt);
  if (dev) co_await serveTunnel(attempt, *dev, watchdog);
}

}  // namespace

asio::awaitable<void> serveConnect(std::shared_ptr<EndpointParts> parts, boost::beast::tcp_stream stream, Request req) {
  co_await handleConnect(std::move(parts), std::move(stream), std::move(req));
}

asio::awaitable<void> serveConnect(std::shared_ptr<EndpointParts> parts, boost::beast::ssl_stream<boost::beast::tcp_stream> stream,
                                   Request req) {
  co_await handleConnect(std::move(parts), std::move(stream), std::move(req));
}

}  // namespace pellowbank::devserver::detail
