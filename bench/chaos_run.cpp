/*
 * Drives a run through setUp, runFaults and finish, in that order. Each fault is drawn from the
 * seeded generator, put in force by inject and then timed by recovered, which probes the tunnel
 * through the load. Broken rules are collected in findings_ and tally_ and do not by themselves
 * stop the run; only a process that fails to start again does. Client growth is measured against
 * two samples: first_ for the whole run and start_ for the current client.
 */
#include "chaos_run.hpp"

#include <signal.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "child_process.hpp"

namespace pellowbank::bench::chaos {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Seconds from `since` to the first right answer through the tunnel, or -1
// when none came within `limit`.
double recovery(Load& load, Clock::time_point since, double limit) {
  // The limit is checked after the probe, so a right answer that arrives slightly late still
  // counts as a recovery.
  for (int i = 0; i < 100'000; ++i) {
    if (load.probe(milliseconds(2000))) return secondsSince(since);
    if (secondsSince(since) > limit) return -1;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return -1;
}

Clock::duration span(double secs) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
}

}  // namespace

// relay_ and load_ are left empty until setUp knows the ports and the tunnel's address. load_ is
// declared after tally_, so it is destroyed first, while the tally it was given still exists.
Run::Run(const Settings& set, std::string dir)
    : set_(set), rig_(set, std::move(dir)), findings_(set.seed, set.faults), rng_(set.seed) {}

// Each step needs the one before it: the relay needs the server's port, the sign-in needs the
// relay, and the load needs the client's public address. The watchdog is armed first so that it
// covers the setup too; 200 faults give it 10 + 200 / 6 = 43 minutes.
bool Run::setUp() {
  // Bounded whatever happens: black holes at their longest, every other
  // fault at its slowest recovery.
  watchdog(std::chrono::minutes(10 + set_.faults / 6), &rig_);
  std::printf("pellowbank-chaos: %d faults, seed %" PRIu64 ", %d visitors at once; folder %s\n", set_.faults,
              set_.seed, set_.workers, rig_.dir().c_str());

  if (!rig_.startServer(0, 0)) {
    std::fprintf(stderr, "the development server did not start (%s)\n", set_.devserver.c_str());
    return false;
  }
  if (!rig_.startSite(0)) {
    std::fprintf(stderr, "the local site did not start\n");
    return false;
  }
  // The relay's seed differs from the one rng_ uses but still follows from the run's seed.
  relay_ = std::make_unique<FaultRelay>(rig_.apiPort, set_.seed ^ 0x5eedULL);
  if (!rig_.login(relay_->port())) {
    std::fprintf(stderr, "sign-in through the relay failed; see %s\n", rig_.path("login.err").c_str());
    return false;
  }
  auto url = rig_.startCli();
  if (!url) {
    std::fprintf(stderr, "the tunnel did not come up; see %s\n", rig_.cliLog.c_str());
    return false;
  }
  auto target = publicTarget(*url);
  if (!target) {
    std::fprintf(stderr, "the tunnel's address %s is not http://HOST:PORT/\n", url->c_str());
    return false;
  }
  std::printf("server api :%u public :%u, relay :%u, site :%u, tunnel %s\n", rig_.apiPort, rig_.publicPort,
              relay_->port(), rig_.sitePort, target->host.c_str());

  load_ = std::make_unique<Load>(*target, set_.seed, set_.workers, seconds(set_.hangSeconds), tally_);
  load_->start();
  // Fault number -1 marks anything found before the first fault. warmUp fills start_, which then
  // also serves as the run's baseline.
  warmUp(-1);
  first_ = start_;
  std::printf("client at start: %d descriptors, %.1f MB resident\n", first_.fds, first_.rssKiB / 1024.0);
  return true;
}

bool Run::runFaults() {
  runStart_ = Clock::now();
  for (int i = 0; i < set_.faults; ++i) {
    const FaultKind& kind = pickKind(rng_);
    std::this_thread::sleep_for(milliseconds(static_cast<int>(uniform(rng_, 100, 600))));
    load_->setFault(i);
    auto injected = inject(i, kind);
    if (!injected) return false;
    // A tunnel that did not answer is already recorded, so the run goes on with the next fault.
    // Only an empty result from inject ends it early.
    if (!recovered(i, kind, *injected)) continue;
    if ((i + 1) % 50 == 0 || i + 1 == set_.faults)
      std::printf("%d/%d faults, %.0f s, %zu invariants broken\n", i + 1, set_.faults, secondsSince(runStart_),
                  findings_.list().size() + tally_.brokenList().size());
  }
  return true;
}

