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

// Text from outside (a visitor's path, a device name) made safe for a
// terminal: control bytes (below 0x20, and 0x7f) become \xNN, so that no
// escape sequence reaches the screen. Other bytes stay as they are.
inline std::string printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace pellowbank::ascii
