// What a chaos run is asked for on its command line.
#pragma once

#include <cstdint>
#include <string>

namespace pellowbank::bench::chaos {

struct Settings {
  int faults = 200;
  std::uint64_t seed = 1;
  int workers = 6;
  int hangSeconds = 90;
  bool keep = false;
  std::string devserver = PB_DEVSERVER_PATH, cli = PB_CLI_PATH;
};

}  // namespace pellowbank::bench::chaos
