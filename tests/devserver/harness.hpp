// Test plumbing for the development server: the server on a thread of its
// own, and on the test's side an HTTP client, signed requests, a WebSocket
// client for /connect with the handshake done by hand, a tunnel that
// forwards streams with the client's own forwarding, a small local site and
// a raw visitor of the front door. Everything runs on loopback.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "crypto/crypto.hpp"
#include "devserver/devserver.hpp"
#include "support/coro_test.hpp"
#include "protocol/api.hpp"
#include "protocol/handshake.hpp"
#include "tunnel/forward.hpp"
#include "yamux/yamux.hpp"
#include "support/capture_writer.hpp"

namespace pellowbank::devserver::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using pellowbank::testing::eventually;
using pellowbank::testing::runOn;
using pellowbank::testing::sleep;
using pellowbank::testing::tok;

// Runs a coroutine test body on a fresh io_context, for at most `limit`.
inline void runAsync(std::function<asio::awaitable<void>()> body, std::chrono::steady_clock::duration limit = 20s) {
  asio::io_context ioc;
  runOn(ioc, std::move(body), limit);
}

// The server on a thread of its own, for one test.
class ServerTest : public ::testing::Test {
 protected:
  virtual void configure(Options&) {}

  void SetUp() override {
    crypto::init();
    log = std::make_shared<pellowbank::testing::CaptureWriter>();
    Options o;
    o.listen = "127.0.0.1:0";
    o.publicAddr = "127.0.0.1:0";
    o.log = log;
    configure(o);
    startServer(o);
  }

  void startServer(const Options& o) {
    sioc = std::make_unique<asio::io_context>();
    server = std::make_unique<DevServer>(*sioc, o);
    auto e = server->start();
    ASSERT_FALSE(e) << e.text();
    ended = false;
    thread = std::thread([this] {
      sioc->run();
      ended = true;
    });
  }

  // Stops the server and checks that it winds down by itself.
  void stopServer() {
    if (!server) return;
    server->stop();
    auto until = std::chrono::steady_clock::now() + 10s;
    // The clients answer close frames meanwhile.
    while (!ended && std::chrono::steady_clock::now() < until) {
      client.restart();
      client.run_for(5ms);
    }
    EXPECT_TRUE(ended) << "the server did not wind down after stop()";
    if (!ended) sioc->stop();
    thread.join();
    server.reset();
    sioc.reset();
  }

  void TearDown() override { stopServer(); }

  // Test bodies run on the fixture's client io_context, so that clients a
  // fixture keeps (tunnels, sites) outlive none of their machinery.
  void runAsync(std::function<asio::awaitable<void>()> body, std::chrono::steady_clock::duration limit = 20s) {
    runOn(client, std::move(body), limit);
  }

  std::uint16_t api() const { return server->apiPort(); }
  std::uint16_t pub() const { return server->publicPort(); }

  asio::io_context client;  // first: the last to go
  std::shared_ptr<pellowbank::testing::CaptureWriter> log;
  std::unique_ptr<asio::io_context> sioc;
  std::unique_ptr<DevServer> server;
  std::thread thread;
  std::atomic<bool> ended{false};
};

// ---- HTTP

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
  auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), tok);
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
  auto [wec, wn] = co_await http::async_write(s, req, tok);
  if (wec) co_return Error::New("write: " + wec.message());
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(16 * 1024 * 1024);
  auto [rec, rn] = co_await http::async_read(s, buf, p, tok);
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
    auto [ec, k] = co_await asio::async_write(s, asio::buffer(data.substr(at, n)), tok);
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
  auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), tok);
  if (cec) co_return "connect: " + cec.message();
  s.socket().set_option(tcp::no_delay(true));
  (void)co_await writeCut(s, bytes);
  std::string out;
  char chunk[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), tok);
    out.append(chunk, n);
    if (ec) break;
  }
  co_return out;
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

// ---- /connect

// A WebSocket client of /connect. The close status the server sent, if any,
// stays in closeCode.
struct WsClient : std::enable_shared_from_this<WsClient> {
  using WS = websocket::stream<beast::tcp_stream>;
  std::unique_ptr<WS> ws;
  int closeCode = 0;
  bool ended = false;
  int upgradeStatus = 0;

