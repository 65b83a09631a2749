/*
 * Opens client WebSockets and runs their reads, writes and closes. Dial connects, sends the
 * upgrade and either returns a WebSocket or follows a redirect over a new connection. WebSocket
 * adds the Context rules and forwards to a shared core, which hides whether the stream below is
 * TCP or TLS and turns library errors into the program's own. Cancellation works by dropping the
 * connection: the pending operation then fails, and the caller checks the Context before it looks
 * at that failure. After a drop the WebSocket cannot be used again.
 */
#include "transport/websocket.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/await.hpp"
#include "transport/dialer.hpp"
#include "transport/http.hpp"
#include "transport/detail/url.hpp"
#include "transport/detail/ws_core.hpp"

namespace pellowbank::transport {

namespace asio = boost::asio;

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {
// Counts requests, not redirects: the first one is included, so nine redirects are followed and a
// tenth fails the dial.
constexpr int kMaxRequests = 10;
// How long a closing handshake may wait for the peer's close frame.
constexpr auto kCloseWait = std::chrono::seconds(5);
// A control frame carries at most 125 bytes, and the close code takes two of them.
constexpr std::size_t kMaxCloseReason = 123;
// One full data frame (a stream window) and the frame header.
constexpr std::size_t kWriteBuffer = 256 * 1024 + 64;

// No compression is ever offered, so the deflate code is not even built.
template <class S>
using WsStream = websocket::stream<S, false>;

// One instance per stream type behind a common interface, so WebSocket itself needs no template
// parameter.
template <class S>
class WsCoreT final : public detail::WsCore, public std::enable_shared_from_this<WsCoreT<S>> {
 public:
  explicit WsCoreT(S&& next) : ws_(std::move(next)) {}

  WsStream<S>& ws() { return ws_; }
  asio::any_io_executor executor() override { return ws_.get_executor(); }

  asio::awaitable<Result<Message>> readMessage(std::size_t limit) override {
    // Set on each read because the limit stays on the stream, and readSome turns it off.
    ws_.read_message_max(limit);
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, kTuple);
    if (ec) co_return mapError("read", ec, limit);
    co_return Message{ws_.got_text() ? MessageType::text : MessageType::binary, beast::buffers_to_string(buf.data())};
  }

  // May return part of a message, so one message can take several calls. `type` is written only on
  // success.
  asio::awaitable<Result<std::size_t>> readSome(asio::mutable_buffer buf, MessageType& type) override {
    ws_.read_message_max(0);  // no limit
    auto [ec, n] = co_await ws_.async_read_some(buf, kTuple);
    if (ec) co_return mapError("read", ec, 0);
    type = ws_.got_text() ? MessageType::text : MessageType::binary;
    co_return n;
  }

  asio::awaitable<Error> write(MessageType type, std::span<const asio::const_buffer> data) override {
    // The stream remembers this setting, so it is set again for each message. The buffers in
    // `data` go out together as one message.
    ws_.binary(type == MessageType::binary);
    auto [ec, n] = co_await ws_.async_write(data, kTuple);
    if (ec) co_return mapError("write", ec, 0);
    co_return Error();
  }

  asio::awaitable<Error> closeHandshake(int code, std::string reason) override {
    // A reason of 200 bytes is cut to its first 123 so that the frame can be sent.
    if (reason.size() > kMaxCloseReason) reason.resize(kMaxCloseReason);
    auto [ec] = co_await ws_.async_close(
        websocket::close_reason(static_cast<websocket::close_code>(code), reason), kTuple);
    if (ec) co_return mapError("close", ec, 0);
    co_return Error();
  }

  void drop() override {
    // Set before the close, so that an operation the close aborts finds it and reports
    // ErrNetClosing. Calling drop again changes nothing.
    dropped_ = true;
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  // The order of the tests decides the result. A close frame from the peer is reported even after
  // a drop; otherwise our own drop replaces whatever error the aborted operation gave. `limit`
  // matters only for the too-big message, so other callers pass 0.
  Error mapError(std::string_view op, const error_code& ec, std::size_t limit) {
    if (ec == websocket::error::closed) {
      const auto& r = ws_.reason();
      // 1005 is the reserved code for "no status received"; it never travels in a frame.
      int code = r.code == websocket::close_code::none ? 1005 : static_cast<int>(r.code);
      std::string reason(r.reason.data(), r.reason.size());
      return Error::Typed(CloseStatus{code, reason}, "received close frame: status = " + std::to_string(code) +
                                                         " and reason = " + quoted(reason));
    }
    if (dropped_) return ErrNetClosing;
    if (ec == websocket::error::message_too_big)
      return Error::New("read limited at " + std::to_string(limit) + " bytes: message too big");
    // The peer ended the connection without a closing handshake. This is typed as a NetError, so
    // callers can tell it from a protocol violation.
    if (ec == asio::error::eof || ec == http::error::end_of_stream)
      return Error::Typed(NetError{false}, std::string(op) + ": connection closed without a close frame");
    // Compares categories, so it catches the library's remaining WebSocket errors. It has to
    // follow the tests for closed and message_too_big, which belong to the same category.
    if (ec.category() == websocket::make_error_code(websocket::error::closed).category())
      return Error::New("WebSocket protocol violation: " + ec.message());
    return netError(op, ec);
  }

  WsStream<S> ws_;
  bool dropped_ = false;
};

// Other 3xx answers, such as 304, are not followed and fail the upgrade with their status.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A missing header and an empty one both give an empty string.
std::string headerOf(const websocket::response_type& res, http::field f) {
  auto it = res.find(f);
  return it == res.end() ? std::string() : std::string(it->value());
}

// True for an empty string too, so an absent header counts as blank.
bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// The address as the HTTP request sees it: ws and wss are carried as http
// and https.
std::string asHttp(const ParsedURL& u) {
  auto colon = u.text.find(':');
  std::string rest = colon == std::string::npos ? std::string() : u.text.substr(colon);
  if (u.scheme == "ws" || u.scheme == "http") return "http" + rest;
  return "https" + rest;
}

// The outcome of an exchange that did not fail: one of the two fields is set, and Dial looks at
// core first.
struct Upgrade {
  std::shared_ptr<detail::WsCore> core;  // set when the upgrade succeeded
  std::string location;                  // set for a redirect
};

template <class S>
asio::awaitable<Result<Upgrade>> upgradeOn(Context ctx, S&& stream, const ParsedURL& url) {
  auto ex = co_await asio::this_coro::executor;
  // Shared because the cancel callback holds a reference of its own beside this coroutine's.
  auto core = std::make_shared<WsCoreT<S>>(std::move(stream));
  auto& ws = core->ws();
  // Only the upgrade's own headers go out: nothing of ours, no User-Agent.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.erase(http::field::user_agent);
  }));
  // Each message then leaves as a single frame, whatever its size.
  ws.auto_fragment(false);
  // A client masks what it sends in a buffer of this size; the default (4 KiB)
  // would cut a 256 KiB data frame into 64 system calls.
  ws.write_buffer_bytes(kWriteBuffer);

  websocket::response_type res;
  error_code ec;
  {
    OnCancel stop(ctx, ex, [core] { core->drop(); });
    std::tie(ec) = co_await ws.async_handshake(res, url.hostHeader, url.requestTarget, kTuple);
  }
  // For answers that break the rules. The error carries no NetError, which is how Dial tells a
  // refusal from a failed request.
  auto refuse = [&](std::string why) -> Result<Upgrade> {
    core->drop();
    return Error::New(std::move(why));
  };
  // Comes before the tests of ec, because a cancelled handshake also sets ec. A handshake that
  // succeeded just as the Context ended is given up too.
  if (ctx.done()) {
    core->drop();
    co_return ctx.err();
  }
  // The server answered with a status other than 101. A 302 with a Location is handed to Dial; a
  // 302 without one is refused with "but got 302".
  if (ec == websocket::error::upgrade_declined) {
    std::string location = headerOf(res, http::field::location);
    if (isRedirect(res.result_int()) && !location.empty()) {
      core->drop();
      co_return Upgrade{nullptr, location};
    }
    co_return refuse("expected handshake response status code 101 but got " + std::to_string(res.result_int()));
  }
  if (ec == websocket::error::no_connection || ec == websocket::error::no_connection_upgrade)
    co_return refuse("WebSocket protocol violation: Connection header " + quoted(headerOf(res, http::field::connection)) +
                     " does not contain Upgrade");
  if (ec == websocket::error::no_upgrade || ec == websocket::error::no_upgrade_websocket)
    co_return refuse("WebSocket protocol violation: Upgrade header " + quoted(headerOf(res, http::field::upgrade)) +
                     " does not contain websocket");
  if (ec == websocket::error::no_sec_accept || ec == websocket::error::bad_sec_accept)
    co_return refuse("WebSocket protocol violation: invalid Sec-WebSocket-Accept " +
                     quoted(headerOf(res, http::field::sec_websocket_accept)));
  if (ec == websocket::error::bad_http_version) co_return refuse("WebSocket protocol violation: answer is not HTTP/1.1");
  // What remains are failures of the connection. end_of_stream means the server closed before it
  // answered, partial_message that it closed in the middle of the answer.
  if (ec) {
    core->drop();
    if (ec == http::error::end_of_stream) co_return ErrEOF;
    if (ec == http::error::partial_message) co_return Error::Typed(NetError{false}, "unexpected EOF");
    co_return netError("read", ec);
  }
  // We offered neither, so an answer that names one is not for us.
  if (auto ext = headerOf(res, http::field::sec_websocket_extensions); !blank(ext))
    co_return refuse("WebSocket protocol violation: unexpected Sec-WebSocket-Extensions from server: " + quoted(ext));
  if (auto proto = headerOf(res, http::field::sec_websocket_protocol); !blank(proto))
    co_return refuse("WebSocket protocol violation: unexpected Sec-WebSocket-Protocol from server: " + quoted(proto));
  co_return Upgrade{core, {}};
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<detail::WsCore> core) : core_(std::move(core)) {}

