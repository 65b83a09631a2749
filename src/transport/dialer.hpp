// The dialer under the HTTP client and the WebSocket: name resolution and TCP
// connect bounded by a Context, proxies from the environment (reached with
// CONNECT), and TLS verified against the system roots with SNI and host-name
// checks. Public for dialTCP and joinHostPort, which the tunnel's local
// connections use too; the rest serves the HTTP client and the WebSocket.
//
// Threading: every coroutine here runs on the network executor; a Context may
// end from any thread (its end is posted to the executor).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>

#include "base/context.hpp"
#include "base/context_asio.hpp"
#include "base/result.hpp"

namespace pellowbank::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = boost::beast::ssl_stream<tcp::socket>;
// A connection to the target: plain TCP, or TLS over TCP.
using Stream = std::variant<tcp::socket, TlsStream>;

// Where a request goes. `host` has no brackets (an IPv6 literal is bare);
// `port` is decimal.
struct Target {
  bool tls = false;
  std::string host;
  std::string port;
};
// "host:port", with brackets around an IPv6 literal.
std::string joinHostPort(std::string_view host, std::string_view port);
bool isLoopbackHost(std::string_view host);

// The proxy settings of the environment, read once per dial.
struct ProxyEnv {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
  static ProxyEnv fromEnvironment();
};

struct Proxy {
  std::string host;  // no brackets
  std::string port;
  std::string user, password;  // from the proxy address; empty when none
  bool hasUser = false;
};

// The proxy for a target, none for a direct connection, or an error for a
// proxy address that cannot be used. https targets use httpsProxy, http
// targets httpProxy; loopback targets and NO_PROXY matches go direct.
Result<std::optional<Proxy>> proxyFor(const ProxyEnv& env, const Target& target);

// Resolves host and connects to each address in turn until one answers.
asio::awaitable<Result<tcp::socket>> dialTCP(Context ctx, std::string host, std::string port);

// A connection to the target through the environment's proxy if any, with
// TLS when the target asks for it.
asio::awaitable<Result<Stream>> dial(Context ctx, Target target);

// Closes the connection at once (no TLS close_notify, no waiting).
void closeStream(Stream& s);
tcp::socket& lowestLayer(Stream& s);

#ifndef _WIN32
// Adds a trusted root (PEM) to the verifier, next to the system's. For tests
// that run TLS servers with a certificate authority of their own. (Windows
// asks its chain engine: tests there add roots to the ROOT store.)
Error trustRootForTesting(std::string_view pem);
#endif

// Errors in the manner of the network library our texts follow.
// "<op>: <system message>", a NetError (timeout when the system says so)
// around a SysError-like cause.
Error netError(std::string_view op, const boost::system::error_code& ec);
// "use of closed network connection": an operation on a connection that was
// closed on our side.
extern const Error ErrNetClosing;

}  // namespace pellowbank::transport
