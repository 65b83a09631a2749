// What `pellowbank-cli doctor` found, and how it says so: a line per check
// with what to do about it, or one JSON object for scripts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellowbank::cli {

struct Finding {
  enum class Status { ok, failed, skipped };
  std::string check;       // "identity", "server", "port 3000"...
  Status status = Status::ok;
  std::string detail;
  std::string suggestion;  // what to do; empty when nothing is to be done
};

// "ok      identity: signed in as ...", with the suggestion on a line below.
std::string findingText(const Finding& f);
// {"ok":...,"checks":[{"check":...,"status":"ok"|"failed"|"skipped","detail":...,"suggestion":...}]}
std::string findingsJSON(const std::vector<Finding>& all);
bool allPassed(const std::vector<Finding>& all);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), or none for another form.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text);
// The clock against the server's Date header (empty: the server sent none).
// The server refuses signed requests when the clocks are over five minutes
// apart; the header has whole seconds, so a second either way is noise.
Finding clockFinding(std::string_view dateHeader, std::chrono::system_clock::time_point now);

}  // namespace pellowbank::cli
