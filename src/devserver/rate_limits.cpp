/*
 * Limits each account's byte rate with a token bucket: take() may push the balance below zero, and
 * debt() gives the time until the refill has paid it back.
 */
#include "devserver/detail/rate_limits.hpp"

#include <algorithm>

namespace pellowbank::devserver::detail {

void TokenBucket::refill(Clock::time_point now) {
  double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  // The cap is one second's worth, so an idle account cannot save up more.
  tokens_ = std::min(double(rate_), tokens_ + elapsed * double(rate_));
}

TokenBucket::Clock::duration TokenBucket::debt(Clock::time_point now) {
  refill(now);
  if (tokens_ >= 0) return Clock::duration::zero();
  // At a rate of 1000 with a balance of -500, the wait is half a second.
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / double(rate_)));
}

void TokenBucket::take(std::int64_t n, Clock::time_point now) {
  refill(now);
  tokens_ -= double(n);
}

TokenBucket::Clock::duration RateLimits::debt(const std::string& account) {
  if (rate_ <= 0) return {};
  auto it = buckets_.find(account);
  if (it == buckets_.end()) return {};
  return it->second.debt(TokenBucket::Clock::now());
}

void RateLimits::take(const std::string& account, std::int64_t n) {
  if (rate_ <= 0) return;
  auto now = TokenBucket::Clock::now();
  buckets_.try_emplace(account, rate_, now).first->second.take(n, now);
}

}  // namespace pellowbank::devserver::detail
