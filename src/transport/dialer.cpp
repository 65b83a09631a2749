#include "transport/dialer.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/ascii.hpp"
#include "crypto/crypto.hpp"
#include "transport/roots.hpp"
#include "transport/url.hpp"

namespace pellowbank::transport {

namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using boost::system::error_code;

const Error ErrNetClosing = Error::Typed(NetError{false}, "use of closed network connection");

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using ascii::lower;

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string systemText(const error_code& ec) {
  if (ec == asio::error::host_not_found) return "no such host";
  if (ec == asio::error::timed_out) return "i/o timeout";
  return ascii::lowerFirstWord(ec.message());
}

// The error of an operation that stopped because its context ended: the
// context's error stays in the chain, the text reads as the dial's.
Error contextEnded(const Context& ctx, const std::string& prefix) {
  Error why = ctx.err();
  if (why.find<NetError>() && why.find<NetError>()->timeout)
    return Error::TypedWrap(NetError{true}, prefix + ": i/o timeout", why);
  return Error::TypedWrap(NetError{false}, prefix + ": operation was canceled", why);
}

std::optional<asio::ip::address> parseIP(std::string_view host) {
  error_code ec;
  auto a = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return a;
}

bool loopbackIP(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

std::string envAny(const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

// ---- NO_PROXY ----

struct CidrMatch {
  asio::ip::address net;
  unsigned bits;
  bool match(const asio::ip::address& ip) const {
    if (ip.is_v4() != net.is_v4()) return false;
    std::vector<unsigned char> a, b;
    if (ip.is_v4()) {
      auto x = ip.to_v4().to_bytes(), y = net.to_v4().to_bytes();
      a.assign(x.begin(), x.end());
      b.assign(y.begin(), y.end());
    } else {
      auto x = ip.to_v6().to_bytes(), y = net.to_v6().to_bytes();
      a.assign(x.begin(), x.end());
      b.assign(y.begin(), y.end());
    }
    unsigned left = bits;
    for (std::size_t i = 0; i < a.size() && left > 0; ++i) {
      unsigned take = std::min(left, 8u);
      unsigned mask = (0xFFu << (8 - take)) & 0xFFu;
      if ((a[i] & mask) != (b[i] & mask)) return false;
      left -= take;
    }
    return true;
  }
};

struct IPMatch {
  asio::ip::address ip;
  std::string port;
};

struct DomainMatch {
  std::string suffix;  // begins with "."
  std::string port;
  bool matchHost;  // the bare name matches too
};

struct NoProxy {
  bool all = false;
  std::vector<CidrMatch> cidrs;
  std::vector<IPMatch> ips;
  std::vector<DomainMatch> domains;

  explicit NoProxy(std::string_view list) {
    std::size_t pos = 0;
    while (pos <= list.size()) {
      auto comma = list.find(',', pos);
      if (comma == std::string_view::npos) comma = list.size();
      add(lower(trim(list.substr(pos, comma - pos))));
      pos = comma + 1;
    }
  }

  void add(std::string p) {
    if (p.empty()) return;
    if (p == "*") {
      all = true;
      return;
    }
    if (auto slash = p.find('/'); slash != std::string::npos) {
      auto ip = parseIP(p.substr(0, slash));
      std::string bitsText = p.substr(slash + 1);
      if (ip && !bitsText.empty() && bitsText.size() <= 3 &&
          std::all_of(bitsText.begin(), bitsText.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        unsigned bits = static_cast<unsigned>(std::stoul(bitsText));
        if (bits <= (ip->is_v4() ? 32u : 128u)) {
          cidrs.push_back({*ip, bits});
          return;
        }
      }
    }
    std::string host = p, port;
    // host:port, [v6]:port; a bare IPv6 literal has more than one colon.
    if (!p.empty() && p.front() == '[') {
      auto close = p.find(']');
      if (close == std::string::npos) return;
      host = p.substr(1, close - 1);
      if (close + 1 < p.size() && p[close + 1] == ':') port = p.substr(close + 2);
    } else if (std::count(p.begin(), p.end(), ':') == 1) {
      auto colon = p.find(':');
      host = p.substr(0, colon);
      port = p.substr(colon + 1);
      if (host.empty()) return;  // a port alone names nothing
    }
    if (auto ip = parseIP(host)) {
      ips.push_back({*ip, port});
      return;
    }
    if (host.empty()) return;
    if (host.rfind("*.", 0) == 0) host.erase(0, 1);
    bool matchHost = false;
    if (host.front() != '.') {
      matchHost = true;
      host.insert(host.begin(), '.');
    }
    domains.push_back({host, port, matchHost});
  }

  bool bypass(const std::string& host, const std::string& port) const {
    if (all) return true;
    if (auto ip = parseIP(host)) {
      for (const auto& c : cidrs)
        if (c.match(*ip)) return true;
      for (const auto& m : ips)
        if (m.ip == *ip && (m.port.empty() || m.port == port)) return true;
    }
    for (const auto& d : domains) {
      bool suffix = host.size() >= d.suffix.size() &&
                    host.compare(host.size() - d.suffix.size(), d.suffix.size(), d.suffix) == 0;
      if (suffix || (d.matchHost && host == d.suffix.substr(1)))
        if (d.port.empty() || d.port == port) return true;
    }
    return false;
  }
};

Result<Proxy> parseProxy(const std::string& value) {
  std::optional<boost::urls::url> u;
  std::string error;
  if (auto v = boost::urls::parse_uri(value)) u.emplace(*v);
  else error = v.error().message();
  std::string scheme = u ? lower(u->scheme()) : std::string();
  if (!u || (scheme != "http" && scheme != "https" && scheme != "socks5")) {
    // "proxy:3128" and the like: a host without a scheme.
    std::string withScheme = "http://" + value;
    if (auto again = boost::urls::parse_uri(withScheme)) {
      u.emplace(*again);
      scheme = "http";
    }
  }
  if (!u) return Error::New("invalid proxy address " + quoted(value) + ": " + error);
  if (scheme != "http") return Error::New("proxyconnect tcp: unsupported proxy scheme " + quoted(scheme));
  Proxy p;
  p.host = u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->host_address()) : lower(u->host());
  if (p.host.empty()) return Error::New("invalid proxy address " + quoted(value) + ": no host");
  p.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : "80";
  if (u->has_userinfo()) {
    p.hasUser = true;
    p.user = u->user();
    p.password = u->password();
  }
  return p;
}

}  // namespace

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

bool isLoopbackHost(std::string_view host) {
  if (lower(host) == "localhost") return true;
  auto ip = parseIP(host);
  return ip && loopbackIP(*ip);
}

ProxyEnv ProxyEnv::fromEnvironment() {
  return {envAny("HTTP_PROXY", "http_proxy"), envAny("HTTPS_PROXY", "https_proxy"), envAny("NO_PROXY", "no_proxy")};
}

Result<std::optional<Proxy>> proxyFor(const ProxyEnv& env, const Target& target) {
  const std::string& value = target.tls ? env.httpsProxy : env.httpProxy;
  if (value.empty()) return std::optional<Proxy>();
  std::string host = lower(target.host);
  if (isLoopbackHost(host)) return std::optional<Proxy>();
  if (NoProxy(env.noProxy).bypass(host, target.port)) return std::optional<Proxy>();
  auto p = parseProxy(value);
  if (!p) return p.error();
  return std::optional<Proxy>(std::move(*p));
}

Error netError(std::string_view op, const error_code& ec) {
  std::string msg = systemText(ec);
  Error cause = ec.category() == boost::system::system_category() ? Error::Typed(SysError{ec.value()}, msg)
                                                                   : Error::New(msg);
  std::string text(op);
  text += ": ";
  text += msg;
  return Error::TypedWrap(NetError{ec == asio::error::timed_out}, std::move(text), cause);
}

asio::awaitable<Result<tcp::socket>> dialTCP(Context ctx, std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  if (ctx.done()) co_return contextEnded(ctx, "dial tcp " + joinHostPort(host, port));

  // The system resolver cannot be interrupted; on cancellation we stop
  // waiting for it and let it finish on its own.
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), wake(ex) {}
    tcp::resolver resolver;
    asio::steady_timer wake;
    bool done = false;
    error_code ec;
    tcp::resolver::results_type results;
  };
  auto lookup = std::make_shared<Lookup>(ex);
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
    if (!lookup->done) co_await lookup->wake.async_wait(kTuple);
  }
  if (!lookup->done || ctx.done()) co_return contextEnded(ctx, "dial tcp: lookup " + host);
  if (lookup->ec)
    co_return Error::TypedWrap(NetError{false}, "dial tcp: lookup " + host + ": " + systemText(lookup->ec),
                               Error::New(systemText(lookup->ec)));
  if (lookup->results.empty()) co_return Error::Typed(NetError{false}, "dial tcp: lookup " + host + ": no such host");

  Error first;
  for (const auto& entry : lookup->results) {
    auto ep = entry.endpoint();
    std::string prefix = "dial tcp " + joinHostPort(ep.address().to_string(), port);
    tcp::socket sock(ex);
    error_code ec;
    sock.open(ep.protocol(), ec);
    if (!ec) {
      OnCancel stop(ctx, ex, [&sock] {
        error_code ignored;
        sock.close(ignored);
      });
      std::tie(ec) = co_await sock.async_connect(ep, kTuple);
    }
    if (ctx.done()) co_return contextEnded(ctx, prefix);
    if (!ec) {
      sock.set_option(tcp::no_delay(true), ec);
      co_return std::move(sock);
    }
    if (!first) first = netError("connect", ec).wrap(prefix);
  }
  co_return first;
}

