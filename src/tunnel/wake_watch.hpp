// Signs that the tunnel's connection is dead although it looks alive, so
// that a new one is made at once instead of after the keep-alive gives up
// (up to half a minute) and a back-off: the computer woke from sleep (the
// wall clock ran ahead of the awake clock), or its network addresses
// changed. Used on the network executor only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace pellowbank::tunnel {

// "the computer woke from sleep", "the network changed" (NetErrors).
extern const Error ErrWokeFromSleep;
extern const Error ErrNetworkChanged;

struct WakeSettings {
  // How often the clocks are compared, and the lead of the wall clock over
  // the awake clock, gained since the last comparison, that means a sleep.
  std::chrono::nanoseconds check = std::chrono::seconds(3);
  std::chrono::nanoseconds jump = std::chrono::seconds(5);
  // The wall clock's lead over the awake clock; null: the system's clocks.
  std::function<std::chrono::nanoseconds()> clockLead;
  bool watchNetwork = true;
  // A wake-up first pings a live session: an answer within `probe` keeps it,
  // so a flapping Wi-Fi or a VPN coming and going does not drop a tunnel.
  std::chrono::nanoseconds probe = std::chrono::seconds(1);
  // Wake-ups reconnect at once at most this often; the rest take the back-off.
  std::chrono::nanoseconds immediateEvery = std::chrono::minutes(1);
};

class WakeWatch {
 public:
  WakeWatch(const boost::asio::any_io_executor& ex, WakeSettings settings);
  ~WakeWatch();  // stops watching
  WakeWatch(const WakeWatch&) = delete;
  WakeWatch& operator=(const WakeWatch&) = delete;

  // Whether a live session still answers.
  using Probe = std::function<boost::asio::awaitable<bool>()>;

  // The next wake-ups cancel `round`: an attempt at once, a live session
  // (given with its probe) only when the probe fails.
  void bind(Context round, Probe alive = {});
  // The next wake-ups cancel a back-off's wait if takeImmediate() allows.
  void bindWait(Context wait);
  // Rounds and waits cancelled by wake-ups so far, and the last wake-up.
  std::uint64_t count() const;
  Error last() const;
  // Whether a new attempt may go out at once after a wake-up; a yes uses
  // the turn for `immediateEvery`.
  bool takeImmediate();

 private:
  struct State;
  static boost::asio::awaitable<void> watchClock(std::shared_ptr<State> s);
  static boost::asio::awaitable<void> watchNetwork(std::shared_ptr<State> s);
  static boost::asio::awaitable<void> probe(std::shared_ptr<State> s, std::uint64_t bound);
  std::shared_ptr<State> state_;  // shared with the watching coroutines
};

}  // namespace pellowbank::tunnel
