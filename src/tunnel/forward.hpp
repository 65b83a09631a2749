// Forwarding one public request: the stream's bytes to the local site and the
// answer back, unchanged, with a 502 of our own when the local site fails.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tunnel/capture.hpp"
#include "tunnel/events.hpp"
#include "tunnel/local_dialer.hpp"
#include "yamux/yamux.hpp"

namespace pellowbank::tunnel {

// Runs on the network executor until the forwarding is over; owns the stream
// and closes it last. Calls the callback at most once, with a new request id.
// With `capture` (and capture on) the exchange is kept there under that id.
boost::asio::awaitable<void> handleStream(std::shared_ptr<yamux::Stream> stream, std::shared_ptr<LocalDialer> local,
                                          EventCallback callback, std::shared_ptr<CaptureStore> capture = nullptr);

// Method and path of a request line (empty when missing).
std::pair<std::string, std::string> splitRequestLine(std::string_view line);

// "HTTP/1.1 200 OK\r\n" gives "200 OK".
std::string statusSummary(std::string_view line);

// The whole 502 answer for a message.
std::string localErrorAnswer(std::string_view message);
boost::asio::awaitable<Error> writeLocalError(yamux::Stream& sink, std::string_view message);
// The whole 503 answer for a request beyond the cap of ForwardingSlots.
std::string localBusyAnswer();

// Requests forwarded at once, each holding a connection to the local site,
// against a cap: beyond it a stream gets the 503 answer at once, so that a
// flood of slow requests cannot take every descriptor (reconnecting and
// signing in need some). Used on the network executor only.
class ForwardingSlots {
 public:
  explicit ForwardingSlots(std::size_t cap) : cap_(cap) {}
  std::size_t inUse() const { return used_; }

 private:
  friend boost::asio::awaitable<void> forwardWithin(std::shared_ptr<ForwardingSlots>, std::shared_ptr<yamux::Stream>,
                                                    std::shared_ptr<LocalDialer>, EventCallback,
                                                    std::shared_ptr<CaptureStore>);
  std::size_t cap_, used_ = 0;
};

// The cap for a descriptor limit (0: none known): the limit less a reserve
// for the tunnel's own connection, the account client, files and logs.
std::size_t forwardingCap(std::size_t descriptorLimit);

// handleStream within a free slot, or the 503 answer when there is none.
boost::asio::awaitable<void> forwardWithin(std::shared_ptr<ForwardingSlots> slots,
                                           std::shared_ptr<yamux::Stream> stream, std::shared_ptr<LocalDialer> local,
                                           EventCallback callback, std::shared_ptr<CaptureStore> capture = nullptr);

// A request line longer than this (no line feed within it) is not HTTP any
// real client sends; the stream is reset without an answer or an event.
constexpr std::size_t kMaxRequestLine = 1 << 20;

}  // namespace pellowbank::tunnel
