// Asio glue for contexts: an operation started with a CtxCancel's token gets
// a terminal cancellation when the context ends. Everything here runs on the
// thread of the operation's executor.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context.hpp"

namespace pellowbank {

namespace asio = boost::asio;

// Keep it alive (a local in the coroutine) for as long as the operation runs.
class CtxCancel {
 public:
  CtxCancel(const Context& ctx, const asio::any_io_executor& ex) : st_(std::make_shared<State>()) {
    reg_ = ctx.onCancel([st = st_, ex] {
      asio::post(ex, [st] {
        if (st->alive) st->signal.emit(asio::cancellation_type::terminal);
      });
    });
  }
  CtxCancel(const CtxCancel&) = delete;
  CtxCancel& operator=(const CtxCancel&) = delete;
  ~CtxCancel() { st_->alive = false; }

  asio::cancellation_slot slot() { return st_->signal.slot(); }

  // Completion token: errors as values, cancellable by the context.
  auto token() { return asio::bind_cancellation_slot(slot(), asio::as_tuple(asio::use_awaitable)); }

 private:
  struct State {
    asio::cancellation_signal signal;
    std::atomic<bool> alive{true};
  };
  std::shared_ptr<State> st_;
  CancelRegistration reg_;
};

// Waits for `d` or the end of `ctx`, whichever is first; gives the context's
// error if it ended.
inline asio::awaitable<Error> sleepFor(Context ctx, std::chrono::steady_clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  if (auto e = ctx.err()) co_return e;
  asio::steady_timer timer(ex, d);
  CtxCancel cc(ctx, ex);
  co_await timer.async_wait(cc.token());
  co_return ctx.err();
}

}  // namespace pellowbank
