/*
 * Decides from an exit status whether to run again, and loops on that decision; pause is asked
 * only after a status that restarts.
 */
#include "service/restart_rule.hpp"

namespace pellowbank::service {

bool restartsAfter(int exitStatus) {
  return exitStatus != 0 && exitStatus != kUsageExit && exitStatus != kRefusedExit;
}

int runWithRestarts(const std::function<int()>& once, const std::function<bool(int, int)>& pause) {
  for (int restarts = 0;; ++restarts) {
    int status = once();
    if (!restartsAfter(status) || !pause(restarts, status)) return status;
  }
}

}  // namespace pellowbank::service
