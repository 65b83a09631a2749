// An in-memory yamux::Stream for driving stream handlers from a test: the
// test feeds the "server" side (push, finish, resetFromPeer) and reads what
// the handler wrote.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <cstring>
#include <string>

#include "base/await.hpp"
#include "yamux/yamux.hpp"

namespace pellowbank::testing {

class FakeStream : public yamux::Stream {
 public:
  explicit FakeStream(boost::asio::any_io_executor ex) : wake_(ex, boost::asio::steady_timer::time_point::max()) {}

  // Peer side.
  void push(std::string_view bytes) { in_ += bytes; poke(); }
  void finish() { fin_ = true; poke(); }
  void resetFromPeer() { reset_ = true; poke(); }
  const std::string& written() const { return out_; }
  bool closed() const { return closed_; }
  bool wasReset() const { return resetByUs_; }
  std::size_t maxWrite() const { return maxWrite_; }

  // Waits until the handler closed or reset its side (or `limit` passes).
  boost::asio::awaitable<void> waitClosed(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!closed_ && !resetByUs_ && std::chrono::steady_clock::now() < until) co_await nap();
  }

  std::uint32_t id() const override { return 1; }

  boost::asio::awaitable<Result<std::size_t>> readSome(boost::asio::mutable_buffer buf) override {
    for (;;) {
      if (reset_ || resetByUs_) co_return Error::New("stream reset");
      if (pos_ < in_.size()) {
        std::size_t n = std::min(buf.size(), in_.size() - pos_);
        std::memcpy(buf.data(), in_.data() + pos_, n);
        pos_ += n;
        co_return n;
      }
      if (fin_) co_return ErrEOF;
      co_await nap();
    }
  }

  boost::asio::awaitable<Error> write(boost::asio::const_buffer buf) override {
    if (reset_ || resetByUs_) co_return Error::New("stream reset");
    if (closed_) co_return Error::New("stream closed");
    maxWrite_ = std::max(maxWrite_, buf.size());
    out_.append(static_cast<const char*>(buf.data()), buf.size());
    co_return Error();
  }

  void close() override { closed_ = true; poke(); }
  void reset() override { resetByUs_ = true; poke(); }

 private:
  boost::asio::awaitable<void> nap() {
    wake_.expires_after(std::chrono::milliseconds(5));
    co_await wake_.async_wait(kTuple);
  }
  void poke() { wake_.cancel(); }

  boost::asio::steady_timer wake_;
  std::string in_, out_;
  std::size_t pos_ = 0, maxWrite_ = 0;
  bool fin_ = false, reset_ = false, closed_ = false, resetByUs_ = false;
};

}  // namespace pellowbank::testing