  asio::awaitable<Error> connect(std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    ws = std::make_unique<WS>(ex);
    auto& s = beast::get_lowest_layer(*ws);
    s.expires_after(10s);
    auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), tok);
    if (cec) co_return Error::New("connect: " + cec.message());
    s.expires_never();
    ws->set_option(websocket::stream_base::timeout{10s, websocket::stream_base::none(), false});
    websocket::response_type res;
    auto [hec] = co_await ws->async_handshake(res, "127.0.0.1:" + std::to_string(port), "/connect", tok);
    upgradeStatus = static_cast<int>(res.result_int());
    if (hec) co_return Error::New("upgrade: " + hec.message());
    co_return Error();
  }

  asio::awaitable<Error> sendText(std::string text) {
    ws->text(true);
    auto [ec, n] = co_await ws->async_write(asio::buffer(text), tok);
    if (ec) co_return Error::New("write: " + ec.message());
    co_return Error();
  }

  template <class T>
  asio::awaitable<Error> send(const T& record) {
    co_return co_await sendText(json::marshal(record) + "\n");
  }

  // One whole message, or the failure (the close status kept).
  asio::awaitable<Result<std::string>> read(std::chrono::milliseconds limit = 10000ms) {
    beast::flat_buffer b;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, limit);
    t.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) beast::get_lowest_layer(*self->ws).cancel();
    });
    auto [ec, n] = co_await ws->async_read(b, tok);
    t.cancel();
    if (ec) {
      noteEnd(ec);
      co_return Error::New("read: " + ec.message());
    }
    co_return beast::buffers_to_string(b.data());
  }

  void noteEnd(boost::system::error_code ec) {
    if (ec == websocket::error::closed) closeCode = ws->reason().code;
    if (ec != asio::error::operation_aborted) ended = true;
  }
};

// The WebSocket as the client session's byte stream.
class ClientConn : public yamux::Conn {
 public:
  explicit ClientConn(std::shared_ptr<WsClient> c) : c_(std::move(c)) {}
  asio::awaitable<Result<std::size_t>> readSome(asio::mutable_buffer buf) override {
    for (;;) {
      auto [ec, n] = co_await c_->ws->async_read_some(buf, tok);
      if (ec) {
        c_->noteEnd(ec);
        co_return Error::New("websocket read: " + ec.message());
      }
      if (c_->ws->got_text()) co_return Error::New("text message in the session");
      if (n > 0) co_return n;
    }
  }
  asio::awaitable<Error> write(asio::const_buffer buf) override {
    c_->ws->binary(true);
    auto [ec, n] = co_await c_->ws->async_write(buf, tok);
    if (ec) co_return Error::New("websocket write: " + ec.message());
    co_return Error();
  }
  void close() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(*c_->ws).socket().close(ec);
  }

 private:
  std::shared_ptr<WsClient> c_;
};

struct Handshake {
  protocol::HelloReply reply;
  bool challenged = false;
  json::Bytes nonce;
};

// The client's side of the handshake. `signer` signs the proof (the device's
// own key when null).
inline asio::awaitable<Result<Handshake>> handshake(WsClient& c, const Dev& d, std::string name, int version = 2,
                                                    const crypto::KeyPair* signer = nullptr) {
  // Records go to co_await as named values: g++ 12 destroys some
  // brace-initialised temporaries there twice.
  protocol::Hello hello{version, d.id, name};
  auto helloErr = co_await c.send(hello);
  if (helloErr) co_return helloErr;
  auto first = co_await c.read();
  if (!first) co_return first.error();
  protocol::ChallengeOrReply cr;
  if (auto e = json::unmarshal(*first, cr)) co_return e;
  Handshake h;
  if (!cr.Nonce) {
    h.reply = cr.reply();
    co_return h;
  }
  h.challenged = true;
  h.nonce = *cr.Nonce;
  const auto& key = signer ? *signer : d.key;
  auto sig = crypto::sign(key.privateKey, protocol::ConnectMessage(d.id, name, h.nonce));
  protocol::Proof proof{json::Bytes(sig.begin(), sig.end())};
  auto proofErr = co_await c.send(proof);
  if (proofErr) co_return proofErr;
  auto verdict = co_await c.read();
  if (!verdict) co_return verdict.error();
  if (auto e = json::unmarshal(*verdict, h.reply)) co_return e;
  co_return h;
}

// A granted tunnel whose streams go to a local site through the client's
// own forwarding.
struct Tunnel {
  std::shared_ptr<WsClient> ws;
  std::shared_ptr<yamux::Session> session;
  protocol::HelloReply reply;
};

inline asio::awaitable<Result<Tunnel>> openTunnel(std::uint16_t port, const Dev& d, std::string name,
                                                  tunnel::LocalSite localAddr) {
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<WsClient>();
  auto connectErr = co_await c->connect(port);
  if (connectErr) co_return connectErr;
  auto h = co_await handshake(*c, d, name);
  if (!h) co_return h.error();
  if (!h->reply.OK) co_return Error::New("refused: " + h->reply.Code);
  yamux::Config cfg;
  cfg.enableKeepAlive = false;
  auto session = yamux::Client(ex, std::make_unique<ClientConn>(c), cfg);
  asio::co_spawn(
      ex,
      [session, localAddr]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
          auto s = co_await session->accept();
          if (!s) co_return;
          asio::co_spawn(ex, tunnel::handleStream(*s, localAddr, [](tunnel::Event) {}), asio::detached);
        }
      },
      asio::detached);
  co_return Tunnel{c, session, h->reply};
}

// ---- a local site

// Answers on loopback: by default with "TAG METHOD TARGET BODY" and keep-alive;
// a few paths misbehave on purpose (see serveOne). Keeps each request's raw
// bytes.
class LocalSite : public std::enable_shared_from_this<LocalSite> {
 public:
  explicit LocalSite(std::string tag) : tag_(std::move(tag)) {}

