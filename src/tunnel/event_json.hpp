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
// With the inspector's capture (`tunnel --json --inspect`):
//   request     also "id" and "headers" (the request's, [name, value] pairs)
//   exchange    when the exchange has ended: "id", "failed", "duration_us"
//               (from take-up to the end), "request_bytes" and
//               "answer_bytes" (every byte each way), "request_body_size",
//               "answer_body_size" and "headers" (the answer's; these three
//               when there was an answer)
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "tunnel/capture.hpp"
#include "tunnel/events.hpp"

namespace pellowbank::tunnel {

// One line (without its line feed) for an event.
std::string eventJSON(const Event& ev);

// The request line with its id and the request's head (as kept).
std::string inspectedRequestJSON(const Event& ev, std::string_view requestHead);

// The line of an exchange that has ended.
std::string exchangeJSON(const ExchangeSnapshot& s);

// The last line: how Run ended (no error: stopped by its owner).
std::string endJSON(const Error& err, std::chrono::system_clock::time_point at);

}  // namespace pellowbank::tunnel
