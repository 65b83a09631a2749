/*
 * Watches the resident memory of the tunnel's client under three loads: requests one after
 * another, many requests held open at once, and a long run that also follows the server and both
 * processes' descriptors. The load runs on gen while the calling thread waits and takes the
 * readings, so these functions must not be called from gen's own thread. heldMemory leaves its
 * printing to printHeld; the other two print their own results.
 */
#include "tunnel/memory.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace pellowbank::bench::tunnel {

void sequentialGrowth(asio::io_context& gen, int requests, const Published& via) {
  const Target& tunnel = via.target;
  // The first 1,000 requests let the client reach its working size, so the growth is taken from
  // there and not from an idle process: 20,480 KiB then and 21,504 KiB at the end print as +5.0%.
  // requests must be above 1,000 for the second run to have work.
  long errs = runOn(gen, [&] { return sequential(tunnel, 1000); }).get();
  long afterFirst = rssKiB(via.client);
  auto seqStart = Clock::now();
  errs += runOn(gen, [&] { return sequential(tunnel, requests - 1000); }).get();
  double seqSecs = secondsSince(seqStart);
  long afterAll = rssKiB(via.client);
  std::printf("  sequential: after 1,000 requests %.1f MB, after %d %.1f MB, growth %+.1f%% (%.0f req/s, %ld failed)\n",
              afterFirst / 1024.0, requests, afterAll / 1024.0,
              afterFirst > 0 ? 100.0 * (afterAll - afterFirst) / afterFirst : 0, (requests - 1000) / seqSecs, errs);
  std::fflush(stdout);
}

HeldMemory heldMemory(asio::io_context& gen, int inFlight, const Target& direct, const Published& via) {
  HeldMemory m;
  m.idleKiB = rssKiB(via.client);
  // Each visitor started by startSlow keeps its own copy of both pointers, so the group and the
  // counter last until the final visitor ends.
  auto wg = std::make_shared<WaitGroup>(gen.get_executor());
  auto answered = std::make_shared<long>(0);
  auto holdStart = Clock::now();
  runOn(gen, [&]() { return startSlow(via.target, inFlight, wg, answered); }).get();
  auto held = [&] { return runOn(gen, [&] { return siteControl(direct, "/held"); }).get(); };
  // startSlow returns once the visitors are launched, not when their requests have arrived, so the
  // site is polled for its count. A failed query gives -1 and is simply tried again. After 1,200
  // tries the measurement goes on with whatever number is held.
  for (int i = 0; i < 1200 && held() < inFlight; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  m.heldKiB = rssKiB(via.client);
  m.held = held();
  m.rampSecs = secondsSince(holdStart);
  // Must follow the held readings, since it lets the answers go, and precede the wait, since the
  // visitors finish only once answered. Like /held it goes to the site directly and so puts no
  // request through the measured client.
  runOn(gen, [&] { return siteControl(direct, "/release"); }).get();
  auto all = runOn(gen, [&]() -> asio::awaitable<bool> {
    co_await wg->wait();
    co_return true;
  });
  if (all.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    std::printf("  (not every held request was answered within 60 s)\n");
  m.answered = *answered;
  m.afterKiB = rssKiB(via.client);
  return m;
}

void printHeld(const char* label, const HeldMemory& m, int inFlight) {
  std::printf("  %s: %.1f MB idle; %d requests held at the local site (of %d sent, %.1f s to reach): %.1f MB;"
              " %ld answered after release, %.1f MB after\n",
              label, m.idleKiB / 1024.0, m.held, inFlight, m.rampSecs, m.heldKiB / 1024.0, m.answered,
              m.afterKiB / 1024.0);
  std::fflush(stdout);
}

void soak(asio::io_context& gen, long requests, const Published& via, pid_t server) {
  constexpr int kVisitors = 16;
  struct Sample {
    double secs;
    long clientKiB, serverKiB;
    int clientFds, serverFds;
  };
  std::vector<Sample> samples;
  auto start = Clock::now();
  auto sample = [&] {
    samples.push_back({secondsSince(start), rssKiB(via.client), rssKiB(server), countFds(via.client), countFds(server)});
  };
  std::printf("\nsoak: %ld requests through the development server, %d visitors at once\n", requests, kVisitors);
  // A sample before any load is the baseline for growth, and it guarantees that front(), back()
  // and the peak search have an element.
  sample();
  std::vector<std::future<long>> visitors;
  for (int i = 0; i < kVisitors; ++i) {
    int count = static_cast<int>(requests / kVisitors);
    visitors.push_back(runOn(gen, [&via, count] { return sequential(via.target, count); }));
  }
  long failed = 0;
  // Visitors are awaited in the order they started, with a sample for every 5 s spent waiting on
  // the current one; those that finished meanwhile are collected at once.
  for (auto& v : visitors) {
    while (v.wait_for(std::chrono::seconds(5)) != std::future_status::ready) sample();
    failed += v.get();
  }
  sample();
  double secs = secondsSince(start);
  // Takes a pointer to member, so one search serves both the long memory fields and the int
  // descriptor counts.
  auto peak = [&](auto member) {
    auto it = std::max_element(samples.begin(), samples.end(),
                               [&](const Sample& a, const Sample& b) { return a.*member < b.*member; });
    return (*it).*member;
  };
  const Sample& first = samples.front();
  const Sample& last = samples.back();
  auto growth = [](long a, long b) { return a > 0 ? 100.0 * static_cast<double>(b - a) / static_cast<double>(a) : 0; };
  std::printf("  %.0f s, %.0f req/s, %ld failed, %zu samples\n", secs, static_cast<double>(requests) / secs, failed,
              samples.size());
  std::printf("  client: %.1f MB -> %.1f MB (peak %.1f MB, growth %+.1f%%); descriptors %d -> %d (peak %d)\n",
              first.clientKiB / 1024.0, last.clientKiB / 1024.0, peak(&Sample::clientKiB) / 1024.0,
              growth(first.clientKiB, last.clientKiB), first.clientFds, last.clientFds, peak(&Sample::clientFds));
  std::printf("  server: %.1f MB -> %.1f MB (peak %.1f MB, growth %+.1f%%); descriptors %d -> %d (peak %d)\n",
              first.serverKiB / 1024.0, last.serverKiB / 1024.0, peak(&Sample::serverKiB) / 1024.0,
              growth(first.serverKiB, last.serverKiB), first.serverFds, last.serverFds, peak(&Sample::serverFds));
}

}  // namespace pellowbank::bench::tunnel
