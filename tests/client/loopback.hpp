// Loopback helpers for the account tests: a driver for one coroutine, a tiny
// HTTP server that keeps the exact bytes of every request, and a browser that
// fetches one address. Everything runs on one io_context in the test thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/await.hpp"
#include "base/context_asio.hpp"

namespace pellowbank::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The result goes through a shared pointer because runFor() may give up and return while the
// coroutine is still suspended; a later write then still has somewhere to go. emplace() also
// spares T a default constructor.
template <class T>
asio::awaitable<void> storeInto(asio::awaitable<T> aw, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(aw));
}

// Runs `aw` to its end on `ioc`, at most `limit`; nothing when it did not end.
template <class T>
std::optional<T> runFor(asio::io_context& ioc, asio::awaitable<T> aw,
                        std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  auto out = std::make_shared<std::optional<T>>();
  asio::co_spawn(ioc, storeInto(std::move(aw), out), asio::detached);
  auto until = std::chrono::steady_clock::now() + limit;
  // An io_context that ran out of work in an earlier call stays stopped, and running it would
  // return at once without this.
  ioc.restart();
  while (!*out && std::chrono::steady_clock::now() < until) ioc.run_one_for(std::chrono::milliseconds(50));
  if (!*out) ADD_FAILURE() << "coroutine did not finish in time";
  return std::move(*out);
}

// Changes only ASCII letters, independent of the locale, which is all that header names need.
inline std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// One request as it came off the wire. The separate fields are cut from the same bytes as raw,
// with nothing decoded, so a target keeps its escapes and can be checked against a signature.
struct Recorded {
  std::string raw;  // header bytes exactly as received, then the body
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Gives the first header of that name in any letter case. A header present but empty gives an
  // empty string, an absent one gives nothing.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (lower(k) == lower(name)) return v;
    return std::nullopt;
  }
};

struct Reply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
};

// Answers each request with handler(request), one request per connection.
class FakeServer : public std::enable_shared_from_this<FakeServer> {
 public:
  // The constructor is private, so the object is made with new and not make_shared. The accept
  // loop and each connection hold their own reference, which keeps the server alive for as long as
  // one of them is running.
  static std::shared_ptr<FakeServer> start(asio::io_context& ioc, std::function<Reply(const Recorded&)> handler) {
    auto s = std::shared_ptr<FakeServer>(new FakeServer(ioc, std::move(handler)));
    asio::co_spawn(ioc, accept(s), asio::detached);
    return s;
  }
  ~FakeServer() = default;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Closing the acceptor makes the pending accept complete with an error, which ends the loop the
  // next time the io_context runs. Connections already taken carry on.
  void stop() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

  // Appended after the handler has returned, so a handler does not find its own request here.
  // References to elements end when the list grows.
  std::vector<Recorded> requests;
  unsigned short port = 0;

