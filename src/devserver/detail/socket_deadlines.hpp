// Time limits on a socket's reads and writes, watched by one timer. Setting a
// limit costs a clock read: the timer is re-armed only when a limit comes
// before it, or when it fires with a limit still ahead. A limit that passes
// cancels every operation on the socket (the visit ends either way) and is
// reported by expired().
#pragma once

#include <array>
#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace pellowbank::devserver::detail {

class SocketDeadlines {
 public:
  using Clock = std::chrono::steady_clock;
  enum Op { Read, Write };

  explicit SocketDeadlines(boost::asio::ip::tcp::socket& socket);
  ~SocketDeadlines();
  SocketDeadlines(const SocketDeadlines&) = delete;
  SocketDeadlines& operator=(const SocketDeadlines&) = delete;

  void set(Op op, Clock::time_point at);
  void clear(Op op);
  // Whether op's limit passed since it was set.
  bool expired(Op op) const;

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& s, Clock::time_point at);
  static void fired(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;  // shared with the timer's handler
};

}  // namespace pellowbank::devserver::detail
