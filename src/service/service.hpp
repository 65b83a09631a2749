// Tunnels kept running for this user: started with the session, started
// again after a failure, but not after a refusal or a usage error. A systemd
// user service on Linux (systemd.cpp), a Task Scheduler task started at
// sign-in on Windows (scheduled_task_windows.cpp); the texts the user reads
// are the CLI's, the same on both.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace pellowbank::service {

struct Setup {
  std::string cliPath;  // the client the services run (absolute)
  // Linux: the user's unit folder (~/.config/systemd/user), and the folders
  // systemd reads units from where a package puts its template: one there
  // that runs this very client makes the user's copy unneeded.
  std::string unitDir;
  std::vector<std::string> packageUnitDirs;
  // Windows: where each tunnel's log is kept (%LocalAppData%\pellowbank\services).
  std::string logDir;
};

// The setup for the client at `cliPath`.
Result<Setup> defaultSetup(std::string cliPath);

// Keeps localhost:port published as `name` from now on and at every session
// start. A client path that the service cannot run, or that another user
// could replace, is refused before anything is written.
// Gives "" when the tunnel started now, or why it did not (it starts at the
// next session).
Result<std::string> install(const Setup& setup, int port, const std::string& name);
// Stops the tunnel and removes what install wrote. An error when nothing is
// installed under that name.
Error uninstall(const Setup& setup, const std::string& name);

struct TunnelState {
  std::string name;
  std::optional<int> port;
  std::string activeState;  // "active", "failed", "inactive"...
  std::string subState;     // "running", "failed", "dead"...
  int restarts = 0;
  int lastExit = 0;     // the tunnel's last exit status
  std::string address;  // from the log; empty when it has announced none
  std::vector<std::string> logTail;
  bool journal = true;  // false when the log could not be read
};

// The installed tunnels (or only `name`), in name order.
Result<std::vector<TunnelState>> status(const Setup& setup, const std::optional<std::string>& name);

// How the user finds the service of `name` in the system's own tools:
// "pellowbank-tunnel@NAME.service", or the task's path.
std::string describe(std::string_view name);

}  // namespace pellowbank::service
