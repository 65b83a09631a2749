/*
 * Closes a TCP connection gently: it ends the sending side, then reads and discards what the peer
 * still sends, up to about 1 MiB, before the real close.
 */
#include "devserver/detail/linger.hpp"

#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/await.hpp"

namespace pellowbank::devserver::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<void> lingerClose(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  constexpr std::size_t kMaxDrain = 1 << 20;
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // One timer covers the whole drain, so a peer that trickles bytes cannot extend it. Closing with
  // input unread could make TCP send a reset and lose our last bytes.
  asio::steady_timer timer(socket.get_executor(), std::chrono::seconds(1));
  std::array<char, 16384> buf;
  for (std::size_t total = 0; total < kMaxDrain;) {
    auto v = co_await (socket.async_read_some(asio::buffer(buf), kTuple) || timer.async_wait(kTuple));
    if (v.index() == 1) break;
    auto [rec, n] = std::get<0>(v);
    if (rec) break;
    total += n;
  }
  socket.close(ec);
}

}  // namespace pellowbank::devserver::detail
