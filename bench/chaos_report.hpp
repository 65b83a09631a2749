// The chaos run's summary: recovery by fault kind, the relay's cuts, the
// transfers by outcome, the client at the start and the end, and the
// verdict with every invariant that broke.
#pragma once

#include <map>
#include <string>

#include "chaos_checks.hpp"
#include "chaos_settings.hpp"

namespace pellowbank::bench {
class FaultRelay;
class Tally;
}  // namespace pellowbank::bench

namespace pellowbank::bench::chaos {

struct KindStats {
  int count = 0;
  double worst = 0, total = 0;
};

// Seconds to the next right answer after each fault, by kind; and the
// longest of all but 4001/4002, which end the client on purpose.
struct Recoveries {
  std::map<std::string, KindStats> byKind;
  double longest = 0;
  std::string longestWhat;
};

struct Summary {
  const Settings& set;
  double runSeconds;
  const Recoveries& recoveries;
  const FaultRelay& relay;
  const Tally& tally;
  const Findings& findings;
  ClientSample first, end;
  int clients;  // started in all
};

// Prints the summary; the exit status: 1 when an invariant broke.
int report(const Summary& s);

}  // namespace pellowbank::bench::chaos
