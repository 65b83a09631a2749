// The figures printed: the local site directly, then one section per
// tunnel, each point beside the direct one it is compared with, and at the
// end one table with every tunnel side by side.
#pragma once

#include <string>
#include <vector>

#include "tunnel/measure.hpp"
#include "tunnel/memory.hpp"

namespace pellowbank::bench::tunnel {

void printDirect(const Figures& d);

// One tunnel's figures under `label`, with their ratios to `direct`.
void printFigures(const char* label, const Figures& f, const Figures& direct);

// One column of the closing table: a tunnel's figures and its client's
// memory with requests held (heldKiB < 0: not measured).
struct Column {
  std::string label;
  Figures figures;
  HeldMemory memory;
};

// The closing table: direct, then each column; with `ours` and `reference`
// (indices into `cols`, or -1) also the ratio ours/reference of each figure.
void printTable(const Figures& direct, const std::vector<Column>& cols, int ours, int reference, int inFlight);

// What the inspector's capture costs: our client through the same server
// with it off and on, figure by figure, with the ratio on/off.
void printCaptureCost(const Column& off, const Column& on, int inFlight);

}  // namespace pellowbank::bench::tunnel
