/*
 * Opens the connection that a request or WebSocket runs over. dial asks proxyFor for the route,
 * gets a TCP socket either straight from dialTCP or through a CONNECT tunnel, and adds TLS last
 * when the target wants it. Each step that waits registers an OnCancel that closes or cancels what
 * it is waiting on, then tests the context before the operation's own error code, so a cancelled
 * step reports the context's end and not the aborted I/O it caused. Failures carry a NetError
 * whose flag tells a timeout from the rest.
 */
#include "transport/dialer.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/ascii.hpp"
#include "base/await.hpp"
#include "crypto/crypto.hpp"
#include "transport/proxy.hpp"
#include "transport/tls.hpp"
#include "transport/detail/url.hpp"

namespace pellowbank::transport {

namespace asio = boost::asio;

namespace http = boost::beast::http;
using boost::system::error_code;

const Error ErrNetClosing = Error::Typed(NetError{false}, "use of closed network connection");

namespace {

std::string systemText(const error_code& ec) {
  // These two texts are fixed, so they don't vary with the platform's wording; other messages only
  // get their first word lowered, since they follow a prefix.
  if (ec == asio::error::host_not_found) return "no such host";
  if (ec == asio::error::timed_out) return "i/o timeout";
  return ascii::lowerFirstWord(ec.message());
}

}  // namespace

// The error of an operation that stopped because its context ended: the
// context's error stays in the chain, the text reads as the dial's.
Error contextEnded(const Context& ctx, const std::string& prefix) {
  Error why = ctx.err();
  // A context that ended by its deadline holds a NetError with timeout set; one ended in another
  // way takes the canceled text below.
  if (why.find<NetError>() && why.find<NetError>()->timeout)
    return Error::TypedWrap(NetError{true}, prefix + ": i/o timeout", why);
  return Error::TypedWrap(NetError{false}, prefix + ": operation was canceled", why);
}

Error netError(std::string_view op, const error_code& ec) {
  std::string msg = systemText(ec);
  // Only a system category code is kept as a number in a SysError; codes of other categories, such
  // as the resolver's, have a meaning of their own and leave just their text.
  Error cause = ec.category() == boost::system::system_category() ? Error::Typed(SysError{ec.value()}, msg)
                                                                   : Error::New(msg);
  std::string text(op);
  text += ": ";
  text += msg;
  return Error::TypedWrap(NetError{ec == asio::error::timed_out}, std::move(text), cause);
}

asio::awaitable<Result<tcp::socket>> dialTCP(Context ctx, std::string host, std::string port) {
  if (ctx.done()) co_return contextEnded(ctx, "dial tcp " + joinHostPort(host, port));
  // A failed lookup is returned as it is, since its text already names the host.
  auto addresses = co_await lookupHost(ctx, std::move(host), std::move(port));
  if (!addresses) co_return addresses.error();
  co_return co_await connectFirst(ctx, *addresses);
}

asio::awaitable<Result<std::vector<tcp::endpoint>>> lookupHost(Context ctx, std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  if (ctx.done()) co_return contextEnded(ctx, "dial tcp: lookup " + host);

  // The system resolver cannot be interrupted; on cancellation we stop
  // waiting for it and let it finish on its own.
  struct Lookup {
    // Held by shared_ptr in the resolver's handler too, so it outlives this coroutine when a
    // cancelled lookup finishes late.
    explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), wake(ex) {}
    tcp::resolver resolver;
    asio::steady_timer wake;
    bool done = false;
    error_code ec;
    tcp::resolver::results_type results;
  };
  auto lookup = std::make_shared<Lookup>(ex);
  // The timer serves as a signal, not a clock: it never expires by itself, and cancel() from the
  // resolver's handler or from OnCancel wakes the wait below.
  lookup->wake.expires_at(asio::steady_timer::time_point::max());
  lookup->resolver.async_resolve(host, port, tcp::resolver::numeric_service,
                                 [lookup](error_code ec, tcp::resolver::results_type r) {
                                   lookup->done = true;
                                   lookup->ec = ec;
                                   lookup->results = std::move(r);
                                   lookup->wake.cancel();
                                 });
  {
    OnCancel stop(ctx, ex, [lookup] {
      lookup->resolver.cancel();
      lookup->wake.cancel();
    });
    // Cancelling a timer that nobody waits on wakes nothing, so a result that is already in must
    // skip the wait.
    if (!lookup->done) co_await lookup->wake.async_wait(kTuple);
  }
  // The context's end wins even when an answer came in at the same moment.
  if (!lookup->done || ctx.done()) co_return contextEnded(ctx, "dial tcp: lookup " + host);
  if (lookup->ec)
    co_return Error::TypedWrap(NetError{false}, "dial tcp: lookup " + host + ": " + systemText(lookup->ec),
                               Error::New(systemText(lookup->ec)));
  // Keeps the promise that a successful lookup has at least one address.
  if (lookup->results.empty()) co_return Error::Typed(NetError{false}, "dial tcp: lookup " + host + ": no such host");
  std::vector<tcp::endpoint> addresses;
  addresses.reserve(lookup->results.size());
  for (const auto& entry : lookup->results) addresses.push_back(entry.endpoint());
  co_return addresses;
}

