// The reference client (bench/refclient, on the Go packages) as a child
// process: its device signed in through the server as pellowbank-cli's is,
// then its tunnel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/processes.hpp"

namespace pellowbank::bench::tunnel {

// Starts the reference server at `refserver` in front mode, its other paths
// passed to the development server's API at `api`, listening on
// `listenHost`; its /connect address, or nothing (the reason printed). With
// `pubHex` it checks the device's proof against that key.
std::optional<std::string> startRefServer(Children& kids, const std::string& refserver,
                                          const std::vector<std::string>& env, const std::string& label,
                                          const std::string& api, const std::string& pubHex, pid_t& pid,
                                          const std::string& listenHost = "127.0.0.1");

// A device key of the reference client's own, made before its server starts
// so that the server can be told to check the proof.
struct RefDevice {
  std::vector<std::uint8_t> publicKey;
  std::string publicHex;  // for the reference server's -pub
  std::string seedFile;   // the seed in hex, for the client's -key
};

// A new key, its seed written to a file in the run's folder; nothing when
// that fails.
std::optional<RefDevice> newRefDevice(Children& kids);

// Signs the device in through `server` (the reference server's address,
// which passes the sign-in to the development server's control API, as it
// does for pellowbank-cli's login), then starts the client at `refclient`
// publishing the site as "bench"; nothing (the reason printed) on failure.
std::optional<Published> publishRefClient(Children& kids, const std::string& refclient, const RefDevice& device,
                                          const std::string& server, const std::string& sitePort,
                                          std::vector<std::string> wrap = {});

}  // namespace pellowbank::bench::tunnel
