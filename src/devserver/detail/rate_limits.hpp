// Byte-rate limits of accounts. Network thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace pellowbank::devserver::detail {

// Byte-rate limit: `rate` bytes per second with bursts of one second's worth.
// Bytes sent beyond the tokens at hand run into debt that the account's next
// bytes wait off, so many connections of one account share the rate.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TokenBucket(std::int64_t rate, Clock::time_point now) : rate_(rate), tokens_(double(rate)), last_(now) {}
  // How long the next bytes wait for the debt to be paid.
  Clock::duration debt(Clock::time_point now);
  // Takes n bytes that were sent.
  void take(std::int64_t n, Clock::time_point now);

 private:
  void refill(Clock::time_point now);

  std::int64_t rate_;
  double tokens_;
  Clock::time_point last_;
};

// One bucket per account, all at one rate (none when it is 0 or less).
class RateLimits {
 public:
  explicit RateLimits(std::int64_t rate) : rate_(rate) {}
  // How long the account waits before sending more bytes.
  TokenBucket::Clock::duration debt(const std::string& account);
  // Counts n bytes the account sent.
  void take(const std::string& account, std::int64_t n);

 private:
  std::int64_t rate_;
  std::map<std::string, TokenBucket, std::less<>> buckets_;
};

}  // namespace pellowbank::devserver::detail