 private:
  FakeServer(asio::io_context& ioc, std::function<Reply(const Recorded&)> handler)
      : acceptor_(ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)), handler_(std::move(handler)) {
    // The acceptor was bound to port 0 and is already listening, so base() is usable as soon as
    // start() returns, and a client that connects before the loop runs waits in the queue.
    port = acceptor_.local_endpoint().port();
  }

  static asio::awaitable<void> accept(std::shared_ptr<FakeServer> self) {
    for (int i = 0; i < 1000; ++i) {
      auto [ec, sock] = co_await self->acceptor_.async_accept(kTuple);
      if (ec) co_return;
      // Each connection gets a coroutine of its own, so one that stalls does not keep the next
      // from being accepted.
      asio::co_spawn(self->acceptor_.get_executor(), serve(self, std::move(sock)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<FakeServer> self, tcp::socket sock) {
    std::string buf;
    // The read may take in more than the headers. n counts up to and including the blank line, and
    // what lies beyond it in buf is the start of the body.
    auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n", kTuple);
    if (ec) co_return;
    Recorded r;
    std::string head = buf.substr(0, n);
    r.body = buf.substr(n);
    std::size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    // Cut at the first and the last space. In "GET /a HTTP/1.1" these are at 3 and 6, so the
    // target is the 6 - 3 - 1 = 2 characters from position 4.
    auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    r.version = line.substr(sp2 + 1);
    // head ends with two line breaks. Stopping two bytes early leaves out the blank line, which
    // would otherwise be taken for a header.
    for (std::size_t at = lineEnd + 2; at < head.size() - 2;) {
      auto end = head.find("\r\n", at);
      std::string h = head.substr(at, end - at);
      auto colon = h.find(':');
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(h.substr(0, colon), value);
      at = end + 2;
    }
    std::size_t length = 0;
    if (auto cl = r.header("Content-Length")) length = std::stoul(*cl);
    // Only the part not yet received is read: with a length of 10 and 4 bytes in hand, 6 more.
    // Without a Content-Length the body is whatever came with the headers.
    if (r.body.size() < length) {
      std::string rest(length - r.body.size(), '\0');
      auto [ec2, n2] = co_await asio::async_read(sock, asio::buffer(rest), kTuple);
      if (ec2) co_return;
      r.body += rest;
    }
    r.raw = head + r.body;
    // The handler sees the finished request before it is moved into the list; the other order
    // would hand it an emptied one.
    Reply reply = self->handler_(r);
    self->requests.push_back(std::move(r));
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " + reply.contentType +
                      "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      reply.body;
    co_await asio::async_write(sock, asio::buffer(out), kTuple);
    boost::system::error_code ignored;
    // Ends only the sending side, so the client sees the end of the answer. Closing a socket with
    // unread input can reset the connection and lose the answer, hence the bounded reading that
    // follows.
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    // Let the client read to the end before the socket goes.
    char sink[4096];
    for (int i = 0; i < 1000; ++i) {
      auto [ec3, n3] = co_await sock.async_read_some(asio::buffer(sink), kTuple);
      if (ec3) break;
    }
  }

  tcp::acceptor acceptor_;
  std::function<Reply(const Recorded&)> handler_;
};

// ok stays false, with the other fields at their defaults, when the address has another form, the
// connection fails or no complete header block arrives.
struct Fetched {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  bool ok = false;   // connected and read an answer
};

// GET of an http://127.0.0.1:port/... address, as a browser would.
inline asio::awaitable<Fetched> browserGet(std::string url) {
  Fetched f;
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) co_return f;
  auto slash = url.find('/', prefix.size());
  auto port = static_cast<unsigned short>(std::stoi(url.substr(prefix.size(), slash - prefix.size())));
  std::string target = slash == std::string::npos ? "/" : url.substr(slash);
  tcp::socket sock(co_await asio::this_coro::executor);
  auto [ec] = co_await sock.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), kTuple);
  if (ec) co_return f;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUser-Agent: test-browser\r\nConnection: close\r\n\r\n";
  auto [ec2, n2] = co_await asio::async_write(sock, asio::buffer(req), kTuple);
  if (ec2) co_return f;
  std::string all;
  // The request asked for the connection to be closed, so the end of the stream marks the end of
  // the answer and no length is looked at.
  co_await asio::async_read(sock, asio::dynamic_buffer(all), kTuple);  // to EOF; the error is expected
  auto split = all.find("\r\n\r\n");
  if (split == std::string::npos) co_return f;
  f.head = all.substr(0, split);
  f.body = all.substr(split + 4);
  // "HTTP/1.1 " is 9 characters long, and the three digits after it are the status.
  f.status = std::stoi(f.head.substr(9, 3));
  f.ok = true;
  co_return f;
}

// True when something accepts connections on 127.0.0.1:port.
inline asio::awaitable<bool> listening(unsigned short port) {
  // The probe closes when the coroutine returns. FakeServer drops such a connection unrecorded,
  // since it ends before any headers arrive.
  tcp::socket sock(co_await asio::this_coro::executor);
  auto [ec] = co_await sock.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                                          kTuple);
  co_return !ec;
}

}  // namespace pellowbank::testing