asio::awaitable<Result<tcp::socket>> connectFirst(Context ctx, std::span<const tcp::endpoint> addresses) {
  auto ex = co_await asio::this_coro::executor;
  // Returned unchanged when the span is empty; otherwise the first address's failure replaces it.
  Error first = Error::Typed(NetError{false}, "dial tcp: no address");
  for (const auto& ep : addresses) {
    auto prefix = [&ep] { return "dial tcp " + joinHostPort(ep.address().to_string(), std::to_string(ep.port())); };
    tcp::socket sock(ex);
    error_code ec;
    sock.open(ep.protocol(), ec);
    if (!ec) {
      // Closing the socket makes the pending connect complete with an error. The guard's block
      // ends before the socket is moved out, so a late cancellation can't touch a moved socket.
      OnCancel stop(ctx, ex, [&sock] {
        error_code ignored;
        sock.close(ignored);
      });
      std::tie(ec) = co_await sock.async_connect(ep, kTuple);
    }
    // Ends the loop too: with the context gone, the remaining addresses are not tried.
    if (ctx.done()) co_return contextEnded(ctx, prefix());
    if (!ec) {
      sock.set_option(tcp::no_delay(true), ec);
      co_return std::move(sock);
    }
    // Compares positions, not values: if three addresses fail, the caller sees the error of the
    // first, the resolver's preferred one.
    if (&ep == &addresses.front()) first = netError("connect", ec).wrap(prefix());
  }
  co_return first;
}

namespace {

asio::awaitable<Result<tcp::socket>> connectThrough(Context ctx, const Proxy& proxy, const Target& target) {
  auto ex = co_await asio::this_coro::executor;
  auto dialed = co_await dialTCP(ctx, proxy.host, proxy.port);
  if (!dialed) co_return dialed.error().wrap("proxyconnect tcp");
  tcp::socket sock = std::move(*dialed);

  // The tunnel is asked for by the target's name, so the proxy resolves it and no local lookup of
  // the target takes place.
  std::string authority = joinHostPort(target.host, target.port);
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  if (proxy.hasUser) {
    std::string cred = proxy.user + ":" + proxy.password;
    req.set(http::field::proxy_authorization, "Basic " + crypto::base64(crypto::asBytes(cred)));
  }
  // Covers both the write and the read of the answer, so a proxy that accepts and then stays
  // silent is still bounded by the context.
  OnCancel stop(ctx, ex, [&sock] {
    error_code ignored;
    sock.close(ignored);
  });
  auto [wec, wn] = co_await http::async_write(sock, req, kTuple);
  if (ctx.done()) co_return contextEnded(ctx, "proxyconnect tcp");
  if (wec) co_return netError("write", wec).wrap("proxyconnect tcp");

  // Outlives the header read because the parser may leave surplus bytes in it; the size check
  // below relies on that.
  boost::beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // an answer to CONNECT has no body
  auto [rec, rn] = co_await http::async_read_header(sock, buf, parser, kTuple);
  if (ctx.done()) co_return contextEnded(ctx, "proxyconnect tcp");
  if (rec) co_return netError("read", rec).wrap("proxyconnect tcp");
  auto& res = parser.get();
  if (res.result_int() != 200)
    co_return Error::New("proxyconnect tcp: proxy answered " + std::to_string(res.result_int()) + " " +
                         std::string(res.reason()));
  // Bytes after the answer would belong to the tunnel; a proxy that sends
  // them before we spoke is not one we can use.
  if (buf.size() != 0) co_return Error::New("proxyconnect tcp: unexpected data after the proxy's answer");
  co_return std::move(sock);
}

}  // namespace

asio::awaitable<Result<Stream>> dial(Context ctx, Target target) {
  auto proxy = proxyFor(ProxyEnv::fromEnvironment(), target);
  if (!proxy) co_return proxy.error();
  // No co_await inside a conditional expression (g++ 12, base/await.hpp).
  Result<tcp::socket> sock = Error::New("not dialed");
  // The outer optional test above was for errors; an empty optional here means a direct
  // connection.
  if (*proxy) sock = co_await connectThrough(ctx, **proxy, target);
  else sock = co_await dialTCP(ctx, target.host, target.port);
  if (!sock) co_return sock.error();
  if (!target.tls) co_return Stream(std::in_place_index<0>, std::move(*sock));
  // The handshake gets the target's host, not the proxy's, as the tunnel ends at the target.
  auto tls = co_await tlsHandshake(ctx, std::move(*sock), target.host);
  if (!tls) co_return tls.error();
  co_return Stream(std::in_place_index<1>, std::move(*tls));
}

tcp::socket& lowestLayer(Stream& s) {
  // The variant holds either a bare socket or a TLS stream around one, so get on the second type
  // can't throw once the first is ruled out.
  if (auto* p = std::get_if<tcp::socket>(&s)) return *p;
  return std::get<TlsStream>(s).next_layer();
}

void closeStream(Stream& s) {
  // The error is dropped because callers close on cancellation and again at the end, and the
  // second close has nothing to report.
  error_code ignored;
  lowestLayer(s).close(ignored);
}

}  // namespace pellowbank::transport
