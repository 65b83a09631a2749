// A local site for tests: a loopback listener whose every connection runs a
// coroutine of the test's, and helpers that read from and write to it.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "base/ascii.hpp"
#include "base/await.hpp"
#include "tunnel/local_dialer.hpp"

namespace pellowbank::testing {

template <class T>
using Task = boost::asio::awaitable<T>;

// A local site on 127.0.0.1 whose every connection runs `behave`.
class TestSite {
 public:
  using tcp = boost::asio::ip::tcp;
  TestSite(boost::asio::io_context& io, std::function<Task<void>(tcp::socket)> behave)
      : acceptor_(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)), behave_(std::move(behave)) {
    boost::asio::co_spawn(io, loop(), boost::asio::detached);
  }
  tunnel::LocalSite addr() const { return {.host = "localhost", .port = acceptor_.local_endpoint().port()}; }
  void stop() { acceptor_.close(); }

 private:
  Task<void> loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      boost::asio::co_spawn(acceptor_.get_executor(), behave_(std::move(s)), boost::asio::detached);
    }
  }
  tcp::acceptor acceptor_;
  std::function<Task<void>(tcp::socket)> behave_;
};

// A loopback port that nothing listens on (it was free a moment ago).
inline tunnel::LocalSite closedSite(boost::asio::io_context& io) {
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return {.host = "localhost", .port = probe.local_endpoint().port()};
}

inline Task<std::string> readUntil(boost::asio::ip::tcp::socket& s, std::string_view marker) {
  std::string got;
  char buf[4096];
  while (got.find(marker) == std::string::npos) {
    auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(buf), kTuple);
    if (ec) break;
    got.append(buf, n);
  }
  co_return got;
}

// Reads until `size` bytes came or the peer ended.
inline Task<std::string> readCount(boost::asio::ip::tcp::socket& s, std::size_t size) {
  std::string got;
  char buf[65536];
  while (got.size() < size) {
    auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(buf), kTuple);
    if (ec) break;
    got.append(buf, n);
  }
  co_return got;
}

inline Task<std::string> readAll(boost::asio::ip::tcp::socket& s) { return readCount(s, std::string::npos); }

// One request: its head, then the body its Content-Length gives.
inline Task<std::string> readRequest(boost::asio::ip::tcp::socket& s) {
  std::string got = co_await readUntil(s, "\r\n\r\n");
  const auto end = got.find("\r\n\r\n");
  if (end == std::string::npos) co_return got;
  std::string lower = ascii::lower(std::string_view(got).substr(0, end + 2));
  std::size_t length = 0;
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
    length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
  if (got.size() < end + 4 + length) got += co_await readCount(s, end + 4 + length - got.size());
  co_return got;
}

inline Task<void> send(boost::asio::ip::tcp::socket& s, std::string data) {
  co_await boost::asio::async_write(s, boost::asio::buffer(data), kTuple);
}

}  // namespace pellowbank::testing
