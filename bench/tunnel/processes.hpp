// The benchmark's child processes: their descriptor room, a time limit on
// the whole run, stopping them at its end, and a published tunnel.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/load.hpp"

namespace pellowbank::bench::tunnel {

// How many lines of `file` contain `text`.
int countLines(const std::string& file, const std::string& text);

// Raises this process's descriptor limit (inherited by the children);
// gives how many of `inFlight` requests in progress then fit.
int raiseFileLimit(int inFlight);

// Ends the whole run, children included, if it takes longer than `limit`:
// every figure is bounded, but a lost answer would wait for ever.
void watchdog(std::chrono::minutes limit, const std::vector<pid_t>* pids);

// Every child process, stopped (the last started first) and its folder
// removed at the end.
struct Children {
  std::vector<pid_t> pids;
  std::filesystem::path dir;
  pid_t add(pid_t p) {
    if (p > 0) pids.push_back(p);
    return p;
  }
  // A file in the run's folder.
  std::string path(const std::string& name) const { return (dir / name).string(); }
  // Stops one child now, allowing `limit` for it to exit on its own.
  void stop(pid_t p, std::chrono::seconds limit);
  ~Children();
};

// One published tunnel: the client and server processes, the client's log
// (and the line it writes there when its connection is lost), and the
// public target.
struct Published {
  pid_t client = -1, server = -1;
  std::string log, lostLine = "connection lost: ";
  Target target;
};

// How our client runs: the public name, and with `json` its events as JSON
// lines (with `inspect` the inspector's capture on).
struct ClientMode {
  std::string name = "bench";
  bool json = false, inspect = false;
};

// Signs in through `server` (its own configuration folder) with the client
// at `cli` and publishes the site; nothing when that fails. `wrap` comes
// before the tunnel's command line (a profiler).
std::optional<Published> publish(Children& kids, const std::string& cli, const std::string& label,
                                 const std::string& server, const std::string& sitePort,
                                 std::vector<std::string> wrap = {}, const ClientMode& mode = {});

}  // namespace pellowbank::bench::tunnel
