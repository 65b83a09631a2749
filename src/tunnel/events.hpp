// What the tunnel client reports: one Event per attempt, coming online, loss
// and forwarded request, through one callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.hpp"

namespace pellowbank::tunnel {

enum EventKind : int {
  EventConnecting = 0,
  EventOnline = 1,
  EventOffline = 2,
  EventRequest = 3,
};

struct Event {
  EventKind Kind = EventConnecting;
  std::chrono::system_clock::time_point Time{};
  std::string URL;                    // EventOnline
  Error Err;                          // EventOffline
  std::chrono::nanoseconds RetryIn{}; // EventOffline
  std::string Method;                 // EventRequest
  std::string Path;
  std::string Status;
  bool Failed = false;
  std::chrono::nanoseconds Duration{};
  std::uint64_t Id = 0;               // EventRequest: nextRequestId's, also the capture's key
  bool Replay = false;                // sent again from the inspector, not by a visitor
};

// Request ids: unique and increasing within the program, from 1. Any thread.
std::uint64_t nextRequestId();

// Called from the supervisor and from every stream's task, possibly at once;
// implementations must be safe for that.
using EventCallback = std::function<void(Event)>;

// The default callback: one line on the standard log per event, none for
// EventConnecting.
void logEvent(Event ev);

// "<1ms" under a millisecond, else the span rounded to whole milliseconds in
// the compact duration form: 15ms, 1.5s, 1m2.5s, 1h0m0s.
std::string fmtDuration(std::chrono::nanoseconds d);

// The compact duration form of any span: 0s, 1.5ms, 2s, 1m30s, 1h0m0s.
std::string durationText(std::chrono::nanoseconds d);

}  // namespace pellowbank::tunnel
