/*
 * Splits addresses into what the dialer and the HTTP request need, and holds the rules for
 * redirects. parseURL fills in default ports and settles whether TLS is used, so later code
 * compares and connects without looking at the text again. A redirect passes through
 * resolveReference, then parseURL, then refuseRedirect.
 */
#include "transport/detail/url.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/ascii.hpp"

namespace pellowbank::transport {

namespace {

using ascii::lower;

// An exact comparison, so callers pass the scheme already in lower case.
bool oneOf(const std::string& s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string defaultPort(const std::string& scheme) {
  return scheme == "https" || scheme == "wss" ? "443" : "80";
}

}  // namespace

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Result<ParsedURL> parseURL(std::string_view text, std::initializer_list<std::string_view> schemes,
                           std::initializer_list<std::string_view> tlsSchemes) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return Error::New("parse " + quoted(text) + ": " + u.error().message());
  ParsedURL p;
  p.text = std::string(text);
  p.scheme = lower(u->scheme());
  if (!oneOf(p.scheme, schemes)) return Error::New("unsupported protocol scheme " + quoted(p.scheme));
  p.target.tls = oneOf(p.scheme, tlsSchemes);
  p.target.host = u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->host_address()) : u->host();
  if (p.target.host.empty()) return Error::New("no host in request address " + quoted(text));
  p.target.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : defaultPort(p.scheme);
  p.hostHeader = std::string(u->encoded_host_and_port());
  if (u->has_port() && u->port().empty()) p.hostHeader.pop_back();  // "host:" names no port
  p.requestTarget = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) {
    p.requestTarget += '?';
    p.requestTarget += u->encoded_query();
  }
  return p;
}

Result<std::string> resolveReference(std::string_view base, std::string_view ref) {
  auto b = boost::urls::parse_uri(base);
  if (!b) return Error::New("parse " + quoted(base) + ": " + b.error().message());
  auto r = boost::urls::parse_uri_reference(ref);
  if (!r) return Error::New("failed to parse Location header " + quoted(ref) + ": " + r.error().message());
  boost::urls::url dest;
  auto done = boost::urls::resolve(*b, *r, dest);
  if (!done) return Error::New("failed to parse Location header " + quoted(ref) + ": " + done.error().message());
  dest.remove_fragment();
  return std::string(dest.buffer());
}

std::string redactedURL(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u || !u->has_password()) return std::string(text);
  // Edited in a copy, since the parsed view refers to the caller's text. The user name stays
  // readable.
  boost::urls::url copy(*u);
  copy.set_password("***");
  return std::string(copy.buffer());
}

bool sameHost(const ParsedURL& a, const ParsedURL& b) {
  return lower(a.target.host) == lower(b.target.host) && a.target.port == b.target.port;
}

Error refuseRedirect(const ParsedURL& from, const ParsedURL& to) {
  if (from.target.tls && !to.target.tls && !isLoopbackHost(to.target.host))
    return Error::New("refusing a redirect from " + from.scheme + " to plain " + to.scheme);
  return {};
}

}  // namespace pellowbank::transport
