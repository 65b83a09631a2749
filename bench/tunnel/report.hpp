// The figures printed: the local site directly, then one section per
// tunnel, each point beside the direct one it is compared with.
#pragma once

#include "tunnel/measure.hpp"

namespace pellowbank::bench::tunnel {

void printDirect(const Figures& d);

// One tunnel's figures under `label`, with their ratios to `direct`.
void printFigures(const char* label, const Figures& f, const Figures& direct);

}  // namespace pellowbank::bench::tunnel
