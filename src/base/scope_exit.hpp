// Runs a function when the scope ends, however it ends: a return, a
// co_return, an exception, or a suspended coroutine destroyed.
#pragma once

#include <utility>

namespace pellowbank {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

}  // namespace pellowbank
