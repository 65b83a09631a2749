// HTTP/1.1 as far as the benchmark's site and visitors need it: a message's
// header block, its body read or skipped, and bodies of filler bytes.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bench_util.hpp"

namespace pellowbank::bench::tunnel {

std::string lower(std::string_view s);

// The value of a header field in a header block (without its last CR LF).
std::optional<std::string> headerValue(std::string_view head, std::string_view name);

// One HTTP/1.1 connection: reads an incoming message's header into `in`
// and its body into nowhere.
class HttpPeer {
 public:
  explicit HttpPeer(tcp::socket s) : s_(std::move(s)) {}
  tcp::socket& socket() { return s_; }

  // The header block of the next message (up to and including its blank
  // line), or nothing at the end or on an error.
  asio::awaitable<std::optional<std::string>> readHeader();

  // Reads `n` body bytes (all up to the end when n is SIZE_MAX), keeping
  // them in `keep` if given; gives how many came.
  asio::awaitable<std::size_t> skipBody(std::size_t n, std::string* keep = nullptr);

  // Waits for the peer to close the connection (anything it still sends is
  // dropped); false on an error other than the end.
  asio::awaitable<bool> awaitClose();

  asio::awaitable<bool> send(std::string_view data);
  asio::awaitable<bool> sendFiller(std::size_t n);

 private:
  tcp::socket s_;
  std::string in_;
  std::array<char, 4096> chunk_;
  std::unique_ptr<char[]> big_;
};

}  // namespace pellowbank::bench::tunnel