namespace {

ssl::context& sslContext() {
  static ssl::context* ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    detail::useSystemTrust(c->native_handle());
    c->set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    return c;
  }();
  return *ctx;
}

asio::awaitable<Result<tcp::socket>> connectThrough(Context ctx, const Proxy& proxy, const Target& target) {
  auto ex = co_await asio::this_coro::executor;
  auto dialed = co_await dialTCP(ctx, proxy.host, proxy.port);
  if (!dialed) co_return dialed.error().wrap("proxyconnect tcp");
  tcp::socket sock = std::move(*dialed);

  std::string authority = joinHostPort(target.host, target.port);
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  if (proxy.hasUser) {
    std::string cred = proxy.user + ":" + proxy.password;
    req.set(http::field::proxy_authorization, "Basic " + crypto::base64(crypto::asBytes(cred)));
  }
  OnCancel stop(ctx, ex, [&sock] {
    error_code ignored;
    sock.close(ignored);
  });
  auto [wec, wn] = co_await http::async_write(sock, req, kTuple);
  if (ctx.done()) co_return contextEnded(ctx, "proxyconnect tcp");
  if (wec) co_return netError("write", wec).wrap("proxyconnect tcp");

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

asio::awaitable<Result<TlsStream>> tlsHandshake(Context ctx, tcp::socket sock, const std::string& host) {
  auto ex = co_await asio::this_coro::executor;
  TlsStream tls(std::move(sock), sslContext());
  SSL* ssl = tls.native_handle();
  bool ip = parseIP(host).has_value();
  if (!ip) SSL_set_tlsext_host_name(ssl, host.c_str());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
               : X509_VERIFY_PARAM_set1_host(param, host.data(), host.size());
  if (set != 1) co_return Error::New("tls: cannot check the server's name " + quoted(host));
  tls.set_verify_mode(ssl::verify_peer);

  error_code ec;
  {
    OnCancel stop(ctx, ex, [&tls] {
      error_code ignored;
      tls.next_layer().close(ignored);
    });
    std::tie(ec) = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
  }
  if (ctx.done()) co_return contextEnded(ctx, "tls: handshake");
  if (ec) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
      co_return Error::New(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify));
    co_return netError("tls: handshake", ec);
  }
  co_return std::move(tls);
}

}  // namespace

