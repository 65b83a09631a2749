// One chaos run: the processes, the relay and the visitors set up, the
// faults injected by the seed's schedule with the tunnel's recovery timed
// after each, and the summary at the end.
#pragma once

#include <memory>
#include <optional>
#include <random>
#include <string>

#include "bench_util.hpp"
#include "chaos_checks.hpp"
#include "chaos_faults.hpp"
#include "chaos_load.hpp"
#include "chaos_report.hpp"
#include "chaos_rig.hpp"
#include "chaos_settings.hpp"
#include "fault_relay.hpp"

namespace pellowbank::bench::chaos {

class Run {
 public:
  // `dir`: the run's folder, removed at the end unless set.keep.
  Run(const Settings& set, std::string dir);

  // Starts the server, the site, the relay, the client and the visitors,
  // and takes the client's first sample; false (the reason printed) when
  // one of them did not come up.
  bool setUp();
  // Every fault of the schedule; false when a process it stopped did not
  // start again, which ends the run.
  bool runFaults();
  // The last sample and the summary; the exit status.
  int finish();

 private:
  // A fault in force: when the wait for the tunnel's answer starts, how
  // long it may take, and whether it ended the client on purpose (4001,
  // 4002), which is not a recovery to time.
  struct Injected {
    Clock::time_point since;
    double allowed = 0;
    bool refusal = false;
  };

  // Nothing when the run cannot go on.
  std::optional<Injected> inject(int fault, const FaultKind& kind);
  // Waits for the tunnel to answer and records how long it took; false
  // when it did not answer at all.
  bool recovered(int fault, const FaultKind& kind, const Injected& injected);
  // The client's descriptors and memory with no transfer in progress.
  ClientSample quietSample(int fault);
  // Load for a while, then the sample a client's growth is measured from.
  void warmUp(int fault);

  const Settings& set_;
  Rig rig_;
  std::unique_ptr<FaultRelay> relay_;
  Tally tally_;
  Findings findings_;
  std::unique_ptr<Load> load_;
  std::mt19937_64 rng_;
  // The client's descriptors and memory with no transfer in progress,
  // after some load: at the run's start and at this client's.
  ClientSample first_, start_;
  Recoveries recoveries_;
  Clock::time_point runStart_;
};

}  // namespace pellowbank::bench::chaos
