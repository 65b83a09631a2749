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

// Text from outside (a visitor's path, a server's message, a device name)
// made safe for a terminal: C0 controls and DEL, C1 controls (U+0080 to
// U+009F, which some terminals take as escape sequences), the bidirectional
// controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069:
// text shown in another order than it is) and bytes that are not UTF-8 are
// written as escapes ("\x1b", "\u202e"). Other text stays as it is.
std::string printable(std::string_view s);

}  // namespace pellowbank::ascii
