// The one HTTP client of the account client (control API, Google's token
// endpoint). Built on the same dialer as the WebSocket: proxies from the
// environment, TLS verified against the system roots with SNI and host-name
// checks, redirects followed as a browser-grade client does (at most 10), no
// cookie store, no headers of its own beyond Host, Content-Length and what the
// HTTP/1.1 framing needs.
//
// Threading: send() runs on the network executor; many requests may run at
// once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/result.hpp"

namespace pellowbank::transport {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;     // absolute http or https address
  Headers headers;     // sent as given, in order
  std::string body;    // empty: no body
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;  // at most the caller's limit; the rest is not read
};

// A request that failed before an answer arrived: the method, the address and
// the cause. Text: `Get "http://host/path": <cause>` (the method in the form
// "Get", "Post", "Delete"...). The cause keeps its own payloads (NetError,
// cancellation).
struct RequestError {
  std::string method;
  std::string url;
};

constexpr std::chrono::seconds kRequestTimeLimit{30};

// How long one exchange (connect, send, redirects, body) may take. The
// default bounds the whole of it. A large download sets `stall` instead: it
// may take as long as it needs on a slow link while bytes keep coming.
struct TimeLimits {
  std::chrono::milliseconds whole = kRequestTimeLimit;  // zero: no bound
  std::chrono::milliseconds stall{0};                   // the longest wait for the next byte; zero: none
};

// Hears the body as it comes: bytes so far and the length the server
// announced (zero when it did not). Called on the network executor.
using Progress = std::function<void(std::size_t got, std::size_t announced)>;

// Sends one request and reads at most bodyLimit bytes of the answer's body,
// within `limits` and ctx. A stalled exchange fails with a NetError (timeout)
// that says how long nothing came.
boost::asio::awaitable<Result<HttpResponse>> send(Context ctx, HttpRequest req, std::size_t bodyLimit,
                                                  TimeLimits limits = {}, Progress progress = {});

}  // namespace pellowbank::transport
