// Outside text on its way to a terminal: nothing in it may act on the
// terminal or reorder what is shown.
#include <gtest/gtest.h>

#include "base/ascii.hpp"

namespace pellowbank::ascii {
namespace {

TEST(Printable, EscapesWhatATerminalWouldActOnAndKeepsTheRest) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/index.html?q=1", "/index.html?q=1"},
      {"O'zbekiston \xe2\x9c\x93 \xf0\x9f\x98\x80", "O'zbekiston \xe2\x9c\x93 \xf0\x9f\x98\x80"},
      {"a\x1b[2Jb", "a\\x1b[2Jb"},                              // C0: clear the screen
      {"\x7f\t\n", "\\x7f\\x09\\x0a"},
      {"x\xc2\x9b" "31mred", "x\\u009b31mred"},                   // C1: CSI
      {"\xc2\x9d" "0;title\xc2\x9c", "\\u009d0;title\\u009c"},     // C1: OSC ... ST sets the title
      {"\xc2\xa0nbsp \xc2\xa9", "\xc2\xa0nbsp \xc2\xa9"},          // U+00A0 and above stay
      {"evil\xe2\x80\xaetxt.exe", "evil\\u202etxt.exe"},           // right-to-left override
      {"\xe2\x81\xa6" "a\xe2\x81\xa9", "\\u2066a\\u2069"},          // isolates
      {"\xe2\x80\x8f\xd8\x9c", "\\u200f\\u061c"},                   // marks
      {"\x9b" "31m", "\\x9b31m"},                                 // a lone C1 byte, not UTF-8
      {"\xc0\xaf", "\\xc0\\xaf"},                                 // an overlong "/"
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                        // a surrogate
      {"\xe2\x80", "\\xe2\\x80"},                                 // cut short
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},               // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pellowbank::ascii
