// ASCII-only case handling: protocol keys, header names and host names are
// compared without regard to case, never by the locale's rules.
#pragma once

#include <string>
#include <string_view>

namespace pellowbank::ascii {

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// System texts read like the rest of our messages: "Connection refused"
// becomes "connection refused"; a leading acronym ("EOF") stays.
inline std::string lowerFirstWord(std::string msg) {
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' && !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z'))
    msg[0] = lower(msg[0]);
  return msg;
}

}  // namespace pellowbank::ascii
