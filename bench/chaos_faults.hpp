// The chaos run's faults: their kinds and weights, the seeded schedule that
// picks them, and the bounds on the tunnel's recovery after each.
#pragma once

#include <random>

namespace pellowbank::bench::chaos {

// Room for a loaded 2-core machine on top of each recovery bound: process
// start, the handshake, a probe's round trip.
inline constexpr double kSlack = 4.0;
// The client's first wait after losing a live tunnel.
inline constexpr double kFirstBackoff = 1.0;
// Its keep-alive: a ping every 20 s, 10 s for the answer.
inline constexpr double kKeepAliveDetect = 30.0;

enum class Fault { Reset, MidFrame, BlackHole, Delay, Chop, ServerRestart, ServerCrash, Close4001, Close4002, SiteKill };

struct FaultKind {
  Fault f;
  const char* name;
  int weight;  // per thousand
};
// Black holes are rare: each takes the client's keep-alive (up to 30 s) to notice.
inline constexpr FaultKind kKinds[] = {
    {Fault::Reset, "relay: reset", 200},
    {Fault::MidFrame, "relay: close mid-frame", 160},
    {Fault::BlackHole, "relay: black hole", 10},
    {Fault::Delay, "relay: delay", 140},
    {Fault::Chop, "relay: writes cut small", 140},
    {Fault::ServerRestart, "server: restart (SIGTERM)", 80},
    {Fault::ServerCrash, "server: crash (SIGKILL)", 60},
    {Fault::Close4001, "server: close 4001 (replaced)", 15},
    {Fault::Close4002, "server: close 4002 (revoked)", 15},
    {Fault::SiteKill, "site: killed and restarted", 180},
};

inline const FaultKind& pickKind(std::mt19937_64& rng) {
  int r = static_cast<int>(rng() % 1000);
  for (const auto& k : kKinds) {
    if (r < k.weight) return k;
    r -= k.weight;
  }
  return kKinds[0];
}

inline double uniform(std::mt19937_64& rng, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}

}  // namespace pellowbank::bench::chaos