int Run::finish() {
  // The sample comes before the load is stopped, because quietSample probes through the load. The
  // fault number passed is one past the last index.
  ClientSample end = quietSample(set_.faults);
  checkGrowth(findings_, set_.faults, start_, end, "over one client's life");
  checkGrowth(findings_, set_.faults, first_, end, "since the run's start");
  load_->stop();
  double runSecs = secondsSince(runStart_);
  return report({set_, runSecs, recoveries_, *relay_, tally_, findings_, first_, end, rig_.cliStarts});
}

std::optional<Run::Injected> Run::inject(int i, const FaultKind& kind) {
  // The clock starts before the fault is applied. The default allowance suits a cut connection;
  // the cases below add to it or replace it.
  Injected in{Clock::now(), kFirstBackoff + kSlack, false};
  switch (kind.f) {
    case Fault::Reset:
      relay_->resetAll();
      break;
    case Fault::MidFrame:
      relay_->closeMidFrame();
      in.allowed += 5;  // the cut waits for the next piece, up to 5 s
      break;
    case Fault::BlackHole:
      relay_->blackHole();
      in.allowed += kKeepAliveDetect;
      break;
    case Fault::Delay: {
      double length = uniform(rng_, 0.5, 3);
      relay_->delayFor(milliseconds(static_cast<int>(uniform(rng_, 20, 300))), span(length));
      // Replaced, not added to: no reconnect is allowed for, so a 2 s slowdown may take 2 s plus
      // kSlack.
      in.allowed = length + kSlack;
      break;
    }
    case Fault::Chop: {
      double length = uniform(rng_, 0.3, 2);
      // The remainder is 0 to 63, so the size is 1 to 64 and never zero.
      relay_->chopFor(1 + static_cast<int>(rng_() % 64), span(length));
      in.allowed = length + kSlack;
      break;
    }
    case Fault::ServerRestart:
    case Fault::ServerCrash: {
      bool crash = kind.f == Fault::ServerCrash;
      kill(rig_.server, crash ? SIGKILL : SIGTERM);
      int rc = waitExit(rig_.server, seconds(15));
      if (rc == -1) {
        findings_.broken(i, "server still running 15 s after SIGTERM");
        kill(rig_.server, SIGKILL);
        waitExit(rig_.server, seconds(5));
      } else if (!crash && rc != 0) {
        findings_.broken(i, "server ended with status " + std::to_string(rc) + " on SIGTERM");
      }
      // The process has been waited for, so its id may be reused; -1 keeps the watchdog from
      // signalling a stranger.
      rig_.server = -1;
      // Checked while no server is running, so the file is as the stopped or killed one left it.
      if (auto bad = checkState(rig_.statePath()); !bad.empty()) findings_.broken(i, bad);
      std::this_thread::sleep_for(milliseconds(static_cast<int>(uniform(rng_, 0, 1500))));
      // The same ports are needed because the relay was built with this API port and the load with
      // the tunnel's public address.
      if (!rig_.startServer(rig_.apiPort, rig_.publicPort)) {
        findings_.broken(i, "the server did not start again on its ports");
        return std::nullopt;
      }
      double down = secondsSince(in.since);
      // The wait is counted from the fault, so one `down` covers the outage itself and the second
      // leaves as much again for the client's retries. An outage of 4 s allows 8 s plus the two
      // constants.
      in.allowed = kFirstBackoff + 2 * down + kSlack;
      break;
    }
    case Fault::SiteKill: {
      kill(rig_.site, SIGKILL);
      waitExit(rig_.site, seconds(5));
      rig_.site = -1;
      std::this_thread::sleep_for(milliseconds(static_cast<int>(uniform(rng_, 0, 1000))));
      if (!rig_.startSite(rig_.sitePort)) {
        findings_.broken(i, "the site did not start again on its port");
        return std::nullopt;
      }
      in.allowed = secondsSince(in.since) + kSlack;
      break;
    }
    case Fault::Close4001:
    case Fault::Close4002: {
      in.refusal = true;
      int status = kind.f == Fault::Close4001 ? 4001 : 4002;
      // This client is about to end, so its growth has to be checked now. Sampling takes a while,
      // which is why `since` is set again afterwards.
      ClientSample end = quietSample(i);
      checkGrowth(findings_, i, start_, end, "over one client's life");
      checkGrowth(findings_, i, first_, end, "since the run's start");
      in.since = Clock::now();
      int http = rig_.closeTunnel(status);
      // 204 / 100 is 2 and passes; the 0 closeTunnel returns on a failed request does not.
      if (http / 100 != 2) findings_.broken(i, "admin close answered " + std::to_string(http));
      int rc = waitExit(rig_.cli, seconds(15));
      std::ifstream logIn(rig_.cliLog);
      // Read after the wait for the client's exit, so that its last lines are included. A proper
      // end needs both status 3 and the reason in the log.
      std::string log((std::istreambuf_iterator<char>(logIn)), std::istreambuf_iterator<char>());
      const char* reason = status == 4001 ? "replaced" : "revoked";
      if (rc == -1) {
        findings_.broken(i, "client still running 15 s after close " + std::to_string(status));
        stopChild(rig_.cli);
      } else if (rc != 3 || log.find(reason) == std::string::npos) {
        findings_.broken(i, "client ended with status " + std::to_string(rc) + " after close " +
                                std::to_string(status) + (log.find(reason) == std::string::npos
                                                              ? std::string(", without \"") + reason + "\""
                                                              : ""));
      }
      rig_.cli = -1;
      if (!rig_.startCli()) {
        findings_.broken(i, "a new client did not come up; see " + rig_.cliLog);
        return std::nullopt;
      }
      // Gives the new client its own start_ and resumes the load, which quietSample left paused;
      // first_ stays as it was.
      warmUp(i);
      break;
    }
  }
  return in;
}

