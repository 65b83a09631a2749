/*
 * Prints the end-of-run summary to standard output and turns it into the run's verdict. All its
 * figures come in through one Summary, so nothing is measured here. Breaks found by the run itself
 * and breaks found in transfers sit in two lists, which are added together only for the verdict.
 */
#include "chaos_report.hpp"

#include <cinttypes>
#include <cstdio>

#include "chaos_load.hpp"
#include "fault_relay.hpp"

namespace pellowbank::bench::chaos {

int report(const Summary& s) {
  const Settings& set = s.set;
  std::printf("\n=== summary (seed %" PRIu64 ", %d faults, %.0f s)\n", set.seed, set.faults, s.runSeconds);
  std::printf("faults by kind (recovery: mean / longest, seconds to the next right answer through the tunnel):\n");
  // The count is tested first so that a kind with no recoveries prints a mean of 0 instead of
  // dividing by zero.
  for (const auto& [name, ks] : s.recoveries.byKind)
    std::printf("  %-32s %5d   %6.2f / %6.2f\n", name.c_str(), ks.count, ks.count ? ks.total / ks.count : 0, ks.worst);
  std::printf("relay cuts: %ld inside a frame, %ld plain (no traffic within 5 s)\n", s.relay.midFrameCuts(),
              s.relay.plainCuts());
  std::printf("transfers by outcome:\n");
  long transfers = 0;
  for (const auto& [what, n] : s.tally.outcomes()) {
    std::printf("  %-72s %7ld\n", what.c_str(), n);
    transfers += n;
  }
  std::printf("transfers: %ld; bytes checked: %" PRIu64 " (%.1f MiB)\n", transfers, s.tally.bytesChecked(),
              s.tally.bytesChecked() / 1048576.0);
  std::printf("longest recovery (4001/4002 aside): %.2f s, %s\n", s.recoveries.longest,
              s.recoveries.longestWhat.c_str());
  std::printf("client: %d descriptors, %.1f MB at the start; %d, %.1f MB at the end; %d clients in all\n",
              s.first.fds, s.first.rssKiB / 1024.0, s.end.fds, s.end.rssKiB / 1024.0, s.clients);
  // Taken once, so the total below and the lines printed after it come from the same list.
  auto transferBreaks = s.tally.brokenList();
  std::size_t broken = s.findings.list().size() + transferBreaks.size();
  std::printf("invariants broken: %zu\n", broken);
  for (const auto& b : s.findings.list()) std::printf("  %s\n", b.c_str());
  for (const auto& b : transferBreaks) std::printf("  transfer: %s\n", b.c_str());
  // The seed alone is not enough to repeat a run: the fault count is printed with it.
  if (broken) {
    std::printf("reproduce the schedule: pellowbank-chaos --faults %d --seed %" PRIu64 " --keep\n", set.faults,
                set.seed);
    return 1;
  }
  return 0;
}

}  // namespace pellowbank::bench::chaos
