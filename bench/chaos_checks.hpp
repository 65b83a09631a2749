// The chaos run's invariants outside the transfers: the client's
// descriptors and memory, the server's state file; and the list of what
// broke, each with what reproduces the schedule.
#pragma once

#include <sys/types.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pellowbank::bench::chaos {

struct ClientSample {
  int fds = -1;
  long rssKiB = -1;
};

// The fewest descriptors over a second: one that is just closing does not count.
ClientSample sampleClient(pid_t pid);

// Whatever breaks an invariant, with what reproduces the schedule.
class Findings {
 public:
  explicit Findings(std::uint64_t seed, int faults) : seed_(seed), faults_(faults) {}
  void broken(int fault, const std::string& what) {
    std::string line = "fault " + std::to_string(fault) + ": " + what;
    std::printf("INVARIANT BROKEN: %s (reproduce: --faults %d --seed %" PRIu64 ")\n", line.c_str(), faults_, seed_);
    list_.push_back(line);
  }
  const std::vector<std::string>& list() const { return list_; }

 private:
  std::uint64_t seed_;
  int faults_;
  std::vector<std::string> list_;
};

// The client's descriptors and memory from `from` to `to` (`what`: over
// which span), within a little room.
void checkGrowth(Findings& findings, int fault, const ClientSample& from, const ClientSample& to, const char* what);

// "" when the state file parses and still holds the account, its name and
// a live device; else what is wrong.
std::string checkState(const std::string& file);

}  // namespace pellowbank::bench::chaos
