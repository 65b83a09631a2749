// What every part of transport shares: where a connection goes, the
// connection itself, and the host-name helpers. Kept apart from the dialer so
// that TLS, the proxy rules and URL parsing need not include it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace pellowbank::transport {

using tcp = boost::asio::ip::tcp;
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
// The address `host` spells out (no brackets), or none for a name.
std::optional<boost::asio::ip::address> parseIP(std::string_view host);

}  // namespace pellowbank::transport
