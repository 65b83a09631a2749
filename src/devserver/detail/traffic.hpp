// What the front door asks of an account while it relays: the daily quota,
// the rate limit and the usage count. Core answers it; the exchange sees
// nothing else of the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace pellowbank::devserver::detail {

class Traffic {
 public:
  virtual ~Traffic() = default;
  virtual bool overQuota(std::string_view email) const = 0;
  // How long the account's next bytes wait, as its rate limit asks.
  virtual std::chrono::steady_clock::duration rateWait(const std::string& email) = 0;
  // Counts n bytes relayed for the account (sent, not merely meant).
  virtual void sent(const std::string& email, std::size_t n) = 0;
};

}  // namespace pellowbank::devserver::detail
