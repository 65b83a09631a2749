// Tunnels kept running by this user's systemd manager: installing one
// (template, port drop-in, enable and start), removing it, and reading its
// state and log. Linux only; every call runs systemctl or journalctl.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace pellowbank::service {

// The payload of the error every command gives, before it writes anything,
// when systemctl cannot reach the user's manager (no login session, a
// container) or is not installed. The text says which.
struct NoUserManager {};

struct Setup {
  std::string cliPath;  // the client the units run (absolute)
  std::string unitDir;  // the user's unit folder (~/.config/systemd/user)
  // Folders systemd reads units from where a package puts its template: one
  // there that runs this very client makes the user's copy unneeded.
  std::vector<std::string> packageUnitDirs;
};

// Why another user could replace the client at `path` (absolute) that a unit
// would run, or nullopt: the file or a folder above it belongs to someone
// other than `uid` or root, or others can write it (the group too, unless
// it is `gid`, the user's own), a sticky folder aside.
std::optional<std::string> replaceableByOthers(const std::string& path, unsigned uid, unsigned gid);

// The setup for the client at `cliPath`, with the user's unit folder.
Result<Setup> defaultSetup(std::string cliPath);

// Writes the port drop-in (and the template when needed), then enables and
// (re)starts the instance. A client path that cannot go into a unit, or that
// another user could replace, is refused before anything is written.
Error install(const Setup& setup, int port, const std::string& name);
// Stops and disables the instance and removes what install wrote. An error
// when nothing is installed under that name.
Error uninstall(const Setup& setup, const std::string& name);

struct TunnelState {
  std::string name;
  std::optional<int> port;
  std::string activeState;  // systemd's: "active", "failed", "inactive"...
  std::string subState;     // "running", "failed", "dead"...
  int restarts = 0;
  int lastExit = 0;     // the main process's last exit status
  std::string address;  // from the log; empty when it has announced none
  std::vector<std::string> logTail;
  bool journal = true;  // false when the journal could not be read
};

// The installed tunnels (or only `name`), in name order.
Result<std::vector<TunnelState>> status(const Setup& setup, const std::optional<std::string>& name);

}  // namespace pellowbank::service
