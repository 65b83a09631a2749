// The public address as a QR code: the module matrix (for the page, which
// draws it) and a drawing for a terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace pellowbank::qr {

// Square; `dark[y * size + x]`. No quiet zone: whoever draws it adds one.
struct Matrix {
  int size = 0;
  std::vector<bool> dark;
  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y * size + x)]; }
};

// The quiet zone that readers need around a code, in modules.
inline constexpr int kQuietZone = 4;

// The smallest code for `text` with medium error correction (a phone's
// camera at an angle, a smudged screen); an error when it holds too much.
Result<Matrix> encode(std::string_view text);

// The code drawn with half blocks, two rows of modules per line, dark on
// light whatever the terminal's colours (its own colours set with escape
// sequences), with the quiet zone.
std::string terminalText(const Matrix& m);

// The rows as text, "1" for dark: the page's form.
std::vector<std::string> rows(const Matrix& m);

}  // namespace pellowbank::qr
