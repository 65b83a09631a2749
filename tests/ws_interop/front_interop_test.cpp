// The whole tunnel client (supervisor, session, forwarding) behind a
// reference service built on gorilla/websocket, hashicorp/yamux and Go's
// reverse proxy (tests/interop/wspeer, mode "front"). That service opens a
// stream from each visitor's goroutine, so streams opened at the same time
// announce themselves in any order. Under concurrent load every request must
// be answered byte for byte and the session must never drop.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/await.hpp"
#include "crypto/crypto.hpp"
#include "support/coro_test.hpp"
#include "tunnel/supervisor.hpp"
#include "ws_interop/go_peer.hpp"

namespace pellowbank {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// ---- the local site ----

// The bytes of GET /bytes/N/SEED: a fixed function of the seed, so that the
// visitor knows what to expect without being told.
std::string pattern(std::size_t n, std::uint64_t seed) {
  // An xorshift generator stepped once per 8 bytes, each step's value written out lowest byte
  // first. For n = 10, bytes 0 to 7 come from the first step and bytes 8 and 9 from the second.
  // The + 1 matters for seed 0: a state of zero would stay zero for good.
  std::string out(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 8 == 0) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
    }
    out[i] = static_cast<char>(x >> (8 * (i % 8)));
  }
  return out;
}

std::string digest(std::string_view s) {
  return crypto::hex(crypto::sha256({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}));
}

// GET /small; GET /bytes/N/SEED with a length, /chunked/N/SEED chunked,
// /eof/N/SEED ended by closing; POST /upload answers the body's SHA-256;
// GET /ws is a WebSocket that echoes every message.
class Site {
 public:
  Site() : acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // Spawned before the thread starts, so that run() finds work and does not return at once.
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Site() {
    // stop() makes run() return even with connections still open; the join must follow before the
    // context and the acceptor are destroyed.
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acc_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(kTuple);
      if (ec) co_return;
      // Each connection gets its own coroutine, so a long answer does not hold up the next accept.
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }

  // Answers one request and lets the connection go. It owns its socket and is static, so
  // connections share no state of the Site.
  static asio::awaitable<void> serve(tcp::socket s) {
    beast::flat_buffer buf;
    http::request_parser<http::string_body> p;
    // 64 MiB. Beast's default for a request is 1 MiB, which the larger uploads (up to 16 MiB and
    // one byte) would exceed.
    p.body_limit(64 << 20);
    auto [ec, n] = co_await http::async_read(s, buf, p, kTuple);
    if (ec) co_return;
    auto req = p.release();
    std::string target(req.target());
    if (websocket::is_upgrade(req)) {
      websocket::stream<tcp::socket> ws(std::move(s));
      // The upgrade request has already been read from the socket, so it is handed over here
      // rather than read again.
      auto [aec] = co_await ws.async_accept(req, kTuple);
      if (aec) co_return;
      for (;;) {
        beast::flat_buffer msg;
        auto [rec, rn] = co_await ws.async_read(msg, kTuple);
        if (rec) co_return;
        // Text is echoed as text and binary as binary.
        ws.binary(ws.got_binary());
        auto [wec, wn] = co_await ws.async_write(msg.data(), kTuple);
        if (wec) co_return;
      }
    }
    http::response<http::string_body> res{http::status::ok, req.version()};
    // `skip` is the length of the route's prefix: "/bytes/70000/8" with 7 leaves "70000/8", which
    // is 70000 bytes from seed 8.
    auto sizeAndSeed = [&](std::size_t skip) {
      auto rest = target.substr(skip);
      auto slash = rest.find('/');
      return pattern(std::stoul(rest.substr(0, slash)), std::stoull(rest.substr(slash + 1)));
    };
    if (target == "/small") {
      res.body() = "small answer\n";
    } else if (target.rfind("/bytes/", 0) == 0) {
      res.body() = sizeAndSeed(7);
    } else if (target.rfind("/chunked/", 0) == 0) {
      res.body() = sizeAndSeed(9);
      res.chunked(true);
    } else if (target.rfind("/eof/", 0) == 0) {
      // Written by hand with neither a length nor chunks, so only the closing of the connection
      // marks the body's end. That happens when the coroutine returns and its socket is destroyed.
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
      std::string body = sizeAndSeed(5);
      (void)co_await asio::async_write(s, asio::buffer(head), kTuple);
      (void)co_await asio::async_write(s, asio::buffer(body), kTuple);
      co_return;
    } else if (target == "/upload") {
      res.body() = digest(req.body());
    } else {
      res.result(http::status::not_found);
    }
    // prepare_payload() would set a Content-Length and take the chunked coding away again.
    if (!res.chunked()) res.prepare_payload();
    res.keep_alive(false);
    (void)co_await http::async_write(s, res, kTuple);
    boost::system::error_code sec;
    s.shutdown(tcp::socket::shutdown_send, sec);
  }

