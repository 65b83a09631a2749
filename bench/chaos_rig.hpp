// The chaos run's processes: the development server, the local site and the
// client, started (and started again after a fault) with their output in
// the run's folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chaos_settings.hpp"

namespace pellowbank::bench::chaos {

inline constexpr const char* kEmail = "chaos@example.test";
inline constexpr const char* kName = "chaos";

// The processes of the run and their folder; every one started here is
// stopped at the end, the last started first.
class Rig {
 public:
  Rig(const Settings& set, std::string dir);
  ~Rig();
  std::string path(const std::string& name) const;
  std::string statePath() const { return path("state.json"); }
  const std::string& dir() const { return dir_; }

  // Ports 0 pick free ones; a restart asks for the same again (a few tries:
  // the old listener may take a moment to go).
  bool startServer(std::uint16_t api, std::uint16_t pub);
  bool startSite(std::uint16_t port);
  bool login(std::uint16_t relayPort);
  // The public URL it printed, or nothing.
  std::optional<std::string> startCli();
  // POST /admin/tunnels/close straight to the server: its HTTP status, or 0.
  int closeTunnel(int status);

  pid_t server = -1, site = -1, cli = -1;
  std::uint16_t apiPort = 0, publicPort = 0, sitePort = 0;
  std::string adminToken, cliLog;
  int serverStarts = 0, siteStarts = 0, cliStarts = 0;

 private:
  const Settings& set_;
  std::string dir_;
  std::vector<std::string> env_;
};

// Ends the run and the rig's processes if it takes longer than `limit`.
void watchdog(std::chrono::minutes limit, const Rig* rig);

}  // namespace pellowbank::bench::chaos
