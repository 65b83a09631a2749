// Chaos run, all on loopback: the development server (with a state file),
// pellowbank-cli signed in and publishing a local site of this program's
// own, and a fault-injecting relay between the client and the server's
// control port. Faults come by a seeded schedule (relay resets, cuts inside
// a frame, black holes, delays, writes cut small; server restarts and
// crashes; the tunnel closed with 4001 or 4002; the site killed) while
// visitors move checked bodies through the public port. Invariants:
//   - every transfer is byte-exact or fails visibly (a body delimited by its
//     connection's close that ends early is counted apart: the visitor
//     cannot tell), and none waits for ever;
//   - after each fault but 4001/4002 the tunnel answers again within its
//     back-off plus one handshake (plus the fault's own length);
//   - after 4001/4002 the client ends with status 3 and names the reason;
//   - the client's descriptors and resident memory do not grow;
//   - the state file parses after every server stop.
// Usage: pellowbank-chaos --faults N --seed S [--workers W] [--hang-seconds S]
//                         [--devserver PATH] [--cli PATH] [--keep]
#include <signal.h>
#include <sodium.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chaos_run.hpp"
#include "chaos_settings.hpp"
#include "chaos_site.hpp"

using namespace pellowbank::bench;
using namespace pellowbank::bench::chaos;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: pellowbank-chaos --faults N --seed S [--workers W] [--hang-seconds S]\n"
               "                        [--devserver PATH] [--cli PATH] [--keep]\n");
  return 2;
}

// The command line into `set`; false when it is not one.
bool parse(int argc, char** argv, Settings& set) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--faults") set.faults = std::atoi(next().c_str());
    else if (a == "--seed") set.seed = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--workers") set.workers = std::atoi(next().c_str());
    else if (a == "--hang-seconds") set.hangSeconds = std::atoi(next().c_str());
    else if (a == "--devserver") set.devserver = next();
    else if (a == "--cli") set.cli = next();
    else if (a == "--keep") set.keep = true;
    else return false;
  }
  return set.faults >= 1 && set.workers >= 1 && set.hangSeconds >= 10;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--site")
    return runChaosSite(static_cast<std::uint16_t>(std::atoi(argv[2])));
  Settings set;
  if (!parse(argc, argv, set)) return usage();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  if (sodium_init() < 0) return 1;

  char tmpl[] = "/tmp/pellowbank-chaos.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  Run run(set, tmpl);
  if (!run.setUp() || !run.runFaults()) return 1;
  return run.finish();
}
