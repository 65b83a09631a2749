/*
 * Measures one path by running the load on gen and blocking the calling thread on each future, so
 * gen must be run by another thread. CPU use is the difference between readings taken around a
 * run, and reconnects are the lost-connection lines the log gained between the start and the end
 * of measure.
 */
#include "tunnel/measure.hpp"

#include <unistd.h>

namespace pellowbank::bench::tunnel {

namespace {

// One small-GET point, with the CPU that each process on the path spent
// meanwhile (from /proc, so it counts every thread).
Point smallPoint(asio::io_context& gen, const Target& t, int concurrency, double seconds, bool fresh, pid_t site,
                 const Published* via) {
  auto cpu = [](pid_t pid) { return pid > 0 ? cpuSeconds(pid) : -1.0; };
  const pid_t client = via ? via->client : -1, server = via ? via->server : -1;
  double client0 = cpu(client), server0 = cpu(server), site0 = cpu(site), load0 = cpu(getpid());
  Point p = runOn(gen, [&]() { return smallGets(t, concurrency, seconds, fresh); }).get();
  auto per = [&](pid_t pid, double before) {
    // Seconds to microseconds per answer: 0.5 s of CPU over 10,000 answers gives 50. Without a
    // process or an answer it stays -1.
    return pid > 0 && p.answered > 0 ? (cpu(pid) - before) * 1e6 / static_cast<double>(p.answered) : -1.0;
  };
  p.cpu = {per(client, client0), per(server, server0), per(site, site0), per(getpid(), load0)};
  return p;
}

}  // namespace

Figures measure(asio::io_context& gen, const Workload& work, const Target& t, pid_t site, const Published* via) {
  int lostBefore = via ? countLines(via->log, via->lostLine) : 0;
  Figures f;
  for (int c : kConcurrency) {
    if (!work.small) break;
    f.small.push_back(smallPoint(gen, t, c, work.pointSeconds, false, site, via));
    f.failed += f.small.back().errors;
    if (via) continue;
    f.fresh.push_back(smallPoint(gen, t, c, work.pointSeconds, true, site, via));
    f.failed += f.fresh.back().errors;
  }
  for (bool up : {false, true}) {
    if (!work.transfer) break;
    double mbs = runOn(gen, [&]() { return transfer(t, work.transferBytes, up); }).get();
    (up ? f.up : f.down) = mbs;
    // transfer reports failure as 0 MB/s, so a failed one adds one to the count.
    if (mbs == 0) ++f.failed;
  }
  if (via) f.reconnects = countLines(via->log, via->lostLine) - lostBefore;
  return f;
}

}  // namespace pellowbank::bench::tunnel
