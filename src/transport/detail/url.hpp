// Addresses of the HTTP client and the WebSocket: parsing, the request target
// and the forms used in messages. Internal to the transport module.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "transport/target.hpp"

namespace pellowbank::transport {

struct ParsedURL {
  std::string text;           // the absolute address, as parsed
  std::string scheme;         // lower case
  Target target;              // where to connect
  std::string hostHeader;     // host[:port] as written in the address
  std::string requestTarget;  // escaped path (or "/") and "?query"
};

// An absolute address whose scheme (read without regard to case) is one of
// `schemes`; `tlsSchemes` are those that use TLS. Errors name the address.
Result<ParsedURL> parseURL(std::string_view text, std::initializer_list<std::string_view> schemes,
                           std::initializer_list<std::string_view> tlsSchemes);

// `ref` (a Location value) resolved against `base`.
Result<std::string> resolveReference(std::string_view base, std::string_view ref);

// The address with its password, if any, replaced by "***".
std::string redactedURL(std::string_view text);

// True when both addresses name the same host and port.
bool sameHost(const ParsedURL& a, const ParsedURL& b);

// Why a redirect from `from` to `to` is not followed, or no error: a move
// from TLS to plain text is refused unless it stays on this computer.
Error refuseRedirect(const ParsedURL& from, const ParsedURL& to);

// A quoted text for messages: "..." with quotes and backslashes escaped.
std::string quoted(std::string_view s);

}  // namespace pellowbank::transport
