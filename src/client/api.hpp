// Signed control-API requests.
//
// Every exchange with the control server goes through doJSON; every request
// but registration goes through call, which signs it with the device key.
// Coroutines run on the network executor; several may run at once. No state
// is kept between requests and nothing is logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/result.hpp"
#include "client/identity.hpp"
#include "protocol/json.hpp"
#include "transport/http.hpp"

namespace pellowbank::client {

// A refused control-API request, the payload of an Error whose text is
// Message. Find it anywhere in a chain with err.find<client::APIError>().
struct APIError {
  int Status = 0;
  std::string Code;     // the server's code, or "internal"
  std::string Message;  // the server's text, or "server answered <status>"
};

// The error value carrying `e`.
pellowbank::Error apiError(APIError e);

// Reads a success answer's body into a record. An empty Decoder means the
// body is not decoded.
using Decoder = std::function<pellowbank::Error(std::string_view body)>;

// Decodes into `out`, which must outlive the exchange.
template <class T>
Decoder decodeInto(T& out) {
  return [&out](std::string_view body) { return json::unmarshal(body, out); };
}

// Answers are read up to this many bytes; the rest is dropped unread.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

// The result of an answer: below 300 the decoded body (an empty body leaves
// the target alone), otherwise an APIError. A refusal without a "code" is
// "internal" / "server answered <status>", its text discarded.
pellowbank::Error interpretAnswer(int status, std::string_view body, const Decoder& target);

// One JSON exchange: `body`, when given, goes as application/json; `extra`
// headers replace any of the same name; nothing else is added. Transport
// failures come back unchanged (a transport::RequestError naming the method
// and the address). Bounded by ctx and the client's 30-second limit.
boost::asio::awaitable<pellowbank::Error> doJSON(Context ctx, std::string method, std::string url,
                                                 std::optional<std::string> body, transport::Headers extra,
                                                 Decoder target);

// A request signed with the device key. `path` begins with "/" and may carry
// an already escaped query. The address is the identity's Server without its
// trailing slashes, followed by `path`.
boost::asio::awaitable<pellowbank::Error> call(Context ctx, IdentityPtr id, std::string method, std::string path,
                                               Decoder target, std::optional<std::string> body = std::nullopt);

// ---- pieces of call, exposed for tests ----

// The address to send and the request target to sign, from one parse. The
// parser's error when the two do not form an absolute address.
struct APITarget {
  std::string url;
  std::string target;  // escaped path (or "/"), then "?" and the raw query if any
};
Result<APITarget> apiTarget(std::string_view server, std::string_view path);

// "Pellowbank device=<id>,ts=<ts>,sig=<86 chars of unpadded base64url>".
std::string authorizationValue(std::string_view deviceID, std::int64_t timestamp, crypto::ByteView signature);

std::string trimTrailingSlashes(std::string_view s);

// Escaping of UTF-8 bytes with upper-case hex. Query: A-Z a-z 0-9 - . _ ~
// stay, space becomes "+". Path segment: the same plus $ & + : = @ stay, space
// becomes %20, "/" becomes %2F.
std::string queryEscape(std::string_view s);
std::string pathSegmentEscape(std::string_view s);

// Standard form encoding: members sorted by name, names and values
// query-escaped (space as "+"), joined by "&".
std::string formEncode(std::vector<std::pair<std::string, std::string>> members);

}  // namespace pellowbank::client
