#include "tunnel/wake_watch.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/platform.hpp"
#include "tunnel/address_changes.hpp"

namespace pellowbank::tunnel {

namespace asio = boost::asio;

const Error ErrWokeFromSleep = Error::Typed(NetError{}, "the computer woke from sleep");
const Error ErrNetworkChanged = Error::Typed(NetError{}, "the network changed");

namespace {

std::chrono::nanoseconds systemClockLead() {
  auto wall = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(wall) - platform::awakeTime();
}

}  // namespace

struct WakeWatch::State {
  State(const asio::any_io_executor& ex, WakeSettings s) : settings(std::move(s)), timer(ex) {
    if (!settings.clockLead) settings.clockLead = systemClockLead;
  }

  void wake(const Error& why) {
    ++count;
    last = why;
    if (round) round->cancel();
  }

  WakeSettings settings;
  asio::steady_timer timer;
  std::unique_ptr<AddressChanges> addresses;
  std::optional<Context> round;
  std::uint64_t count = 0;
  Error last;
  bool stopped = false;
};

namespace {
constexpr auto tok = asio::as_tuple(asio::use_awaitable);
}  // namespace

asio::awaitable<void> WakeWatch::watchClock(std::shared_ptr<State> s) {
  auto lead = s->settings.clockLead();
  while (!s->stopped) {
    s->timer.expires_after(s->settings.check);
    co_await s->timer.async_wait(tok);
    if (s->stopped) co_return;
    auto now = s->settings.clockLead();
    if (now - lead > s->settings.jump) s->wake(ErrWokeFromSleep);
    lead = now;
  }
}

asio::awaitable<void> WakeWatch::watchNetwork(std::shared_ptr<State> s) {
  for (;;) {
    bool changed = co_await s->addresses->next();  // not inside a condition (g++ 12)
    if (!changed || s->stopped) co_return;
    s->wake(ErrNetworkChanged);
  }
}

WakeWatch::WakeWatch(const asio::any_io_executor& ex, WakeSettings settings)
    : state_(std::make_shared<State>(ex, std::move(settings))) {
  asio::co_spawn(ex, watchClock(state_), asio::detached);
  if (state_->settings.watchNetwork) {
    state_->addresses = watchAddresses(ex);
    asio::co_spawn(ex, watchNetwork(state_), asio::detached);
  }
}

WakeWatch::~WakeWatch() {
  state_->stopped = true;
  state_->round.reset();
  state_->timer.cancel();
  if (state_->addresses) state_->addresses->close();
}

void WakeWatch::bind(Context round) { state_->round = std::move(round); }

std::uint64_t WakeWatch::count() const { return state_->count; }

Error WakeWatch::last() const { return state_->last; }

}  // namespace pellowbank::tunnel