  asio::io_context io_;
  tcp::acceptor acc_;
  std::thread thread_;
};

// ---- visitors ----

struct Outcome {
  // A visitor that runs to its end counts exactly once, in one of the two. One cut off by the time
  // limit counts in neither, so `ok` falls short of the expected number even when `failed` is 0.
  std::atomic<int> ok{0}, failed{0};
  std::mutex mu;
  std::vector<std::string> why;
  void fail(std::string what) {
    ++failed;
    std::lock_guard lk(mu);
    // Ten reasons are enough to read; `failed` still counts the rest.
    if (why.size() < 10) why.push_back(std::move(what));
  }
};

// One request on a connection of its own; the body of a 200 answer.
asio::awaitable<std::optional<std::string>> fetch(unsigned short port, http::request<http::string_body> req,
                                                  Outcome& out, const std::string& what) {
  // `what` may refer to a temporary of the caller. That holds because callers await the fetch
  // within the same expression; spawned on its own, it would outlive the text.
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream s(ex);
  // Set once and not renewed, so 60 s cover the connect, the write and the whole answer together.
  s.expires_after(60s);
  auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
  if (cec) {
    out.fail(what + ": connect: " + cec.message());
    co_return std::nullopt;
  }
  req.set(http::field::host, "site.localhost:" + std::to_string(port));
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(s, req, kTuple);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  // Beast's default for a response is 8 MiB, less than the largest download of 24 MiB.
  p.body_limit(64 << 20);
  auto [rec, rn] = co_await http::async_read(s, buf, p, kTuple);
  // The read is tried even after a failed write, and all three outcomes are judged here: a write
  // error is reported first, then a read error, then a status other than 200.
  if (wec || rec || p.get().result_int() != 200) {
    out.fail(what + ": " + (wec ? wec.message() : rec ? rec.message() : std::to_string(p.get().result_int())));
    co_return std::nullopt;
  }
  co_return p.release().body();
}

asio::awaitable<void> small(unsigned short port, Outcome& out) {
  http::request<http::string_body> req{http::verb::get, "/small", 11};
  auto body = co_await fetch(port, req, out, "GET /small");
  if (!body) co_return;
  if (*body == "small answer\n") ++out.ok;
  else out.fail("GET /small: body " + *body);
}

// `kind` is taken by value because the coroutine starts later, when the caller's temporary is
// gone.
asio::awaitable<void> download(unsigned short port, std::string kind, std::size_t n, std::uint64_t seed,
                               Outcome& out) {
  std::string target = "/" + kind + "/" + std::to_string(n) + "/" + std::to_string(seed);
  http::request<http::string_body> req{http::verb::get, target, 11};
  auto body = co_await fetch(port, req, out, "GET " + target);
  if (!body) co_return;
  // The visitor works out the expected bytes from n and seed alone. Comparing digests keeps the
  // check short, and the failure text gives the size that arrived.
  if (body->size() == n && digest(*body) == digest(pattern(n, seed))) ++out.ok;
  else out.fail("GET " + target + ": " + std::to_string(body->size()) + " bytes, digest differs");
}

asio::awaitable<void> upload(unsigned short port, std::size_t n, std::uint64_t seed, bool chunked, Outcome& out) {
  http::request<http::string_body> req{http::verb::post, "/upload", 11};
  req.body() = pattern(n, seed);
  req.chunked(chunked);
  auto body = co_await fetch(port, req, out, "POST /upload " + std::to_string(n));
  if (!body) co_return;
  // The site hashes what it received, so equal digests show that the body crossed the tunnel
  // unchanged.
  if (*body == digest(pattern(n, seed))) ++out.ok;
  else out.fail("POST /upload " + std::to_string(n) + ": digest differs");
}

