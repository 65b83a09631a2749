/*
 * Passes cancellation from parent to child and serves deadlines from one timer thread. derive
 * registers a callback with the parent and enters the deadline in DeadlineTimer; a cancel, the
 * parent's end or the timer then leads to finish, which takes effect once. Callbacks run without
 * the state's lock, on whichever thread ended the context, the timer's included. Links between
 * states are weak, so neither the parent nor the timer keeps a child alive.
 */
#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace pellowbank {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::Typed(NetError{true}, "context deadline exceeded");

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  // Empty while the context is live; finish sets it once, under mu.
  Error err;
  std::optional<Context::Clock::time_point> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // Starts at 1 because an id of 0 means "nothing registered" in CancelRegistration.
  std::uint64_t nextId = 1;
  CancelRegistration parentLink;  // removes us from the parent when we go
  std::uint64_t timerId = 0;

  void finish(const Error& why);
  ~ContextState();
};

namespace {

// One thread serves every deadline of the process. Entries hold weak
// references, so a context that dies early costs nothing but its slot, which
// is removed when the context ends.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    // Destroying a joinable std::thread calls std::terminate, so this object must not be a static
    // that is destroyed at exit.
    static DeadlineTimer* t = new DeadlineTimer;  // lives for the process
    return *t;
  }

  std::uint64_t add(Context::Clock::time_point at, std::weak_ptr<ContextState> s) {
    std::lock_guard lk(mu_);
    std::uint64_t id = ++next_;
    // The id in the key keeps two contexts with the same deadline apart.
    auto entry = entries_.emplace(Key{at, id}, std::move(s)).first;
    ids_.emplace(id, at);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    // The thread sleeps until the earliest deadline; only a new earliest one
    // changes that. Waking it for every later one (each forwarded request
    // adds one) would cost a thread switch per request.
    if (entry == entries_.begin()) cv_.notify_one();
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = ids_.find(id);
    // The loop may already have taken the entry, so an unknown id is normal.
    if (it == ids_.end()) return;
    entries_.erase(Key{it->second, id});
    ids_.erase(it);
  }

 private:
  using Key = std::pair<Context::Clock::time_point, std::uint64_t>;

  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be removed while we wait.
      const auto at = first->first.first;
      if (Context::Clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      std::weak_ptr<ContextState> weak = std::move(first->second);
      ids_.erase(first->first.second);
      entries_.erase(first);
      // finish calls remove, which locks mu_, and its callbacks may add new deadlines; holding the
      // lock here would deadlock.
      lk.unlock();
      if (auto state = weak.lock()) state->finish(ErrDeadlineExceeded);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<ContextState>> entries_;
  std::map<std::uint64_t, Context::Clock::time_point> ids_;
  std::uint64_t next_ = 0;
  std::thread thread_;
};

}  // namespace

void ContextState::finish(const Error& why) {
  std::map<std::uint64_t, std::function<void()>> run;
  std::uint64_t timer = 0;
  {
    std::lock_guard lk(mu);
    if (err) return;
    err = why;
    // Taken out under the lock but run after it: a child's callback locks this same mutex to read
    // err.
    run.swap(callbacks);
    timer = timerId;
    timerId = 0;
  }
  if (timer) DeadlineTimer::get().remove(timer);
  parentLink.reset();
  for (auto& [id, fn] : run) fn();
}

ContextState::~ContextState() {
  if (timerId) DeadlineTimer::get().remove(timerId);
}

}  // namespace detail

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (auto s = state_.lock(); s && id_) {
    std::lock_guard lk(s->mu);
    // Once finish has swapped the callbacks out this erases nothing, so a callback may still run
    // during or after reset.
    s->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const auto root = std::make_shared<detail::ContextState>();
  return Context(root);
}

Context Context::derive(std::optional<Clock::time_point> deadline) const {
  auto s = std::make_shared<detail::ContextState>();
  auto parentDeadline = this->deadline();
  // The earlier deadline wins: with 5 s left on the parent, withTimeout(30 s) yields 5 s.
  if (parentDeadline && (!deadline || *parentDeadline < *deadline)) deadline = parentDeadline;
  s->deadline = deadline;
  Context c(s);
  std::weak_ptr<detail::ContextState> weak = s;
  std::weak_ptr<detail::ContextState> parentWeak = s_;
  // If the parent has already ended, onCancel runs this at once and the child is finished here,
  // which is why done() is tested below.
  s->parentLink = onCancel([weak, parentWeak] {
    auto child = weak.lock();
    auto parent = parentWeak.lock();
    if (!child || !parent) return;
    Error why;
    {
      std::lock_guard lk(parent->mu);
      why = parent->err;
    }
    child->finish(why);
  });
  if (deadline && !c.done()) {
    if (Clock::now() >= *deadline) {
      s->finish(ErrDeadlineExceeded);
    } else {
      auto id = detail::DeadlineTimer::get().add(*deadline, weak);
      bool late = false;
      {
        // The timer or the parent may end the context between add and this lock. finish then saw
        // timerId 0 and removed nothing, so the entry is removed here.
        std::lock_guard lk(s->mu);
        if (s->err) late = true;
        else s->timerId = id;
      }
      if (late) detail::DeadlineTimer::get().remove(id);
    }
  }
  return c;
}

Context Context::child() const { return derive(std::nullopt); }
Context Context::withDeadline(Clock::time_point d) const { return derive(d); }
Context Context::withTimeout(Clock::duration t) const { return derive(Clock::now() + t); }

void Context::cancel() const {
  // Background's state is shared by the whole process; ending it would end the contexts derived
  // from it.
  if (s_ == Background().s_) return;
  s_->finish(ErrCanceled);
}

bool Context::done() const {
  std::lock_guard lk(s_->mu);
  return static_cast<bool>(s_->err);
}

Error Context::err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

CancelRegistration Context::onCancel(std::function<void()> fn) const {
  CancelRegistration r;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->err) {
      r.state_ = s_;
      r.id_ = s_->nextId++;
      s_->callbacks.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  // The context had already ended, so fn, not moved from on this path, runs on the caller's thread
  // before onCancel returns, and the registration stays empty.
  fn();
  return r;
}

}  // namespace pellowbank
