/*
 * Serves one accepted control connection, from an optional TLS handshake to its close.
 * serveControl notes whether the peer is on loopback, does the handshake if a TLS context is set,
 * and hands the stream to serveHttp, which answers requests on it one after another. A WebSocket
 * upgrade of /connect leaves that loop for good and takes the stream along. A closer in the shared
 * ConnectionTracker lets the server's shutdown cut the stream off; it refers to the stream by
 * address, so a tracked stream must be untracked before it is moved.
 */
#include "devserver/detail/control.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/await.hpp"
#include "base/scope_exit.hpp"
#include "devserver/detail/linger.hpp"
#include "devserver/detail/log_fields.hpp"

namespace pellowbank::devserver::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
// Without a '?', find gives npos and substr keeps the whole target. The result points into the
// request and must not outlive it.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

template <class Stream>
asio::awaitable<void> serveHttp(std::shared_ptr<ControlParts> parts, Stream stream, bool loopbackPeer) {
  auto closer = parts->connections.track([&stream] {
    boost::system::error_code ec;
    beast::get_lowest_layer(stream).socket().close(ec);
  });
  bool tracked = true;
  // Covers each way out, exceptions included; `tracked` is false once the upgrade path has
  // untracked by itself.
  ScopeExit untrack([&] {
    if (tracked) parts->connections.untrack(closer);
  });
  // Kept across requests: bytes of a pipelined next request that came with this one wait here for
  // the next parser.
  beast::flat_buffer buf;
  for (bool first = true;; first = false) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(parts->opt.maxHeaderBytes));
    parser.body_limit(parts->opt.maxApiBodyBytes);
    // The deadline covers the whole read, body included; after the first request it also covers
    // the idle wait before the next one.
    beast::get_lowest_layer(stream).expires_after(first ? parts->opt.headerTimeout : parts->opt.idleTimeout);
    auto [ec, n] = co_await http::async_read(stream, buf, parser, kTuple);
    if (ec) {
      unsigned status = 0;
      std::string message;
      // Only requests that break HTTP or a limit get an answer. A peer that closed, stopped
      // halfway or ran into the deadline leaves status at 0, and the connection just ends.
      if (ec == http::error::header_limit) status = 431, message = "the request's header is too large";
      else if (ec == http::error::body_limit) status = 413, message = "the request's body is too large";
      else if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message)
        status = 400, message = "malformed request: " + ec.message();
      if (status) {
        auto a = errorAnswer(status, "bad_request", message);
        // The request was not read to its end, so its version is not relied on: 11 means HTTP/1.1.
        http::response<http::string_body> res{static_cast<http::status>(status), 11};
        res.set(http::field::content_type, a.contentType);
        res.body() = a.body;
        res.keep_alive(false);
        parts->log.print("api" + kv("status", status) + kv("error", message));
        co_await writeAnswer(stream, res);
        co_await lingerClose(beast::get_lowest_layer(stream).socket());
        co_return;
      }
      break;
    }
    auto start = Clock::now();
    Request req = parser.release();
    auto path = pathOf(req.target());
    if (path == "/connect") {
      if (websocket::is_upgrade(req)) {
        parts->connections.untrack(closer);
        tracked = false;
        // This pointer shares ownership with `parts` but points at the endpoint part, so the
        // tunnel keeps the whole Core alive.
        co_await serveConnect(std::shared_ptr<EndpointParts>(parts, &parts->endpoint), std::move(stream), std::move(req));
        co_return;
      }
      auto a = errorAnswer(426, "bad_request", "/connect expects a WebSocket upgrade");
      http::response<http::string_body> res{http::status::upgrade_required, req.version()};
      res.set(http::field::content_type, a.contentType);
      res.body() = a.body;
      res.keep_alive(false);
      co_await writeAnswer(stream, res);
      co_await lingerClose(beast::get_lowest_layer(stream).socket());
      co_return;
    }
    // The slash counts: a bare "/admin" goes to handleApi.
    bool admin = path.substr(0, 7) == "/admin/";
    Answer a = admin ? handleAdmin(parts->api, req, loopbackPeer) : handleApi(parts->api, req);
    parts->log.print(std::string(admin ? "admin" : "api") + kv("method", req.method_string()) + kv("path", path) +
                    kv("status", a.status) + (a.device.empty() ? std::string() : kv("device", a.device)) +
                    kv("ms", msSince(start)));
    http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
    if (!a.contentType.empty()) res.set(http::field::content_type, a.contentType);
    res.body() = std::move(a.body);
    res.keep_alive(req.keep_alive());
    co_await writeAnswer(stream, res);
    if (!req.keep_alive()) break;
  }
  boost::system::error_code ec;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

asio::awaitable<void> serveControl(std::shared_ptr<ControlParts> parts, tcp::socket socket) {
  boost::system::error_code ec;
  // Asked before the socket is moved away. If the peer's address can't be read, it counts as not
  // loopback.
  auto peer = socket.remote_endpoint(ec);
  bool loopback = !ec && peer.address().is_loopback();
  beast::tcp_stream plain(std::move(socket));
  if (!parts->tls) {
    co_await serveHttp(parts, std::move(plain), loopback);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> tls(std::move(plain), *parts->tls);
  beast::get_lowest_layer(tls).expires_after(parts->opt.headerTimeout);
  auto closer = parts->connections.track([&tls] {
    boost::system::error_code e;
    beast::get_lowest_layer(tls).socket().close(e);
  });
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple);
  // serveHttp tracks the moved stream anew. If closeAll already ran, the id is gone and this
  // erases nothing.
  parts->connections.untrack(closer);
  if (hec) co_return;
  co_await serveHttp(parts, std::move(tls), loopback);
}

}  // namespace pellowbank::devserver::detail
