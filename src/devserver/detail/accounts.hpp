// The accounts' book: accounts, devices and names (the store), the file
// they are kept in, the signatures seen lately, and each account's daily
// quota and byte rate. The API, the tunnel endpoint and the front door reach
// the accounts through it. Network thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "devserver/detail/rate_limits.hpp"
#include "devserver/detail/replay_guard.hpp"
#include "devserver/detail/state_file.hpp"
#include "devserver/detail/store.hpp"
#include "devserver/detail/traffic.hpp"
#include "devserver/devserver.hpp"
#include "logfile/logfile.hpp"

namespace pellowbank::devserver::detail {

class Accounts final : public Traffic {
 public:
  // `keepAlive` gives what keeps the book alive while a write of the state
  // file waits for its turn.
  Accounts(boost::asio::io_context& ioc, const Options& opt, logfile::LineLogger& log,
           std::function<std::shared_ptr<void>()> keepAlive);

  Store store;
  ReplayGuard replays;
  StateFile stateFile;

  // The store changed: the state file is written soon.
  void changed();
  // "YYYY-MM-DD" in UTC, formatted once a day.
  const std::string& today() const;
  std::int64_t dailyQuota() const { return dailyQuota_; }
  std::int64_t rateLimit() const { return rateLimit_; }

  bool overQuota(std::string_view email) const override;
  std::chrono::steady_clock::duration rateWait(const std::string& email) override;
  void sent(const std::string& email, std::size_t n) override;

 private:
  const std::int64_t dailyQuota_, rateLimit_;
  RateLimits rates_;
  std::function<std::shared_ptr<void>()> keepAlive_;
  mutable std::int64_t todayNumber_ = -1;
  mutable std::string todayText_;
};

}  // namespace pellowbank::devserver::detail
