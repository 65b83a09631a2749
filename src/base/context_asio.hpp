// Asio glue for contexts: a function run when a context ends, and an
// operation started with a CtxCancel's token gets a terminal cancellation
// then. Everything here runs on the thread of the operation's executor.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/await.hpp"
#include "base/context.hpp"

namespace pellowbank {

// Runs fn on ex once ctx ends, unless this guard is gone by then. fn runs on
// the executor's thread, like the operations it interrupts.
class OnCancel {
 public:
  OnCancel(const Context& ctx, const boost::asio::any_io_executor& ex, std::function<void()> fn)
      : alive_(std::make_shared<std::atomic<bool>>(true)) {
    reg_ = ctx.onCancel([alive = alive_, ex, fn = std::move(fn)] {
      boost::asio::post(ex, [alive, fn] {
        if (alive->load()) fn();
      });
    });
  }
  OnCancel(const OnCancel&) = delete;
  OnCancel& operator=(const OnCancel&) = delete;
  ~OnCancel() {
    alive_->store(false);
    reg_.reset();
  }

 private:
  std::shared_ptr<std::atomic<bool>> alive_;
  CancelRegistration reg_;
};

// A completion token cancelled (terminal) when ctx ends. Keep it alive (a
// local in the coroutine) for as long as the operation runs.
class CtxCancel {
 public:
  CtxCancel(const Context& ctx, const boost::asio::any_io_executor& ex)
      : signal_(std::make_shared<boost::asio::cancellation_signal>()),
        stop_(ctx, ex, [signal = signal_] { signal->emit(boost::asio::cancellation_type::terminal); }) {}

  boost::asio::cancellation_slot slot() { return signal_->slot(); }

  // Completion token: errors as values, cancellable by the context.
  auto token() { return boost::asio::bind_cancellation_slot(slot(), kTuple); }

 private:
  std::shared_ptr<boost::asio::cancellation_signal> signal_;
  OnCancel stop_;  // last: it goes first, before the signal
};

// Waits for `d` or the end of `ctx`, whichever is first; gives the context's
// error if it ended.
inline boost::asio::awaitable<Error> sleepFor(Context ctx, std::chrono::steady_clock::duration d) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (auto e = ctx.err()) co_return e;
  boost::asio::steady_timer timer(ex, d);
  CtxCancel cc(ctx, ex);
  co_await timer.async_wait(cc.token());
  co_return ctx.err();
}

}  // namespace pellowbank
