/*
 * Makes text fit to show by copying it and escaping what a terminal could misread. printable
 * judges ASCII bytes alone; from 0x80 up, decode must find a whole sequence and hidden then judges
 * its code point. A byte that starts no valid sequence is escaped by itself, and the walk resumes
 * at the next byte.
 */
#include "base/ascii.hpp"

namespace pellowbank::ascii {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void escapeByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

// Four digits are enough because the code points hidden() picks end at U+2069; a value above
// U+FFFF would lose its top bits.
void escapeCodePoint(std::string& out, char32_t c) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 15];
}

bool hidden(char32_t c) {
  return (c >= 0x80 && c <= 0x9f) || c == 0x61c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069);
}

// The length of the well-formed UTF-8 sequence at s[i] and its code point,
// or 0 when there is none.
std::size_t decode(std::string_view s, std::size_t i, char32_t& c) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xc0) == 0x80; };
  unsigned char lead = b(0);
  // Leads 0xc0 and 0xc1 are left out: they could only spell ASCII in two bytes.
  if (lead >= 0xc2 && lead <= 0xdf && cont(1)) {
    c = (lead & 0x1fu) << 6 | (b(1) & 0x3fu);
    return 2;
  }
  if (lead >= 0xe0 && lead <= 0xef && cont(1) && cont(2)) {
    c = (lead & 0x0fu) << 12 | (b(1) & 0x3fu) << 6 | (b(2) & 0x3fu);
    // Refuses overlong forms and surrogates: e0 80 af decodes to 0x2f, below 0x800, so the result
    // is 0.
    return c >= 0x800 && (c < 0xd800 || c > 0xdfff) ? 3 : 0;
  }
  if (lead >= 0xf0 && lead <= 0xf4 && cont(1) && cont(2) && cont(3)) {
    c = (lead & 0x07u) << 18 | (b(1) & 0x3fu) << 12 | (b(2) & 0x3fu) << 6 | (b(3) & 0x3fu);
    return c >= 0x10000 && c <= 0x10ffff ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x80) {
      if (u < 0x20 || u == 0x7f)
        escapeByte(out, u);
      else
        out += s[i];
      ++i;
      continue;
    }
    char32_t c = 0;
    std::size_t n = decode(s, i, c);
    if (n == 0) {
      escapeByte(out, u);
      ++i;
    } else {
      if (hidden(c))
        escapeCodePoint(out, c);
      else
        out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace pellowbank::ascii
