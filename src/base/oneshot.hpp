// A one-shot signal without a value: raising it wakes every waiter, now and
// later. Raise from any thread; wait in a coroutine on any executor, or block
// a thread that is not the waiting executor's.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/await.hpp"

namespace pellowbank {

class OneShot {
 public:
  void raise() {
    std::vector<std::shared_ptr<boost::asio::steady_timer>> wake;
    {
      std::lock_guard lk(mu_);
      if (raised_) return;
      raised_ = true;
      wake.swap(waiters_);
    }
    cv_.notify_all();
    for (auto& t : wake) boost::asio::post(t->get_executor(), [t] { t->cancel(); });
  }

  bool raised() const {
    std::lock_guard lk(mu_);
    return raised_;
  }

  boost::asio::awaitable<void> wait() {
    auto ex = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(ex, boost::asio::steady_timer::time_point::max());
    {
      std::lock_guard lk(mu_);
      if (raised_) co_return;
      waiters_.push_back(timer);
    }
    co_await timer->async_wait(kTuple);
  }

  void waitBlocking() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return raised_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace pellowbank
