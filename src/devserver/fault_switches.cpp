/*
 * Queues faults under one mutex and uses them up as they are taken: a connect attempt takes every
 * queued connect fault, an API call only the first whose path matches.
 */
#include "devserver/detail/fault_switches.hpp"

namespace pellowbank::devserver::detail {

void FaultSwitches::add(ConnectFault f) {
  std::lock_guard lk(mu_);
  connect_.push_back(std::move(f));
}

void FaultSwitches::add(APIFault f) {
  std::lock_guard lk(mu_);
  api_.push_back(std::move(f));
}

void FaultSwitches::clear() {
  std::lock_guard lk(mu_);
  connect_.clear();
  api_.clear();
}

std::vector<ConnectFault> FaultSwitches::takeConnect() {
  std::lock_guard lk(mu_);
  std::vector<ConnectFault> out;
  for (auto it = connect_.begin(); it != connect_.end();) {
    out.push_back(*it);
    // With Times 2, this take leaves 1 and the next erases the entry; 0 is never counted down, so
    // it stays until clear().
    if (it->Times == 1) {
      it = connect_.erase(it);
    } else {
      if (it->Times > 1) --it->Times;
      ++it;
    }
  }
  return out;
}

std::optional<APIFault> FaultSwitches::takeAPI(std::string_view path) {
  std::lock_guard lk(mu_);
  for (auto it = api_.begin(); it != api_.end(); ++it) {
    if (path.substr(0, it->Path.size()) != it->Path) continue;
    // Copied before the erase below, which destroys the entry.
    APIFault f = *it;
    if (it->Times == 1) api_.erase(it);
    else if (it->Times > 1) --it->Times;
    return f;
  }
  return std::nullopt;
}

}  // namespace pellowbank::devserver::detail
