#include "devserver/detail/accounts.hpp"

namespace pellowbank::devserver::detail {

Accounts::Accounts(boost::asio::io_context& ioc, const Options& opt, logfile::LineLogger& log,
                   std::function<std::shared_ptr<void>()> keepAlive)
    : store(opt.maxNames),
      stateFile(ioc, opt.stateFile, store, log),
      dailyQuota_(opt.dailyQuota),
      rateLimit_(opt.rateLimit),
      rates_(opt.rateLimit),
      keepAlive_(std::move(keepAlive)) {}

void Accounts::changed() {
  // Relayed bytes call this for every chunk: a reference is taken only when
  // a write is to be scheduled.
  if (stateFile.wantsChange()) stateFile.changed(keepAlive_());
}

const std::string& Accounts::today() const {
  auto now = json::Time::now();
  const std::int64_t day = now.unixSeconds / 86400;  // a UTC day: no leap seconds in Unix time
  if (day != todayNumber_) {
    todayNumber_ = day;
    todayText_ = utcDay(now);
  }
  return todayText_;
}

bool Accounts::overQuota(std::string_view email) const {
  return dailyQuota_ > 0 && store.usageToday(email, today()) >= dailyQuota_;
}

std::chrono::steady_clock::duration Accounts::rateWait(const std::string& email) { return rates_.debt(email); }

void Accounts::sent(const std::string& email, std::size_t n) {
  if (n == 0) return;
  store.addUsage(email, static_cast<std::int64_t>(n), today());
  changed();
  rates_.take(email, static_cast<std::int64_t>(n));
}

}  // namespace pellowbank::devserver::detail