// Other holders of the core may outlive this object, so the connection is closed here and not left
// to the last reference.
WebSocket::~WebSocket() {
  if (core_) core_->drop();
}

asio::any_io_executor WebSocket::executor() const { return core_->executor(); }

void WebSocket::drop() { core_->drop(); }

asio::awaitable<Result<Message>> WebSocket::read(Context ctx, std::size_t limit) {
  // The coroutine holds its own reference, so the WebSocket may be destroyed while the read is
  // suspended: the destructor drops the connection and the read ends on a core that still exists.
  auto core = core_;
  // A Context that has already ended costs the connection, even though nothing was read yet.
  if (ctx.done()) {
    core->drop();
    co_return ctx.err();
  }
  // An optional, so that the watch can end before the function does.
  std::optional<OnCancel> stop(std::in_place, ctx, core->executor(), [core] { core->drop(); });
  auto res = co_await core->readMessage(limit);
  stop.reset();
  // Replaces the read's result, even a complete message, with the Context's error.
  if (ctx.done()) {
    core->drop();
    co_return ctx.err();
  }
  co_return res;
}

asio::awaitable<Error> WebSocket::write(Context ctx, MessageType type, std::string_view data) {
  auto core = core_;
  if (ctx.done()) {
    core->drop();
    co_return ctx.err();
  }
  std::optional<OnCancel> stop(std::in_place, ctx, core->executor(), [core] { core->drop(); });
  // Refers to the caller's bytes without copying them, so `data` must stay valid until the write
  // completes.
  const asio::const_buffer buf(data.data(), data.size());
  auto err = co_await core->write(type, std::span(&buf, 1));
  stop.reset();
  if (ctx.done()) {
    core->drop();
    co_return ctx.err();
  }
  co_return err;
}

