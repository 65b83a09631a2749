// The tunnel's events as JSON lines, for scripts (`pellowbank-cli tunnel
// --json`): one object per line, field names stable, absent fields left out.
//   every line  "event": connecting | ready | request | offline | refused |
//               error | stopped; "time": RFC 3339, UTC
//   ready       "url"
//   request     "method", "path", "status" ("200 OK", or our own text when
//               the local site failed), "status_code" (when the status has
//               one), "failed", "duration_us"
//   offline     "code", "message", "retry_in_ms"
//   refused     "code", "message", "suggestions" (free names, when given)
//   error       "code", "message"
#pragma once

#include <chrono>
#include <string>

#include "base/error.hpp"
#include "tunnel/events.hpp"

namespace pellowbank::tunnel {

// One line (without its line feed) for an event.
std::string eventJSON(const Event& ev);

// The last line: how Run ended (no error: stopped by its owner).
std::string endJSON(const Error& err, std::chrono::system_clock::time_point at);

}  // namespace pellowbank::tunnel
