/*
 * Decides whether a target is reached through a proxy, and which one. proxyFor picks the variable
 * by the target's TLS flag, rules out loopback hosts and hosts the NO_PROXY list covers, and only
 * then parses the proxy's address. NoProxy sorts the list's entries into address ranges, single
 * addresses and domain suffixes, and bypass tests a host against them. Everything is compared in
 * lower case, which proxyFor ensures for the host and NoProxy for the entries.
 */
#include "transport/proxy.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/ascii.hpp"
#include "transport/detail/url.hpp"

namespace pellowbank::transport {

namespace asio = boost::asio;

namespace {

using ascii::lower;

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string envAny(const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    const char* v = std::getenv(name);
    // A variable set to an empty string counts as unset, so the lower-case name still gets its
    // turn.
    if (v && *v) return v;
  }
  return {};
}

// ---- NO_PROXY ----

struct CidrMatch {
  asio::ip::address net;
  // Leading bits that must agree, at most 32 for IPv4 and 128 for IPv6; add() checks this before
  // storing.
  unsigned bits;
  bool match(const asio::ip::address& ip) const {
    // The byte arrays compared below differ in length between families, so a mixed pair stops
    // here.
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
      // Whole bytes use mask 0xFF and the last may be partial: /20 takes 8, 8 and 4 bits, the last
      // with mask 0xF0. For /0 the loop doesn't run and each address of the family matches.
      unsigned mask = (0xFFu << (8 - take)) & 0xFFu;
      if ((a[i] & mask) != (b[i] & mask)) return false;
      left -= take;
    }
    return true;
  }
};

struct IPMatch {
  asio::ip::address ip;
  // Empty means any port; the same holds for a domain's port.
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
    // The last entry sets pos to size + 1, which ends the loop. An empty list gives one empty
    // entry, which add() ignores.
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
      // The three-digit cap keeps stoul far from overflow, and the digit test keeps it from
      // throwing.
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
      // For "[::1]:8080" the bracket closes at index 4, the colon is at 5 and the port starts at
      // 6.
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
    // "*.example.com" becomes ".example.com", which covers names below the domain but not
    // example.com itself.
    if (host.rfind("*.", 0) == 0) host.erase(0, 1);
    bool matchHost = false;
    if (host.front() != '.') {
      // A plain "example.com" covers the name itself as well as those below it, so the dot is
      // added and the flag records the difference.
      matchHost = true;
      host.insert(host.begin(), '.');
    }
    domains.push_back({host, port, matchHost});
  }

  // Expects host in lower case, as the entries are. Ranges match on any port; single addresses and
  // domains also honour theirs.
  bool bypass(const std::string& host, const std::string& port) const {
    if (all) return true;
    if (auto ip = parseIP(host)) {
      for (const auto& c : cidrs)
        if (c.match(*ip)) return true;
      for (const auto& m : ips)
        if (m.ip == *ip && (m.port.empty() || m.port == port)) return true;
    }
    for (const auto& d : domains) {
      // The leading dot keeps the match on a label boundary: "api.example.com" ends with
      // ".example.com", but "myexample.com" does not.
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
  // "proxy:3128" parses as a URI with the scheme "proxy", so an unknown scheme leads to a second
  // try, just like a failed parse.
  if (!u || (scheme != "http" && scheme != "https" && scheme != "socks5")) {
    // "proxy:3128" and the like: a host without a scheme.
    std::string withScheme = "http://" + value;
    if (auto again = boost::urls::parse_uri(withScheme)) {
      u.emplace(*again);
      scheme = "http";
    }
  }
  if (!u) return Error::New("invalid proxy address " + quoted(value) + ": " + error);
  // https and socks5 are recognised above so that they get this clear error instead of being
  // retried as host names.
  if (scheme != "http") return Error::New("proxyconnect tcp: unsupported proxy scheme " + quoted(scheme));
  Proxy p;
  // An IPv6 host is taken without its brackets, the form the dialer joins with a port.
  p.host = u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->host_address()) : lower(u->host());
  if (p.host.empty()) return Error::New("invalid proxy address " + quoted(value) + ": no host");
  p.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : "80";
  if (u->has_userinfo()) {
    p.hasUser = true;
    // user() and password() undo percent-escapes, so the Basic credentials are built from the
    // plain text.
    p.user = u->user();
    p.password = u->password();
  }
  return p;
}

}  // namespace

ProxyEnv ProxyEnv::fromEnvironment() {
  return {envAny("HTTP_PROXY", "http_proxy"), envAny("HTTPS_PROXY", "https_proxy"), envAny("NO_PROXY", "no_proxy")};
}

Result<std::optional<Proxy>> proxyFor(const ProxyEnv& env, const Target& target) {
  const std::string& value = target.tls ? env.httpsProxy : env.httpProxy;
  // An empty optional is a success that means "connect directly"; errors are kept for a proxy that
  // is needed but can't be used.
  if (value.empty()) return std::optional<Proxy>();
  std::string host = lower(target.host);
  if (isLoopbackHost(host)) return std::optional<Proxy>();
  if (NoProxy(env.noProxy).bypass(host, target.port)) return std::optional<Proxy>();
  // Parsed last, so a malformed proxy address doesn't fail targets that bypass the proxy.
  auto p = parseProxy(value);
  if (!p) return p.error();
  return std::optional<Proxy>(std::move(*p));
}

}  // namespace pellowbank::transport
