// The chaos run's local site, run as a child process so that a fault can
// kill it outright. Every answer is checkable by the visitor alone:
//   GET  /small                 a fixed short text
//   GET  /dl/MODE/N/SEED        N bytes of the seed's body; MODE "length"
//                               (Content-Length), "chunked" (chunks of
//                               seeded sizes) or "close" (no length, ends
//                               with the connection)
//   POST /up                    answers "SHA256HEX LENGTH" of the body it got
//   GET  /ws                    a WebSocket that echoes every message
#pragma once

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/await.hpp"
#include "bench_util.hpp"
#include "chaos_content.hpp"

namespace pellowbank::bench {

namespace asio = boost::asio;

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

inline constexpr std::string_view kSmallText = "hello from the chaos site\n";
inline constexpr std::size_t kPiece = 64 * 1024;

// A chunk's size in a chunked body: seeded, 1 byte to 64 KiB.
inline std::size_t chunkSize(std::uint64_t seed, std::uint64_t index) {
  return 1 + splitmix(seed + index * 0x632be59bd9b4e019ULL) % kPiece;
}

class ChaosSite {
 public:
  explicit ChaosSite(asio::io_context& ioc, std::uint16_t port)
      : ioc_(ioc), acc_(ioc, {asio::ip::make_address("127.0.0.1"), port}) {
    asio::co_spawn(ioc_, acceptLoop(), asio::detached);
  }
  std::uint16_t port() const { return acc_.local_endpoint().port(); }

 private:
  asio::awaitable<void> acceptLoop() {
    for (long i = 0; i < 100'000'000; ++i) {
      auto [ec, s] = co_await acc_.async_accept(kTuple);
      if (ec) co_return;
      s.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(ioc_, serve(std::move(s)), asio::detached);
    }
  }

  static asio::awaitable<bool> send(tcp::socket& s, std::string_view data) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), kTuple);
    co_return !ec;
  }

  asio::awaitable<void> serve(tcp::socket s) {
    beast::flat_buffer buf;
    auto piece = std::make_unique<char[]>(kPiece);
    for (int served = 0; served < 1'000'000; ++served) {
      http::request_parser<http::empty_body> head;
      head.header_limit(64 * 1024);
      head.body_limit(boost::none);  // checked against Content-Length as soon as the head is in
      auto [hec, hn] = co_await http::async_read_header(s, buf, head, kTuple);
      if (hec) co_return;
      http::request_parser<http::buffer_body> req(std::move(head));
      req.body_limit(boost::none);
      std::string target(req.get().target());
      if (target == "/ws") {
        co_await echo(std::move(s), req.release());
        co_return;
      }
      // The body, hashed as it comes (only an upload has one).
      Sha256 sha;
      std::uint64_t got = 0;
      for (long i = 0; i < 100'000'000 && !req.is_done(); ++i) {
        req.get().body().data = piece.get();
        req.get().body().size = kPiece;
        auto [ec, n] = co_await http::async_read(s, buf, req, kTuple);
        if (ec == http::error::need_buffer) ec = {};
        std::size_t k = kPiece - req.get().body().size;
        sha.add(piece.get(), k);
        got += k;
        if (ec) co_return;
      }
      bool ok = true;
      if (target == "/small") {
        ok = co_await send(s, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                  std::to_string(kSmallText.size()) + "\r\n\r\n" + std::string(kSmallText));
      } else if (target == "/up" && req.get().method() == http::verb::post) {
        std::string body = sha.hex() + " " + std::to_string(got);
        ok = co_await send(s, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
      } else if (target.rfind("/dl/", 0) == 0) {
        bool more = co_await download(s, target, piece.get());
        if (!more) co_return;
      } else {
        ok = co_await send(s, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      }
      if (!ok) co_return;
    }
  }

  // Whether the connection may serve another request.
  static asio::awaitable<bool> download(tcp::socket& s, const std::string& target, char* piece) {
    // /dl/MODE/N/SEED
    std::string_view t(target);
    t.remove_prefix(4);
    auto slash = t.find('/');
    std::string_view mode = t.substr(0, slash);
    t.remove_prefix(slash + 1);
    std::uint64_t n = 0, seed = 0;
    auto r1 = std::from_chars(t.data(), t.data() + t.size(), n);
    if (r1.ptr < t.data() + t.size() && *r1.ptr == '/') std::from_chars(r1.ptr + 1, t.data() + t.size(), seed);
    std::string headText = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    if (mode == "length") headText += "Content-Length: " + std::to_string(n) + "\r\n\r\n";
    else if (mode == "chunked") headText += "Transfer-Encoding: chunked\r\n\r\n";
    else headText += "Connection: close\r\n\r\n";
    bool ok = co_await send(s, headText);
    std::uint64_t off = 0;
    for (std::uint64_t index = 0; ok && off < n; ++index) {
      std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(
          mode == "chunked" ? chunkSize(seed, index) : kPiece, n - off));
      bodyBytes(seed, off, piece, k);
      if (mode == "chunked") {
        char line[32];
        int len = std::snprintf(line, sizeof line, "%zx\r\n", k);
        ok = co_await send(s, std::string_view(line, len));
        if (ok) ok = co_await send(s, std::string_view(piece, k));
        if (ok) ok = co_await send(s, "\r\n");
      } else {
        ok = co_await send(s, std::string_view(piece, k));
      }
      off += k;
    }
    if (ok && mode == "chunked") ok = co_await send(s, "0\r\n\r\n");
    if (mode == "close") {
      boost::system::error_code ec;
      s.shutdown(tcp::socket::shutdown_send, ec);
      s.close(ec);
      co_return false;
    }
    co_return ok;
  }

  static asio::awaitable<void> echo(tcp::socket s, http::request<http::buffer_body> req) {
    websocket::stream<tcp::socket> ws(std::move(s));
    ws.read_message_max(64u << 20);
    auto [aec] = co_await ws.async_accept(req, kTuple);
    if (aec) co_return;
    beast::flat_buffer msg;
    for (int i = 0; i < 1'000'000; ++i) {
      auto [rec, n] = co_await ws.async_read(msg, kTuple);
      if (rec) co_return;
      ws.binary(ws.got_binary());
      auto [wec, w] = co_await ws.async_write(msg.data(), kTuple);
      if (wec) co_return;
      msg.consume(msg.size());
    }
  }

  asio::io_context& ioc_;
  tcp::acceptor acc_;
};

// The site's own process: prints "site PORT", serves until SIGTERM (at most
// three hours). Port 0 picks one; a restart asks for the same again.
inline int runChaosSite(std::uint16_t port) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the site's thread starts
  signal(SIGPIPE, SIG_IGN);
  asio::io_context ioc;
  std::unique_ptr<ChaosSite> site;
  try {
    site = std::make_unique<ChaosSite>(ioc, port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "chaos site: %s\n", e.what());
    return 1;
  }
  std::printf("site %u\n", static_cast<unsigned>(site->port()));
  std::fflush(stdout);
  std::thread t([&] { ioc.run(); });
  timespec limit{3 * 3600, 0};
  sigtimedwait(&stop, nullptr, &limit);
  ioc.stop();
  t.join();
  return 0;
}

}  // namespace pellowbank::bench
