// The visitor's side of a front-door connection: reads under time limits
// into one buffer, writes under the body's time limit, our own answers, and
// the connection's end.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "devserver/detail/socket_deadlines.hpp"

namespace pellowbank::devserver::detail {

class VisitorConn {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kChunk = 64 * 1024;

  struct ReadResult {
    boost::system::error_code ec;
    std::size_t n = 0;
    bool timedOut = false;
  };

  VisitorConn(boost::asio::ip::tcp::socket socket, Clock::duration writeLimit);

  boost::asio::any_io_executor executor() { return sock_.get_executor(); }
  // Bytes read and not yet sent on.
  boost::beast::flat_buffer& in() { return in_; }

  // Reads what the visitor sends next into in(), for at most `limit` (none
  // when zero). Bytes that came in time count even when the limit passed.
  boost::asio::awaitable<ReadResult> read(Clock::duration limit, std::size_t most = kChunk);
  // False when the visitor is gone or too slow to take the bytes.
  boost::asio::awaitable<bool> write(const void* data, std::size_t n);
  // One of our own answers, a short text; the connection ends after it.
  boost::asio::awaitable<void> refuse(unsigned status, std::string_view reason, std::string_view text);

  // Ends the pending read (and write).
  void cancel();
  void close();
  // Tells the visitor no more bytes come (after a raw relay's answer ended).
  void shutdownSend();
  // The orderly end; after a refusal the visitor's last bytes are drained
  // first, so that closing does not reset the connection under the answer.
  boost::asio::awaitable<void> finish();

 private:
  boost::asio::ip::tcp::socket sock_;
  SocketDeadlines deadlines_;
  Clock::duration writeLimit_;
  boost::beast::flat_buffer in_;
  bool refused_ = false;
};

}  // namespace pellowbank::devserver::detail
