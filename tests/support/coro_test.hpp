// Coroutine test bodies: assertions that can leave a coroutine, a sleep, a
// bounded wait for a condition, and a runner with a time limit.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/await.hpp"

// ASSERT_* cannot co_return. The value is taken into a variable first (g++ 12,
// base/await.hpp).
#define CO_ASSERT(cond)                                  \
  do {                                                   \
    const bool co_assert_ok_ = static_cast<bool>(cond);  \
    if (!co_assert_ok_) {                                \
      ADD_FAILURE() << "failed: " #cond;                 \
      co_return;                                         \
    }                                                    \
  } while (0)
#define CO_ASSERT_OK(res)                                              \
  do {                                                                 \
    auto&& co_assert_res_ = (res);                                     \
    const bool co_assert_ok_ = static_cast<bool>(co_assert_res_);      \
    if (!co_assert_ok_) {                                              \
      ADD_FAILURE() << #res << ": " << co_assert_res_.error().text();  \
      co_return;                                                       \
    }                                                                  \
  } while (0)

namespace pellowbank::testing {
inline boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer t(ex, d);
  (void)co_await t.async_wait(kTuple);
}

// Waits until pred() holds, checking every millisecond, for at most `limit`.
inline boost::asio::awaitable<bool> eventually(std::function<bool()> pred,
                                               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await sleep(std::chrono::milliseconds(1));
  }
  co_return true;
}

// Runs a coroutine test body on `ioc` until it ends, for at most `limit`.
inline void runOn(boost::asio::io_context& ioc, std::function<boost::asio::awaitable<void>()> body,
                  std::chrono::steady_clock::duration limit) {
  ioc.restart();
  bool done = false;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        co_await body();
        done = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < until) ioc.run_one_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(done) << "test body did not finish in time";
}

}  // namespace pellowbank::testing
