// Memory over time: the client's growth over sequential requests and with
// many requests held in progress, and the long soak run.
#pragma once

#include <sys/types.h>

#include "bench_util.hpp"
#include "tunnel/load.hpp"
#include "tunnel/processes.hpp"

namespace pellowbank::bench::tunnel {

// Client memory through one tunnel: growth over `sequentialRequests`, and
// with `inFlight` requests held in progress at the local site (reached at
// `direct`).
void clientMemory(asio::io_context& gen, int sequentialRequests, int inFlight, const Target& direct,
                  const Published& via);

// The soak: `requests` through the tunnel from 16 visitors at once, the
// client's and the server's resident memory and descriptors sampled every
// 5 s. Growth is measured from the first sample (after warm-up).
void soak(asio::io_context& gen, long requests, const Published& via, pid_t server);

}  // namespace pellowbank::bench::tunnel
