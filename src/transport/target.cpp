/*
 * Turns host text into addresses, joins it with a port, and decides whether it means this
 * computer.
 */
#include "transport/target.hpp"

#include "base/ascii.hpp"

namespace pellowbank::transport {

namespace asio = boost::asio;

namespace {

bool loopbackIP(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

}  // namespace

std::optional<asio::ip::address> parseIP(std::string_view host) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return a;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // A colon marks an IPv6 literal: "::1" and "443" give "[::1]:443". A host already in brackets
  // would get a second pair.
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
  if (ascii::lower(host) == "localhost") return true;
  auto ip = parseIP(host);
  return ip && loopbackIP(*ip);
}

}  // namespace pellowbank::transport
