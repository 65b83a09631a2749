// The direct path measured by other load generators, when they are
// installed (ApacheBench, wrk): the same site, a new connection per request,
// right after our own figure, so that the floor the tunnel's ratios are
// read against is seen to be the machine's and not our generator's.
#pragma once

#include <string>
#include <vector>

#include "tunnel/load.hpp"

namespace pellowbank::bench::tunnel {

struct GeneratorFigure {
  std::string name;  // with the command's options
  double rps = 0;
  long failed = 0;  // failed or not-200 answers; -1: it did not run to its end
  double cpuUs = -1;  // its CPU per request
};

// Runs each generator found on PATH for `seconds` with `concurrency`
// connections against `site`; its output goes to files in `dir`.
std::vector<GeneratorFigure> otherGenerators(const Target& site, int concurrency, double seconds,
                                             const std::string& dir);

// Prints them beside our own point at the same concurrency.
void printOtherGenerators(const std::vector<GeneratorFigure>& others, int concurrency, const Point& ours);

}  // namespace pellowbank::bench::tunnel