  asio::awaitable<void> start() {
    auto ex = co_await asio::this_coro::executor;
    acc_ = std::make_unique<tcp::acceptor>(ex,
                                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(acc_->get_executor(), acceptLoop(shared_from_this()), asio::detached);
  }
  tunnel::LocalSite addr() const { return {.host = "127.0.0.1", .port = acc_->local_endpoint().port()}; }
  void stop() {
    boost::system::error_code ec;
    acc_->close(ec);
  }

  std::vector<std::string> raw;  // each request as it arrived

 private:
  static asio::awaitable<void> acceptLoop(std::shared_ptr<LocalSite> self) {
    for (;;) {
      auto [ec, s] = co_await self->acc_->async_accept(tok);
      if (ec) co_return;
      s.set_option(tcp::no_delay(true));
      asio::co_spawn(self->acc_->get_executor(), serve(self, std::move(s)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<LocalSite> self, tcp::socket s) {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> p;
      p.eager(true);
      std::string raw;
      while (!p.is_done()) {
        if (buf.size() > 0) {
          boost::system::error_code ec;
          auto n = p.put(buf.data(), ec);
          raw.append(static_cast<const char*>(buf.data().data()), n);
          buf.consume(n);
          if (ec && ec != http::error::need_more) co_return;
          if (n > 0) continue;
        }
        auto [ec, n] = co_await s.async_read_some(buf.prepare(4096), tok);
        if (ec) co_return;
        buf.commit(n);
      }
      self->raw.push_back(raw);
      auto& req = p.get();
      std::string target(req.target());
      std::string answer;
      if (target == "/ws") {
        answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n";
        (void)co_await writeCut(s, answer);
        // Echo everything from here on, upper-cased so the test sees it came
        // back through the site.
        for (;;) {
          if (buf.size() > 0) {
            std::string chunk = beast::buffers_to_string(buf.data());
            buf.consume(buf.size());
            for (auto& c : chunk) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            (void)co_await writeCut(s, chunk);
          }
          auto [ec, n] = co_await s.async_read_some(buf.prepare(4096), tok);
          if (ec) co_return;
          buf.commit(n);
        }
      }
      if (target == "/close") {
        answer = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil-close:" + self->tag_;
        (void)co_await writeCut(s, answer);
        co_return;
      }
      if (target == "/chunked") {
        answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
      } else if (target == "/garbage") {
        answer = "THIS IS NOT HTTP\r\n\r\n";
        (void)co_await writeCut(s, answer);
        co_return;
      } else if (target == "/continue") {
        answer = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      } else if (target == "/endless-chunk") {
        // A chunk-size line that goes on (1 MiB), then silence.
        answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=";
        (void)co_await writeCut(s, answer);
        std::string more(64 * 1024, 'x');
        for (int i = 0; i < 16; ++i) {
          auto [ec, n] = co_await asio::async_write(s, asio::buffer(more), tok);
          if (ec) co_return;
        }
        co_await sleep(10s);
        co_return;
      } else if (target == "/hang") {
        co_await sleep(60s);
        co_return;
      } else if (target.rfind("/big/", 0) == 0) {
        std::size_t n = std::stoul(target.substr(5));
        std::string body(n, 'x');
        for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 26);
        answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + body;
      } else {
        std::string body = self->tag_ + " " + std::string(req.method_string()) + " " + target + " " + req.body();
        answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + (req.method() == http::verb::head ? std::string() : body);
      }
      auto ec = co_await writeCut(s, answer);
      if (ec) co_return;
    }
  }

  std::string tag_;
  std::unique_ptr<tcp::acceptor> acc_;
};

// ---- a visitor of the front door

struct Visitor {
  std::unique_ptr<beast::tcp_stream> s;
  beast::flat_buffer buf;

  asio::awaitable<Error> connect(std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    s = std::make_unique<beast::tcp_stream>(ex);
    s->expires_after(10s);
    auto [ec] = co_await s->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), tok);
    if (ec) co_return Error::New("connect: " + ec.message());
    s->socket().set_option(tcp::no_delay(true));
    co_return Error();
  }
  asio::awaitable<Error> send(std::string raw) {
    s->expires_after(10s);
    auto ec = co_await writeCut(*s, raw);
    if (ec) co_return Error::New("write: " + ec.message());
    co_return Error();
  }
  asio::awaitable<Result<http::response<http::string_body>>> read(bool head = false) {
    http::response_parser<http::string_body> p;
    p.body_limit(64 * 1024 * 1024);
    p.skip(head);
    s->expires_after(10s);
    auto [ec, n] = co_await http::async_read(*s, buf, p, tok);
    if (ec) co_return Error::New("read: " + ec.message());
    co_return p.release();
  }
  // Whatever comes until the server closes.
  asio::awaitable<std::string> readToEnd() {
    std::string out = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    s->expires_after(10s);
    char chunk[4096];
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(chunk), tok);
      out.append(chunk, n);
      if (ec) break;
    }
    co_return out;
  }
};

inline std::string get(std::string host, std::string target = "/", std::string extra = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

}  // namespace pellowbank::devserver::test
