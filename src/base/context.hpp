// Contexts: a cancellation tree with deadlines.
//
// A Context is a handle on a node; copies share it. Cancelling a node cancels
// every node derived from it. A deadline cancels the node by itself with
// ErrDeadlineExceeded. All operations are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace pellowbank {

// "context canceled": the context was cancelled by its owner.
extern const Error ErrCanceled;
// "context deadline exceeded": the deadline passed (a NetError with timeout).
extern const Error ErrDeadlineExceeded;

namespace detail {
struct ContextState;
}

class Context;

// Keeps a cancellation callback registered; dropping it unregisters.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  ~CancelRegistration();
  void reset();

 private:
  friend class Context;
  std::weak_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline.
  static Context Background();

  // A cancellable child.
  Context child() const;
  // A child that ends by itself at `deadline` (or the parent's, if earlier).
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const;

  // Cancels this node and its descendants with ErrCanceled. Idempotent; a
  // no-op on Background.
  void cancel() const;

  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, "no error" before.
  Error err() const;
  std::optional<Clock::time_point> deadline() const;

  // Runs fn once when the context ends, on the thread that ends it, or at
  // once on this thread if it has already ended. fn must not reference
  // objects that can die before the registration is dropped.
  [[nodiscard]] CancelRegistration onCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  Context derive(std::optional<Clock::time_point> deadline) const;
  std::shared_ptr<detail::ContextState> s_;
};

}  // namespace pellowbank
