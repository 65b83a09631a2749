#include "devserver/rate_limits.hpp"

#include <algorithm>

namespace pellowbank::devserver::detail {

TokenBucket::Clock::duration TokenBucket::take(std::int64_t n, Clock::time_point now) {
  double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  tokens_ = std::min(double(rate_), tokens_ + elapsed * double(rate_)) - double(n);
  if (tokens_ >= 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / double(rate_)));
}

TokenBucket::Clock::duration RateLimits::take(const std::string& account, std::int64_t n) {
  if (rate_ <= 0) return {};
  auto now = TokenBucket::Clock::now();
  auto it = buckets_.try_emplace(account, rate_, now).first;
  return std::max(it->second.take(n, now), TokenBucket::Clock::duration::zero());
}

}  // namespace pellowbank::devserver::detail
