#include "tunnel/memory.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace pellowbank::bench::tunnel {

void clientMemory(asio::io_context& gen, int sequentialRequests, int inFlight, const Target& direct,
                  const Published& via) {
  const Target& tunnel = via.target;
  std::printf("\nclient memory (VmRSS of pellowbank-cli; %.1f MB idle after warm-up)\n", rssKiB(via.client) / 1024.0);
  long errs = runOn(gen, [&] { return sequential(tunnel, 1000); }).get();
  long afterFirst = rssKiB(via.client);
  auto seqStart = Clock::now();
  errs += runOn(gen, [&] { return sequential(tunnel, sequentialRequests - 1000); }).get();
  double seqSecs = secondsSince(seqStart);
  long afterAll = rssKiB(via.client);
  std::printf("  sequential: after 1,000 requests %.1f MB, after %d %.1f MB, growth %+.1f%% (%.0f req/s, %ld failed)\n",
              afterFirst / 1024.0, sequentialRequests, afterAll / 1024.0,
              afterFirst > 0 ? 100.0 * (afterAll - afterFirst) / afterFirst : 0, (sequentialRequests - 1000) / seqSecs,
              errs);
  std::fflush(stdout);

  auto wg = std::make_shared<WaitGroup>(gen.get_executor());
  auto answered = std::make_shared<long>(0);
  auto holdStart = Clock::now();
  runOn(gen, [&]() { return startSlow(tunnel, inFlight, wg, answered); }).get();
  auto held = [&] { return runOn(gen, [&] { return siteControl(direct, "/held"); }).get(); };
  for (int i = 0; i < 1200 && held() < inFlight; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long heldKiB = rssKiB(via.client);
  int heldCount = held();
  double rampSecs = secondsSince(holdStart);
  runOn(gen, [&] { return siteControl(direct, "/release"); }).get();
  auto all = runOn(gen, [&]() -> asio::awaitable<bool> {
    co_await wg->wait();
    co_return true;
  });
  if (all.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    std::printf("  (not every held request was answered within 60 s)\n");
  long afterHold = rssKiB(via.client);
  std::printf("  in progress: %d requests held at the local site (of %d sent, %.1f s to reach): %.1f MB;"
              " %ld answered after release, %.1f MB after\n",
              heldCount, inFlight, rampSecs, heldKiB / 1024.0, *answered, afterHold / 1024.0);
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
  sample();
  std::vector<std::future<long>> visitors;
  for (int i = 0; i < kVisitors; ++i) {
    int count = static_cast<int>(requests / kVisitors);
    visitors.push_back(runOn(gen, [&via, count] { return sequential(via.target, count); }));
  }
  long failed = 0;
  for (auto& v : visitors) {
    while (v.wait_for(std::chrono::seconds(5)) != std::future_status::ready) sample();
    failed += v.get();
  }
  sample();
  double secs = secondsSince(start);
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
