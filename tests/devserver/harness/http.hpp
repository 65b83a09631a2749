// HTTP on the test's side: plain and signed requests, raw exchanges written
// in pieces, and signed-in devices.
#pragma once

#include "base/await.hpp"
#include "devserver/harness/common.hpp"

namespace pellowbank::devserver::test {

struct Reply {
  int status = 0;
  std::string body;
  std::string contentType;
  bool keepAlive = false;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

inline Headers authHeader(std::string value) {
  Headers h;
  h.emplace_back("Authorization", std::move(value));
  return h;
}

inline asio::awaitable<Result<Reply>> request(std::uint16_t port, std::string method, std::string target,
                                              std::string body = {}, Headers headers = {}) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream s(ex);
  s.expires_after(10s);
  auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
  if (cec) co_return Error::New("connect: " + cec.message());
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(s, req, kTuple);
  if (wec) co_return Error::New("write: " + wec.message());
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(16 * 1024 * 1024);
  auto [rec, rn] = co_await http::async_read(s, buf, p, kTuple);
  if (rec) co_return Error::New("read: " + rec.message());
  Reply r;
  r.status = static_cast<int>(p.get().result_int());
  r.body = p.get().body();
  r.contentType = std::string(p.get()[http::field::content_type]);
  r.keepAlive = p.get().keep_alive();
  co_return r;
}

// How the test's peers (visitors, local sites) cut what they write: whole,
// a byte per write, or random pieces. The server must give the same result
// however the bytes arrive.
enum class Cut { whole, bytes, random };
inline Cut cut = Cut::whole;  // set per test; read on the test's thread only

// Writes `data` as `cut` says. Pieces go out apart in time so that the server
// reads most of them on their own; past the first few KiB (the header and a
// small body) the rest goes in larger pieces, unpaced.
template <class Socket>
asio::awaitable<boost::system::error_code> writeCut(Socket& s, std::string_view data) {
  constexpr std::size_t kPaced = 4096;
  static std::mt19937 rng(20261215);
  std::size_t at = 0;
  while (at < data.size()) {
    std::size_t n = data.size() - at;
    if (cut == Cut::bytes && at < kPaced) n = 1;
    if (cut == Cut::random) {
      std::size_t most = at < kPaced ? 64 : 65536;
      n = std::min(n, std::uniform_int_distribution<std::size_t>(1, most)(rng));
    }
    auto [ec, k] = co_await asio::async_write(s, asio::buffer(data.substr(at, n)), kTuple);
    if (ec) co_return ec;
    at += n;
    if (cut != Cut::whole && at < kPaced && at < data.size()) co_await sleep(100us);
  }
  co_return boost::system::error_code{};
}

// Writes raw bytes and reads until the server closes (or `limit` passes).
inline asio::awaitable<std::string> rawExchange(std::uint16_t port, std::string bytes,
                                                std::chrono::milliseconds limit = 5000ms) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream s(ex);
  s.expires_after(limit);
  auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
  if (cec) co_return "connect: " + cec.message();
  s.socket().set_option(tcp::no_delay(true));
  (void)co_await writeCut(s, bytes);
  std::string out;
  char chunk[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), kTuple);
    out.append(chunk, n);
    if (ec) break;
  }
  co_return out;
}

// Header fields of about `bytes` bytes in all, each line short: a header
// too large as a whole, though no one line is.
inline std::string manyFields(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += "X-F" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
  return out;
}

inline int statusOf(std::string_view raw) {
  if (raw.size() < 12 || raw.substr(0, 5) != "HTTP/") return 0;
  return std::atoi(std::string(raw.substr(9, 3)).c_str());
}

// ---- devices and signed requests

struct Dev {
  std::string id;
  std::string email;
  crypto::KeyPair key;
};

inline asio::awaitable<Result<Dev>> login(std::uint16_t port, std::string email, std::string deviceName = "laptop") {
  auto key = crypto::generateKey();
  if (!key) co_return key.error();
  protocol::LoginRequest in{"dev:" + email, deviceName, key->publicKey};
  auto r = co_await request(port, "POST", "/api/v1/login", json::marshal(in));
  if (!r) co_return r.error();
  if (r->status != 200) co_return Error::New("login answered " + std::to_string(r->status) + ": " + r->body);
  protocol::LoginResponse out;
  if (auto e = json::unmarshal(r->body, out)) co_return e;
  co_return Dev{out.DeviceID, out.Email, std::move(*key)};
}

inline std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::string authorization(const Dev& d, std::string_view method, std::string_view target, std::int64_t ts,
                                 std::string_view body) {
  auto sig = crypto::sign(d.key.privateKey, protocol::APIMessage(method, target, ts, body));
  return "Pellowbank device=" + d.id + ",ts=" + std::to_string(ts) + ",sig=" + crypto::base64url(sig);
}

inline asio::awaitable<Result<Reply>> signedRequest(std::uint16_t port, const Dev& d, std::string method,
                                                    std::string target, std::string body = {},
                                                    std::int64_t tsShift = 0) {
  Headers h;
  h.emplace_back("Authorization", authorization(d, method, target, nowSeconds() + tsShift, body));
  co_return co_await request(port, method, target, body, h);
}

inline asio::awaitable<Result<protocol::Me>> getMe(std::uint16_t port, const Dev& d) {
  auto r = co_await signedRequest(port, d, "GET", "/api/v1/me");
  if (!r) co_return r.error();
  if (r->status != 200) co_return Error::New("me answered " + std::to_string(r->status) + ": " + r->body);
  protocol::Me me;
  if (auto e = json::unmarshal(r->body, me)) co_return e;
  co_return me;
}

inline protocol::APIError apiError(const Reply& r) {
  protocol::APIError e;
  (void)json::unmarshal(r.body, e);
  return e;
}

}  // namespace pellowbank::devserver::test
