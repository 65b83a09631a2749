/*
 * Exercises cancellation and deadlines passed down a tree of contexts, first through polling and
 * callbacks, then through a coroutine waiting in sleepFor. Ending a parent ends its descendants,
 * while ending a child leaves the parent running. The asio cases run the io_context on the test
 * thread for at most five seconds, so a wait that never wakes fails an expectation instead of
 * hanging the test.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "base/context_asio.hpp"

namespace pellowbank {

namespace asio = boost::asio;
namespace {

using namespace std::chrono_literals;

TEST(Context, ChildDeadlineEndsChildOnly) {
  Context parent = Context::Background().child();
  Context child = parent.withTimeout(30ms);
  EXPECT_FALSE(child.done());
  // Far above the 30 ms deadline, so a slow machine still passes, yet a deadline that never fires
  // cannot loop forever.
  auto until = std::chrono::steady_clock::now() + 2s;
  while (!child.done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(child.err().is(ErrDeadlineExceeded));
  // The deadline error also carries a NetError, so code that looks for network timeouts recognises
  // it.
  ASSERT_NE(child.err().find<NetError>(), nullptr);
  EXPECT_TRUE(child.err().find<NetError>()->timeout);
  EXPECT_FALSE(parent.done());
}

TEST(Context, ParentCancelReachesGrandchildren) {
  Context parent = Context::Background().child();
  Context child = parent.child();
  Context grandchild = child.withTimeout(1h);
  std::atomic<int> calls{0};
  // Hold on to the registration: dropping it before the cancel would unhook the callback and leave
  // calls at 0.
  auto reg = grandchild.onCancel([&] { ++calls; });
  parent.cancel();
  EXPECT_TRUE(child.err().is(ErrCanceled));
  EXPECT_TRUE(grandchild.err().is(ErrCanceled));
  EXPECT_EQ(calls.load(), 1);
  parent.cancel();  // idempotent
  EXPECT_EQ(calls.load(), 1);
}

TEST(Context, ChildCancelLeavesParentAndDeadlineIsInherited) {
  Context parent = Context::Background().withTimeout(1h);
  Context child = parent.withTimeout(2h);
  ASSERT_TRUE(child.deadline());
  // The child asked for 2h, but the parent's 1h comes first and wins.
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
}

TEST(Context, RegistrationAfterEndRunsAtOnceAndDroppedOnesNever) {
  Context c = Context::Background().child();
  int fired = 0;
  {
    auto reg = c.onCancel([&] { ++fired; });
  }  // dropped before the end
  c.cancel();
  EXPECT_EQ(fired, 0);
  // The context has already ended, so the callback has run by the time onCancel returns.
  auto late = c.onCancel([&] { ++fired; });
  EXPECT_EQ(fired, 1);
}

TEST(Context, BackgroundIsNeverCancelled) {
  Context::Background().cancel();
  EXPECT_FALSE(Context::Background().done());
  EXPECT_FALSE(Context::Background().deadline());
}

TEST(Context, CancelEndsInFlightAsioWaitAtOnce) {
  asio::io_context io;
  Context ctx = Context::Background().child();
  Error got;
  auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = co_await sleepFor(ctx, 1h);
        took = std::chrono::steady_clock::now() - started;
      },
      asio::detached);
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();  // from another thread, as the GUI thread would
  });
  io.run_for(5s);
  canceller.join();
  EXPECT_TRUE(got.is(ErrCanceled));
  // Shows that the cancel woke the coroutine, since the timer itself was set for an hour.
  EXPECT_LT(took, 2s);
}

TEST(Context, DeadlineEndsAsioWait) {
  asio::io_context io;
  Context ctx = Context::Background().withTimeout(20ms);
  Error got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await sleepFor(ctx, 1h); }, asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(got.is(ErrDeadlineExceeded));
}

TEST(Context, SleepWithoutCancelCompletes) {
  asio::io_context io;
  // Starts out as an error, so the last check passes only if the coroutine ran and stored an empty
  // one.
  Error got = Error::New("unset");
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await sleepFor(Context::Background(), 1ms); }, asio::detached);
  io.run_for(5s);
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace pellowbank
