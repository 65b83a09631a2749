// Memory over time: the client's growth over sequential requests and with
// many requests held in progress, and the long soak run.
#pragma once

#include <sys/types.h>

#include "bench_util.hpp"
#include "tunnel/load.hpp"
#include "tunnel/processes.hpp"

namespace pellowbank::bench::tunnel {

// The client's growth over `requests` sequential requests through `via`
// (from the 1,000th on), printed.
void sequentialGrowth(asio::io_context& gen, int requests, const Published& via);

// A client's resident memory with requests held in progress.
struct HeldMemory {
  long idleKiB = -1, heldKiB = -1, afterKiB = -1;  // before, while held, after the release
  int held = 0;                                    // requests the site held
  long answered = 0;                               // good answers after the release
  double rampSecs = 0;                             // until all were held
};

// Sends `inFlight` requests through `via` that the local site (reached at
// `direct`) holds until all have arrived, then releases them.
HeldMemory heldMemory(asio::io_context& gen, int inFlight, const Target& direct, const Published& via);

void printHeld(const char* label, const HeldMemory& m, int inFlight);

// The soak: `requests` through the tunnel from 16 visitors at once, the
// client's and the server's resident memory and descriptors sampled every
// 5 s. Growth is measured from the first sample (after warm-up).
void soak(asio::io_context& gen, long requests, const Published& via, pid_t server);

}  // namespace pellowbank::bench::tunnel
