// A raw visitor of the front door.
#pragma once

#include "base/await.hpp"
#include "devserver/harness/http.hpp"

namespace pellowbank::devserver::test {

// connect() makes the stream the other methods use, so it comes first. Each call renews the 10 s
// deadline, since a tcp_stream deadline runs from when it was set.
struct Visitor {
  std::unique_ptr<beast::tcp_stream> s;
  // Holds what a read took beyond one response; the next read() or readToEnd() starts with it, so
  // pipelined answers are not lost.
  beast::flat_buffer buf;

  asio::awaitable<Error> connect(std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    s = std::make_unique<beast::tcp_stream>(ex);
    s->expires_after(10s);
    auto [ec] = co_await s->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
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
    // An answer to HEAD may state a length yet carries no body; without skip the parser would wait
    // for one.
    p.skip(head);
    s->expires_after(10s);
    auto [ec, n] = co_await http::async_read(*s, buf, p, kTuple);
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
      auto [ec, n] = co_await s->async_read_some(asio::buffer(chunk), kTuple);
      out.append(chunk, n);
      if (ec) break;
    }
    co_return out;
  }
};

// extra is whole header lines, each with its own line end; the last one written here closes the
// header.
inline std::string get(std::string host, std::string target = "/", std::string extra = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

}  // namespace pellowbank::devserver::test