asio::awaitable<Error> WebSocket::close(Context ctx, int code, std::string_view reason) {
  auto core = core_;
  // Ends after five seconds or with ctx, whichever comes first.
  Context bounded = ctx.withTimeout(kCloseWait);
  Error err;
  // With no time left the close frame is skipped and the connection is just dropped.
  if (!bounded.done()) {
    OnCancel stop(bounded, core->executor(), [core] { core->drop(); });
    err = co_await core->closeHandshake(code, std::string(reason));
  }
  core->drop();
  // ctx is tested before bounded, which ends along with it; otherwise a cancelled close would be
  // reported as a timeout.
  if (ctx.done()) co_return ctx.err();
  if (bounded.done()) co_return Error::Typed(NetError{true}, "websocket: the peer did not answer the close frame in time");
  // The peer's answer to our close is how a close is meant to end.
  if (err.find<CloseStatus>()) co_return Error();
  co_return err;
}

asio::awaitable<Result<WebSocketPtr>> Dial(Context ctx, std::string address) {
  auto fail = [](const Error& cause) { return cause.wrap("failed to WebSocket dial"); };
  auto parsed = parseURL(address, {"ws", "wss", "http", "https"}, {"wss", "https"});
  if (!parsed) co_return fail(parsed.error());
  ParsedURL url = std::move(*parsed);
  // Reads url by reference, so the message names the address of the current hop, with its password
  // masked.
  auto requestFailed = [&](const Error& cause) {
    std::string shown = redactedURL(asHttp(url));
    return fail(Error::TypedWrap(RequestError{"Get", shown}, "Get " + quoted(shown) + ": " + cause.text(), cause));
  };

  for (int sent = 1;; ++sent) {
    // Each hop gets a connection of its own, since a redirect may lead to another host or change
    // between TCP and TLS.
    auto dialed = co_await dial(ctx, url.target);
    if (!dialed) co_return requestFailed(dialed.error());
    // A placeholder; one of the two branches below replaces it.
    Result<Upgrade> up = Error::New("no answer");
    if (auto* plain = std::get_if<tcp::socket>(&*dialed)) up = co_await upgradeOn(ctx, std::move(*plain), url);
    else up = co_await upgradeOn(ctx, std::move(std::get<TlsStream>(*dialed)), url);
    if (!up) {
      // Failures of the exchange itself are failed requests; refusals of
      // the answer are plain errors.
      const Error& e = up.error();
      if (e.find<NetError>() || e.is(ErrEOF) || ctx.done()) co_return requestFailed(ctx.done() ? ctx.err() : e);
      co_return fail(e);
    }
    if (up->core) co_return std::make_shared<WebSocket>(std::move(up->core));
    if (sent >= kMaxRequests) co_return requestFailed(Error::New("stopped after 10 redirects"));
    auto next = resolveReference(url.text, up->location);
    if (!next) co_return requestFailed(next.error());
    auto nextURL = parseURL(*next, {"ws", "wss", "http", "https"}, {"wss", "https"});
    if (!nextURL) co_return requestFailed(nextURL.error());
    // Checked before url is replaced, so the rule compares neighbouring hops and the error names
    // the address that sent the redirect.
    if (auto refused = refuseRedirect(url, *nextURL)) co_return requestFailed(refused);
    url = std::move(*nextURL);
  }
}

}  // namespace pellowbank::transport