asio::awaitable<void> echo(unsigned short port, int messages, std::uint64_t seed, Outcome& out) {
  auto ex = co_await asio::this_coro::executor;
  websocket::stream<beast::tcp_stream> ws(ex);
  beast::get_lowest_layer(ws).expires_after(60s);
  auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
  if (cec) co_return out.fail("ws connect: " + cec.message());
  // The limit above is for the connect only. From here the WebSocket layer runs its own timeouts,
  // and Beast wants the lower stream's timer off so that the two do not interfere.
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  auto [hec] = co_await ws.async_handshake("site.localhost:" + std::to_string(port), "/ws", kTuple);
  if (hec) co_return out.fail("ws handshake: " + hec.message());
  std::mt19937_64 rng(seed);
  for (int i = 0; i < messages; ++i) {
    // Lengths run from 0 to 69999. The order in which the two rng() calls are evaluated is
    // unspecified, which does no harm: the echo is compared with this very string.
    std::string msg = pattern(rng() % 70000, rng());
    ws.binary(true);
    auto [wec, wn] = co_await ws.async_write(asio::buffer(msg), kTuple);
    beast::flat_buffer back;
    auto [rec, rn] = co_await ws.async_read(back, kTuple);
    if (wec || rec) co_return out.fail("ws echo: " + (wec ? wec.message() : rec.message()));
    if (beast::buffers_to_string(back.data()) != msg) co_return out.fail("ws echo differs");
  }
  // The closing handshake must succeed too before the visitor counts as answered.
  auto [clec] = co_await ws.async_close(websocket::close_code::normal, kTuple);
  if (clec) co_return out.fail("ws close: " + clec.message());
  ++out.ok;
}

// Runs every coroutine that `start` spawns on a visitors' io_context, to the
// end (bounded by `limit`).
void visit(std::function<void(asio::io_context&)> start, std::chrono::seconds limit) {
  // The context lives only in this call. Coroutines unfinished at the limit are destroyed with it,
  // so an Outcome they refer to need only outlive visit().
  asio::io_context io;
  start(io);
  io.run_for(limit);
}

// ---- the fixture ----

class FrontInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT in SetUp still leads to TearDown, which therefore checks whether
    // the client thread was started.
    if (testing::peerBinary().empty()) GTEST_SKIP() << "the Go peer did not build (see " PB_WSPEER_DIR ")";
    crypto::init();
    // A fixed seed gives the same key pair in each run. The peer is told the public half and the
    // client's identity holds the private half.
    std::vector<std::uint8_t> seed(32, 7);
    auto kp = crypto::keyFromSeed(seed);
    peer = std::make_unique<testing::Peer>(crypto::hex(kp->publicKey), "front", std::vector<std::string>{"-limit", "5m"});
    ASSERT_GT(peer->port(), 0);
    publicPort = static_cast<unsigned short>(peer->valueAfter("public "));
    // valueAfter() gives 0 when the peer never printed the line.
    ASSERT_GT(publicPort, 0);
    auto id = std::make_shared<client::Identity>("http://127.0.0.1:" + std::to_string(peer->port()), "d1",
                                                 "a@example.test", crypto::Bytes{}, kp->privateKey);
    auto onEvent = [this](tunnel::Event ev) {
      // The counters are atomic because the client's thread raises them while the test's thread
      // polls them.
      if (ev.Kind == tunnel::EventOnline) ++online;
      if (ev.Kind == tunnel::EventOffline) {
        ++offline;
        std::lock_guard lk(mu);
        lastOffline = ev.Err.text();
      }
    };
    tunnel::Publication what{.name = "site", .site = {.host = "127.0.0.1", .port = site.port()}};
    asio::co_spawn(clientIo, tunnel::Run(ctx, id, what, {.callback = onEvent}), asio::detached);
    clientThread = std::thread([this] {
      // Keeps run_for() from returning whenever the client has nothing pending.
      auto work = asio::make_work_guard(clientIo);
      clientIo.run_for(5min);
    });
    // Waits up to 5 s (500 times 10 ms). The check after it asks for exactly 1, so a client that
    // has already come online twice fails as well.
    for (int i = 0; i < 500 && online == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(online, 1) << "the tunnel did not come online";
  }

  void TearDown() override {
    if (clientThread.joinable()) {
      // Posted so that the cancel runs on the client's own thread. The pause gives the tunnel time
      // to wind down before stop() abandons whatever is left.
      asio::post(clientIo, [this] { ctx.cancel(); });
      std::this_thread::sleep_for(200ms);
      clientIo.stop();
      clientThread.join();
    }
  }

  // Sessions the reference service saw (one per tunnel connection).
  int tunnelsSeen() {
    // An Outcome of its own, so a failed stats request does not count against the visitors; it
    // shows as -1 instead.
    Outcome o;
    std::optional<std::string> stats;
    visit(
        [&](asio::io_context& io) {
          asio::co_spawn(
              io,
              [&]() -> asio::awaitable<void> {
                stats = co_await fetch(static_cast<unsigned short>(peer->port()),
                                       http::request<http::string_body>{http::verb::get, "/stats", 11}, o, "stats");
              },
              asio::detached);
        },
        10s);
    if (!stats) return -1;
    auto at = stats->find("\"tunnels\":");
    // 10 is the length of "tunnels": with its quotes and colon, so atoi starts at the number.
    return at == std::string::npos ? -1 : std::atoi(stats->c_str() + at + 10);
  }

  // Checks for a drop from both ends. A client that lost its session and came back would show
  // offline 1 and online 2, and the service would have counted a second tunnel even if the client
  // reported nothing.
  void expectNoLoss(Outcome& out, int want) {
    EXPECT_EQ(out.failed, 0) << (out.why.empty() ? "" : out.why.front());
    EXPECT_EQ(out.ok, want);
    EXPECT_EQ(offline, 0) << "the session dropped: " << lastOffline;
    EXPECT_EQ(online, 1);
    EXPECT_EQ(tunnelsSeen(), 1);
  }

  Site site;
  std::unique_ptr<testing::Peer> peer;
  unsigned short publicPort = 0;
  asio::io_context clientIo;
  std::thread clientThread;
  Context ctx = Context::Background().child();
  std::atomic<int> online{0}, offline{0};
  std::mutex mu;
  std::string lastOffline;
};

TEST_F(FrontInterop, HundredsOfStreamsOpenedAtOnceAreAllAnswered) {
  constexpr int kWaves = 3, kAtOnce = 256;
  Outcome out;
  // Each wave starts 256 requests together and ends before the next begins, so all 768 must be
  // answered over the one session.
  for (int wave = 0; wave < kWaves; ++wave) {
    visit(
        [&](asio::io_context& io) {
          for (int i = 0; i < kAtOnce; ++i) asio::co_spawn(io, small(publicPort, out), asio::detached);
        },
        60s);
  }
  expectNoLoss(out, kWaves * kAtOnce);
}

TEST_F(FrontInterop, MixedLoadArrivesByteForByte) {
  Outcome out;
  int started = 0;
  visit(
      [&](asio::io_context& io) {
        // Counts while spawning, so the expected number follows the loops below: 200 small
        // requests, 15 downloads (five sizes in three kinds), 8 uploads and 8 echo visitors make
        // 231.
        auto go = [&](asio::awaitable<void> a) {
          ++started;
          asio::co_spawn(io, std::move(a), asio::detached);
        };
        for (int i = 0; i < 200; ++i) go(small(publicPort, out));
        std::uint64_t seed = 1;
        // From an empty body to 24 MiB. Raising the seed for each transfer gives each its own
        // bytes, so data that strayed from one stream into another would change a digest.
        for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{70000}, std::size_t{3} << 20,
                              std::size_t{24} << 20}) {
          for (const char* kind : {"bytes", "chunked", "eof"}) go(download(publicPort, kind, n, ++seed, out));
        }
        for (std::size_t n : {std::size_t{0}, std::size_t{100000}, std::size_t{5} << 20, std::size_t{16} << 20}) {
          go(upload(publicPort, n, ++seed, false, out));
          go(upload(publicPort, n + 1, ++seed, true, out));
        }
        for (int i = 0; i < 8; ++i) go(echo(publicPort, 20, ++seed, out));
      },
      120s);
  expectNoLoss(out, started);
}

}  // namespace
}  // namespace pellowbank
