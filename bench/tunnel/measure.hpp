// The figures of one path: the local site directly, or through one tunnel.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "bench_util.hpp"
#include "tunnel/load.hpp"
#include "tunnel/processes.hpp"

namespace pellowbank::bench::tunnel {

// 1, 16 and 128 judge the client against the reference one; 32 is where ab
// and wrk measure the direct floor beside ours.
inline constexpr int kConcurrency[] = {1, 16, 32, 128};
inline constexpr int kGeneratorPoint = 2;  // the index of 32

// What is measured on every path.
struct Workload {
  bool small = true, transfer = true;  // which parts run
  double pointSeconds = 3;             // each requests/s figure
  std::size_t transferBytes = 0;       // each download and upload
};

struct Figures {
  std::vector<Point> small;  // at each concurrency
  std::vector<Point> fresh;  // the same with a new connection per request (direct only)
  double down = 0, up = 0;
  long failed = 0;      // requests without their right answer
  int reconnects = 0;   // the client's lost connections meanwhile
};

// Runs `work` against `t` from the load generator's loop `gen`. `via` is the
// tunnel on the path (its processes' CPU and reconnects are counted), or
// null for the local site directly, which gets the new-connection points.
Figures measure(asio::io_context& gen, const Workload& work, const Target& t, pid_t site, const Published* via);

}  // namespace pellowbank::bench::tunnel
