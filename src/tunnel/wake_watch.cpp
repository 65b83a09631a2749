/*
 * Two detached coroutines, one comparing clocks and one waiting for address changes, report to a
 * shared State, which cancels whatever context is bound at that moment. What a wake-up does
 * depends on the binding: an attempt is cancelled outright, a session only after a failed probe, a
 * wait only if an immediate turn is free. The coroutines hold State by shared_ptr, so they may
 * finish after the WakeWatch is gone; its destructor tells them to stop.
 */
#include "tunnel/wake_watch.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/await.hpp"
#include "platform/platform.hpp"
#include "tunnel/address_changes.hpp"

namespace pellowbank::tunnel {

namespace asio = boost::asio;

const Error ErrWokeFromSleep = Error::Typed(NetError{}, "the computer woke from sleep");
const Error ErrNetworkChanged = Error::Typed(NetError{}, "the network changed");

namespace {

// The value itself means nothing; only its growth between two checks does.
std::chrono::nanoseconds systemClockLead() {
  auto wall = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(wall) - platform::awakeTime();
}
}  // namespace

struct WakeWatch::State : std::enable_shared_from_this<State> {
  State(const asio::any_io_executor& ex, WakeSettings s) : settings(std::move(s)), timer(ex) {
    if (!settings.clockLead) settings.clockLead = systemClockLead;
  }

  void bind(Context r, Probe probe, bool wait) {
    round = std::move(r);
    alive = std::move(probe);
    waiting = wait;
    ++binds;
  }

  void wake(const Error& why) {
    // Recorded even when nothing is bound or the round is kept.
    last = why;
    if (!round || round->done()) return;
    if (alive) {
      // A burst of wake-ups shares the probe already running.
      if (!probing) asio::co_spawn(timer.get_executor(), WakeWatch::probe(shared_from_this(), binds), asio::detached);
      return;
    }
    if (waiting && !takeImmediate()) return;
    end();
  }

  void end() {
    // Counted before the cancel, so that whoever the cancel resumes finds the count changed and
    // knows the cause.
    ++count;
    round->cancel();
  }

  bool takeImmediate() {
    auto now = std::chrono::steady_clock::now();
    // A refusal does not move the mark: with one minute, after a yes at 0 s a wake-up at 59 s is
    // refused and one at 60 s allowed.
    if (lastImmediate && now - *lastImmediate < settings.immediateEvery) return false;
    lastImmediate = now;
    return true;
  }

  WakeSettings settings;
  asio::steady_timer timer;
  std::unique_ptr<AddressChanges> addresses;
  std::optional<Context> round;
  Probe alive;
  bool waiting = false;
  std::uint64_t binds = 0;  // so that a late probe's failure spares a newer round
  bool probing = false;
  std::optional<std::chrono::steady_clock::time_point> lastImmediate;
  std::uint64_t count = 0;
  Error last;
  bool stopped = false;
};

asio::awaitable<void> WakeWatch::watchClock(std::shared_ptr<State> s) {
  auto lead = s->settings.clockLead();
  while (!s->stopped) {
    s->timer.expires_after(s->settings.check);
    co_await s->timer.async_wait(kTuple);
    if (s->stopped) co_return;
    auto now = s->settings.clockLead();
    // With the defaults, a 20 s sleep between checks adds about 20 s to the lead and counts; a 4 s
    // one does not. Setting the wall clock forward by more than the jump looks the same.
    if (now - lead > s->settings.jump) s->wake(ErrWokeFromSleep);
    // Moved on at each check, so slow drift never adds up to a jump.
    lead = now;
  }
}

asio::awaitable<void> WakeWatch::watchNetwork(std::shared_ptr<State> s) {
  for (;;) {
    bool changed = co_await s->addresses->next();  // named (g++ 12, base/await.hpp)
    if (!changed || s->stopped) co_return;
    s->wake(ErrNetworkChanged);
  }
}

asio::awaitable<void> WakeWatch::probe(std::shared_ptr<State> s, std::uint64_t bound) {
  s->probing = true;
  Probe alive = s->alive;  // a copy: a new bind may replace it while this waits
  bool answered = co_await alive();
  s->probing = false;
  // The round may have changed during the wait: a probe begun at bind 4 that fails after bind 5
  // must not cancel the newer round.
  if (answered || s->stopped || s->binds != bound || !s->round || s->round->done()) co_return;
  s->end();
}

WakeWatch::WakeWatch(const asio::any_io_executor& ex, WakeSettings settings)
    : state_(std::make_shared<State>(ex, std::move(settings))) {
  asio::co_spawn(ex, watchClock(state_), asio::detached);
  if (state_->settings.watchNetwork) {
    // Set before the coroutine starts, as watchNetwork uses it without a check.
    state_->addresses = watchAddresses(ex);
    asio::co_spawn(ex, watchNetwork(state_), asio::detached);
  }
}

WakeWatch::~WakeWatch() {
  // Set before the cancel and close below, which resume the coroutines to look at it. The bound
  // round is let go, not cancelled.
  state_->stopped = true;
  state_->round.reset();
  state_->alive = nullptr;
  state_->timer.cancel();
  if (state_->addresses) state_->addresses->close();
}

void WakeWatch::bind(Context round, Probe alive) { state_->bind(std::move(round), std::move(alive), false); }

void WakeWatch::bindWait(Context wait) { state_->bind(std::move(wait), nullptr, true); }

std::uint64_t WakeWatch::count() const { return state_->count; }

Error WakeWatch::last() const { return state_->last; }

bool WakeWatch::takeImmediate() { return state_->takeImmediate(); }

}  // namespace pellowbank::tunnel
