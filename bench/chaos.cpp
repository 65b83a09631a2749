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
// Two parts serve other rigs: `--site PORT` is the checkable local site, and
// `--visit URL COUNT MAX_BODY SEED` runs COUNT of the same checked transfers
// (bodies up to MAX_BODY bytes) through a tunnel someone else set up, and
// exits 0 when every one was complete and exact.
#include <signal.h>
#include <sodium.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "chaos_load.hpp"
#include "chaos_run.hpp"
#include "chaos_settings.hpp"
#include "chaos_site.hpp"

using namespace pellowbank::bench;
using namespace pellowbank::bench::chaos;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: pellowbank-chaos --faults N --seed S [--workers W] [--hang-seconds S]\n"
               "                        [--devserver PATH] [--cli PATH] [--keep]\n"
               "       pellowbank-chaos --site PORT\n"
               "       pellowbank-chaos --visit URL COUNT MAX_BODY SEED\n");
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

int visit(const std::string& url, long count, std::size_t maxBody, std::uint64_t seed) {
  auto target = publicTarget(url);
  if (!target || count < 1 || maxBody < 1) return usage();
  Tally tally;
  auto total = [&] {
    long n = 0;
    for (const auto& [outcome, k] : tally.outcomes()) n += k;
    return n;
  };
  auto start = Clock::now();
  {
    Load load(*target, seed, 6, std::chrono::seconds(60), tally, maxBody);
    load.start();
    load.resume();
    while (total() < count && Clock::now() - start < std::chrono::minutes(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    load.pause();
    load.quiesce(std::chrono::seconds(90));
  }
  bool exact = tally.brokenList().empty();
  for (const auto& [outcome, k] : tally.outcomes()) {
    std::printf("%6ld  %s\n", k, outcome.c_str());
    // "kind: outcome"; only "complete" ones pass.
    if (outcome.find(": complete") == std::string::npos) exact = false;
  }
  for (const auto& b : tally.brokenList()) std::printf("BROKEN %s\n", b.c_str());
  std::printf("%ld transfers, %.1f MB checked, in %.1f s\n", total(), tally.bytesChecked() / 1e6,
              secondsSince(start));
  return exact && total() >= count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--site")
    return runChaosSite(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (argc == 6 && std::string_view(argv[1]) == "--visit") {
    signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return visit(argv[2], std::atol(argv[3]), std::strtoull(argv[4], nullptr, 10), std::strtoull(argv[5], nullptr, 10));
  }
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
