// When a tunnel kept running as a service is started again: after a failure
// (exit 1, a crash), after a pause; never after it ended cleanly (0), after
// a usage error (2) or after the server refused it (3): those need the user.
// systemd applies it through the unit; on Windows the service runner does.
#pragma once

#include <chrono>
#include <functional>

namespace pellowbank::service {

inline constexpr int kUsageExit = 2;
inline constexpr int kRefusedExit = 3;
inline constexpr std::chrono::seconds kRestartPause{10};

bool restartsAfter(int exitStatus);

// Runs `once` until an exit that is not restarted, and gives that exit.
// Before each restart, `pause(restarts so far, last exit)` waits; false from
// it stops the runs (the service is being stopped), giving the last exit.
int runWithRestarts(const std::function<int()>& once, const std::function<bool(int restarts, int lastExit)>& pause);

}  // namespace pellowbank::service