asio::awaitable<Result<Stream>> dial(Context ctx, Target target) {
  auto proxy = proxyFor(ProxyEnv::fromEnvironment(), target);
  if (!proxy) co_return proxy.error();
  // (No co_await inside a conditional expression: g++ 12 mishandles it.)
  Result<tcp::socket> sock = Error::New("not dialed");
  if (*proxy) sock = co_await connectThrough(ctx, **proxy, target);
  else sock = co_await dialTCP(ctx, target.host, target.port);
  if (!sock) co_return sock.error();
  if (!target.tls) co_return Stream(std::in_place_index<0>, std::move(*sock));
  auto tls = co_await tlsHandshake(ctx, std::move(*sock), target.host);
  if (!tls) co_return tls.error();
  co_return Stream(std::in_place_index<1>, std::move(*tls));
}

tcp::socket& lowestLayer(Stream& s) {
  if (auto* p = std::get_if<tcp::socket>(&s)) return *p;
  return std::get<TlsStream>(s).next_layer();
}

void closeStream(Stream& s) {
  error_code ignored;
  lowestLayer(s).close(ignored);
}

#ifndef _WIN32
Error trustRootForTesting(std::string_view pem) {
  error_code ec;
  sslContext().add_certificate_authority(asio::buffer(pem.data(), pem.size()), ec);
  if (ec) return Error::New("add test root: " + ec.message());
  return {};
}
#endif

}  // namespace pellowbank::transport
