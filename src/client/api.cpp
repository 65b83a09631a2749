/*
 * Turns one control-server operation into a signed HTTP exchange and the answer into a result.
 * call resolves the address with apiTarget, chooses the second to sign in, signs method, request
 * target, time and body with the identity's key, and passes the request to doJSON. That sends it
 * and leaves interpretAnswer to decode the body or build an APIError. The escaping helpers prepare
 * text for queries, path segments and forms. What outlasts a request is the last-change file
 * beside the identity, which changeSecond consults and rewrites for changes.
 */
#include "base/ascii.hpp"
#include "client/api.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "client/identity.hpp"
#include "platform/platform.hpp"
#include "protocol/api.hpp"

namespace pellowbank::client {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// `keep` is asked first, then the space rule applies, and the remaining bytes become %XX. It works
// on bytes, so a multi-byte character gives several escapes: "a b/é" as a query value is
// "a+b%2F%C3%A9".
template <class Keep>
std::string escape(std::string_view s, bool spaceAsPlus, Keep keep) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, because a negative char shifted right would index before kUpperHex; 0xC3 gives 12
    // and 3, so "C3".
    auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    }
  }
  return out;
}

void setHeader(transport::Headers& headers, const std::string& name, const std::string& value) {
  std::erase_if(headers, [&](const auto& h) { return ascii::equalFold(h.first, name); });
  headers.emplace_back(name, value);
}

std::int64_t unixNow() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return now.time_since_epoch().count();
}

// The second to sign a change in. A service that refuses replays would take
// the same change signed twice in one second (the same bytes) for a replayed
// sign-in, so changes from this user's device are signed in seconds of their
// own: the last one's is kept beside the identity, which a script's next
// command (another process) reads too. Reads may repeat and do not wait.
boost::asio::awaitable<Result<std::int64_t>> changeSecond(const Context& ctx) {
  auto path = IdentityPath();
  std::string kept = path ? platform::joinPath(platform::dirName(*path), "last-change") : std::string();
  // Stays 0, so nothing waits, when the note is absent or does not start with a number.
  std::int64_t last = 0;
  if (!kept.empty())
    if (auto text = platform::readFile(kept)) last = std::atoll(text->c_str());
  std::int64_t now = unixNow();
  // With last = 100, a change at 100 or 99 waits for 101, at most two seconds. At 98 the note is
  // too far ahead and is ignored, so a clock set back does not hold changes up.
  if (now <= last && last - now < 2) {
    auto wait = std::chrono::system_clock::time_point(std::chrono::seconds(last + 1)) - std::chrono::system_clock::now();
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, wait);
    co_await t.async_wait(boost::asio::use_awaitable);
    if (ctx.done()) co_return ctx.err();
    // The timer counts steady time but its length came from the system clock, which may still read
    // the old second; max keeps the result above `last`.
    now = std::max(unixNow(), last + 1);
  }
  // A change that cannot be noted still goes: the note only spares a refusal.
  if (!kept.empty()) (void)platform::atomicWriteFile(kept, std::to_string(now), 0600);
  co_return now;
}

}  // namespace

pellowbank::Error apiError(APIError e) {
  std::string text = e.Message;
  return pellowbank::Error::Typed(std::move(e), std::move(text));
}

std::string queryEscape(std::string_view s) { return escape(s, true, isUnreserved); }

std::string formEncode(std::vector<std::pair<std::string, std::string>> members) {
  // Stable, so repeated names keep the caller's order: b=2, a=1, b=1 becomes a=1&b=2&b=1.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : members) {
    if (!out.empty()) out += '&';
    out += queryEscape(name);
    out += '=';
    out += queryEscape(value);
  }
  return out;
}

std::string pathSegmentEscape(std::string_view s) {
  return escape(s, false, [](unsigned char c) {
    return isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
  });
}

std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string authorizationValue(std::string_view deviceID, std::int64_t timestamp, crypto::ByteView signature) {
  std::string v = "Pellowbank device=";
  v += deviceID;
  v += ",ts=";
  v += std::to_string(timestamp);
  v += ",sig=";
  v += crypto::base64url(signature);
  return v;
}

// A path in `server` is part of what gets signed: a server ending in "/base/" with path "/x?q=1"
// gives the target "/base/x?q=1".
Result<APITarget> apiTarget(std::string_view server, std::string_view path) {
  std::string address = trimTrailingSlashes(server);
  address += path;
  auto u = boost::urls::parse_uri(address);
  if (!u) return pellowbank::Error::New("parse \"" + address + "\": " + u.error().message());
  APITarget t;
  std::string_view p(u->encoded_path().data(), u->encoded_path().size());
  t.target = p.empty() ? "/" : std::string(p);
  if (u->has_query()) {
    t.target += '?';
    t.target.append(u->encoded_query().data(), u->encoded_query().size());
  }
  t.url.assign(u->buffer().data(), u->buffer().size());
  return t;
}

pellowbank::Error interpretAnswer(int status, std::string_view body, const Decoder& target) {
  if (status < 300) {
    if (target && !body.empty()) return target(body);
    return {};
  }
  protocol::APIError wire;
  if (json::unmarshal(body, wire) || wire.Code.empty())
    return apiError({status, "internal", "server answered " + std::to_string(status)});
  return apiError({status, std::move(wire.Code), std::move(wire.Error)});
}

boost::asio::awaitable<pellowbank::Error> doJSON(Context ctx, std::string method, std::string url,
                                                 std::optional<std::string> body, transport::Headers extra,
                                                 Decoder target) {
  transport::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (body) {
    req.body = std::move(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  // Applied after Content-Type, so a caller's own value replaces it rather than adding a second.
  for (const auto& [name, value] : extra) setHeader(req.headers, name, value);
  auto resp = co_await transport::send(std::move(ctx), std::move(req), kMaxAnswerBytes);
  if (!resp) co_return resp.error();
  co_return interpretAnswer(resp->status, resp->body, target);
}

boost::asio::awaitable<pellowbank::Error> call(Context ctx, IdentityPtr id, std::string method, std::string path,
                                               Decoder target, std::optional<std::string> body) {
  auto t = apiTarget(id->Server, path);
  if (!t) co_return t.error();
  std::int64_t ts = unixNow();
  // changeSecond may suspend, so the time is settled before the message is built and the signature
  // covers the second that is sent.
  if (method != "GET" && method != "HEAD") {
    auto second = co_await changeSecond(ctx);
    if (!second) co_return second.error();
    ts = *second;
  }
  // Built from the same method, target, time and body that are sent, and before doJSON takes them
  // by move. An absent body is signed as an empty one.
  auto message = protocol::APIMessage(method, t->target, ts, body ? std::string_view(*body) : std::string_view());
  auto sig = id->Sign(message);
  transport::Headers headers{{"Authorization", authorizationValue(id->DeviceID, ts, sig)}};
  co_return co_await doJSON(std::move(ctx), std::move(method), std::move(t->url), std::move(body),
                            std::move(headers), std::move(target));
}

}  // namespace pellowbank::client