bool Run::recovered(int i, const FaultKind& kind, const Injected& in) {
  // Waits well past the allowance, to tell a slow recovery from none: 10 s allowed still waits 120
  // s, 50 s allowed waits 150 s.
  double took = recovery(*load_, in.since, std::max(120.0, in.allowed * 3));
  auto& ks = recoveries_.byKind[kind.name];
  ++ks.count;
  std::string what = kind.name + std::string(" (fault ") + std::to_string(i) + ")";
  if (took < 0) {
    findings_.broken(i, std::string(kind.name) + ": the tunnel did not answer again within " +
                            std::to_string(static_cast<int>(std::max(120.0, in.allowed * 3))) + " s");
    return false;
  }
  ks.worst = std::max(ks.worst, took);
  ks.total += took;
  // Refusals still count in their kind's row, but are kept out of the longest recovery and the
  // check against the allowance.
  if (!in.refusal && took > recoveries_.longest) {
    recoveries_.longest = took;
    recoveries_.longestWhat = what;
  }
  if (!in.refusal && took > in.allowed) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s: back after %.2f s, allowed %.2f s", kind.name, took, in.allowed);
    findings_.broken(i, buf);
  }
  return true;
}

// Leaves the load paused, so a caller that wants traffic again must resume it. The wait is 30 s
// longer than the transfers' own hang limit, 120 s by default. The probe shows that the tunnel is
// up before the client is sampled.
ClientSample Run::quietSample(int fault) {
  load_->pause();
  if (!load_->quiesce(seconds(set_.hangSeconds + 30)))
    findings_.broken(fault, "transfers still running after load stopped");
  if (recovery(*load_, Clock::now(), 60) < 0) findings_.broken(fault, "tunnel not answering for a sample");
  std::this_thread::sleep_for(milliseconds(500));
  return sampleClient(rig_.cli);
}

// The first resume is for callers that arrive with the load paused, the second undoes the pause
// made by quietSample.
void Run::warmUp(int fault) {
  load_->resume();
  std::this_thread::sleep_for(seconds(3));
  start_ = quietSample(fault);
  load_->resume();
}

}  // namespace pellowbank::bench::chaos
