// Instructions per request, counted by callgrind in the client and the
// development server.
#pragma once

#include <string>
#include <vector>

#include "bench_util.hpp"
#include "tunnel/processes.hpp"

namespace pellowbank::bench::tunnel {

// What comes before a child's command line to run it under callgrind with
// counting off until instructions() turns it on, its profile in `outFile`;
// nothing when `on` is false.
std::vector<std::string> callgrindWrap(bool on, const std::string& outFile);

// Instructions per request of the client and the development server over
// `requests` small GETs from 32 visitors at once: counting starts after the
// warm-up and stops before the processes end. Both ran under callgrindWrap,
// their profiles in `clientOut` and `serverOut`.
void instructions(asio::io_context& gen, long requests, Children& kids, const Published& dev,
                  const std::string& clientOut, const std::string& serverOut);

}  // namespace pellowbank::bench::tunnel
