/*
 * Reads and writes HTTP messages over one socket, with in_ as the state shared by the reading
 * calls. A socket read may bring more than the header asked for; readHeader leaves that surplus in
 * in_, and skipBody takes it from there before it reads the socket again. A message's body must
 * therefore be consumed before the next readHeader, or its bytes would be parsed as a header.
 * Failures come back as an empty optional, a short count or false.
 */
#include "tunnel/http_peer.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/await.hpp"

namespace pellowbank::bench::tunnel {

namespace {

constexpr std::size_t kBig = 256 * 1024;  // transfer buffers on every side
constexpr std::size_t kMaxHeader = 64 * 1024;

const std::vector<char>& filler() {
  static const std::vector<char> buf(kBig, 'b');
  return buf;
}

}  // namespace

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> headerValue(std::string_view head, std::string_view name) {
  // Starting at the first CR LF passes over the request or status line, so it is not matched as a
  // field.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    std::size_t start = pos + 2, end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto colon = line.find(':');
    // Only the field's side is lowered, so callers must pass the name in lower case.
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == name) {
      auto v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return std::string(v);
    }
    pos = end;
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> HttpPeer::readHeader() {
  std::size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so in_ can pass the limit by up to one 4,096-byte chunk.
    if (in_.size() > kMaxHeader) co_return std::nullopt;
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(chunk_), kTuple);
    if (ec) co_return std::nullopt;
    in_.append(chunk_.data(), n);
  }
  std::string head = in_.substr(0, end + 4);
  in_.erase(0, end + 4);
  co_return head;
}

asio::awaitable<std::size_t> HttpPeer::skipBody(std::size_t n, std::string* keep) {
  std::size_t got = std::min(n, in_.size());
  if (keep) keep->append(in_, 0, got);
  in_.erase(0, got);
  while (got < n) {
    if (!big_) big_ = std::make_unique_for_overwrite<char[]>(kBig);
    // Never asks for more than the body still lacks, which keeps a following message out of the
    // buffer: with n 10,000 and 3,000 already in in_, at most 7,000 are read here.
    auto [ec, k] = co_await s_.async_read_some(asio::buffer(big_.get(), std::min(kBig, n - got)), kTuple);
    if (keep) keep->append(big_.get(), k);
    got += k;
    if (ec) break;
  }
  co_return got;
}

asio::awaitable<bool> HttpPeer::awaitClose() {
  in_.clear();
  for (;;) {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(chunk_), kTuple);
    if (ec) co_return ec == asio::error::eof;
  }
}

asio::awaitable<bool> HttpPeer::send(std::string_view data) {
  auto [ec, n] = co_await asio::async_write(s_, asio::buffer(data), kTuple);
  co_return !ec;
}

asio::awaitable<bool> HttpPeer::sendFiller(std::size_t n) {
  const auto& buf = filler();
  while (n > 0) {
    std::size_t k = std::min(n, buf.size());
    auto [ec, w] = co_await asio::async_write(s_, asio::buffer(buf.data(), k), kTuple);
    if (ec) co_return false;
    n -= k;
  }
  co_return true;
}

}  // namespace pellowbank::bench::tunnel
