// A small local site on loopback.
#pragma once

#include "base/await.hpp"
#include "devserver/harness/common.hpp"

namespace pellowbank::devserver::test {

// Answers on loopback: by default with "TAG METHOD TARGET BODY" and keep-alive;
// a few paths misbehave on purpose (see serveOne). Keeps each request's raw
// bytes.
class LocalSite : public std::enable_shared_from_this<LocalSite> {
 public:
  explicit LocalSite(std::string tag) : tag_(std::move(tag)) {}

  // Port 0 lets the system pick a free port, which addr() then reports, so start() comes before
  // addr() and stop(): acc_ is null until then. The site must be owned by a shared_ptr, or
  // shared_from_this() throws.
  asio::awaitable<void> start() {
    auto ex = co_await asio::this_coro::executor;
    acc_ = std::make_unique<tcp::acceptor>(ex,
                                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(acc_->get_executor(), acceptLoop(shared_from_this()), asio::detached);
  }
  tunnel::LocalSite addr() const { return {.host = "127.0.0.1", .port = acc_->local_endpoint().port()}; }
  // Closing makes the pending accept fail, which ends acceptLoop. Connections already taken run
  // on, each with its own reference to the site.
  void stop() {
    boost::system::error_code ec;
    acc_->close(ec);
  }

  // Pushed when a request is complete and before it is answered, so a client holding the answer
  // finds its request here. A request cut off midway leaves no entry.
  std::vector<std::string> raw;  // each request as it arrived

 private:
  static asio::awaitable<void> acceptLoop(std::shared_ptr<LocalSite> self) {
    for (;;) {
      auto [ec, s] = co_await self->acc_->async_accept(kTuple);
      if (ec) co_return;
      s.set_option(tcp::no_delay(true));
      asio::co_spawn(self->acc_->get_executor(), serve(self, std::move(s)), asio::detached);
    }
  }

  // One connection, request after request. buf outlives the parser of a single request, so bytes
  // of a pipelined next request are kept for the next turn.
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
          // Copy before consume() drops them, and just the n bytes the parser took: what is left
          // may belong to the next request.
          raw.append(static_cast<const char*>(buf.data().data()), n);
          buf.consume(n);
          if (ec && ec != http::error::need_more) co_return;
          if (n > 0) continue;
        }
        auto [ec, n] = co_await s.async_read_some(buf.prepare(4096), kTuple);
        if (ec) co_return;
        buf.commit(n);
      }
      self->raw.push_back(raw);
      auto& req = p.get();
      std::string target(req.target());
      std::string answer;
      if (target == "/ws") {
        // Bytes the client sent right behind its request may already be in buf, so the echo loop
        // looks there before it reads.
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
          auto [ec, n] = co_await s.async_read_some(buf.prepare(4096), kTuple);
          if (ec) co_return;
          buf.commit(n);
        }
      }
      if (target == "/close") {
        // No length and no chunking: the body ends when the connection does, so returning, which
        // destroys the socket, is part of the answer.
        answer = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil-close:" + self->tag_;
        (void)co_await writeCut(s, answer);
        co_return;
      }
      if (target == "/chunked") {
        answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
      } else if (target == "/coded-with-length") {
        // The last coding is not chunked, yet a length is given, so the two headers disagree on
        // where the body ends; the connection stays open afterwards.
        answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nok";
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
          auto [ec, n] = co_await asio::async_write(s, asio::buffer(more), kTuple);
          if (ec) co_return;
        }
        // Holds the socket open, since returning would close it and the peer would see an end
        // instead of silence.
        co_await sleep(10s);
        co_return;
      } else if (target.rfind("/header/", 0) == 0) {
        // An answer whose header holds a field of N bytes, written 1 KiB at a time.
        answer = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(std::stoul(target.substr(8)), 'h') +
                 "\r\nContent-Length: 2\r\n\r\nok";
        for (std::size_t at = 0; at < answer.size(); at += 1024) {
          auto [ec, n] = co_await asio::async_write(s, asio::buffer(answer.substr(at, 1024)), kTuple);
          if (ec) co_return;
          co_await sleep(1ms);
        }
        continue;
      } else if (target == "/hang") {
        co_await sleep(60s);
        co_return;
      } else if (target.rfind("/big/", 0) == 0) {
        std::size_t n = std::stoul(target.substr(5));
        std::string body(n, 'x');
        // A running alphabet (byte 27 is 'b') shows lost or shifted bytes that a uniform fill
        // would hide.
        for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 26);
        answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + body;
      } else {
        std::string body = self->tag_ + " " + std::string(req.method_string()) + " " + target + " " + req.body();
        // A HEAD answer states the length its body would have but sends none. With tag A, GET /x
        // without a body gives "A GET /x ", 9 bytes with the trailing space.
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

}  // namespace pellowbank::devserver::test
