/*
 * Turns text into a QR module matrix with qrcodegen and renders that matrix in two text forms.
 * encode copies the library's modules row by row; terminalText and rows only read them through at,
 * so dark has to hold size * size entries.
 */
#include "qr/qr.hpp"

#include <qrcodegen.hpp>

namespace pellowbank::qr {

Result<Matrix> encode(std::string_view text) {
  const std::string copy(text);
  // encodeText takes a C string and would stop at the first NUL, silently encoding only part of
  // the text.
  if (copy.find('\0') != std::string::npos) return Error::New("qr: the text holds a NUL byte");
  try {
    auto code = qrcodegen::QrCode::encodeText(copy.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
    Matrix m;
    m.size = code.getSize();
    m.dark.resize(static_cast<std::size_t>(m.size * m.size));
    for (int y = 0; y < m.size; ++y)
      for (int x = 0; x < m.size; ++x) m.dark[static_cast<std::size_t>(y * m.size + x)] = code.getModule(x, y);
    return m;
  } catch (const qrcodegen::data_too_long&) {
    return Error::New("qr: the text is too long for a QR code");
  }
}

std::string terminalText(const Matrix& m) {
  // Black ink on a white ground, set here: a light-on-dark terminal would
  // otherwise show the code inverted, which many readers refuse.
  constexpr std::string_view kColours = "\x1b[30;107m", kReset = "\x1b[0m";
  const int side = m.size + 2 * kQuietZone;
  auto dark = [&](int x, int y) {
    x -= kQuietZone;
    y -= kQuietZone;
    return x >= 0 && y >= 0 && x < m.size && y < m.size && m.at(x, y);
  };
  std::string out;
  // QR sizes are odd, so side is odd too and the last line has no lower row. 21 modules give side
  // 29 and 15 lines, hence the y + 1 < side test.
  for (int y = 0; y < side; y += 2) {
    out += kColours;
    for (int x = 0; x < side; ++x) {
      const bool top = dark(x, y), bottom = y + 1 < side && dark(x, y + 1);
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    out += kReset;
    out += '\n';
  }
  return out;
}

std::vector<std::string> rows(const Matrix& m) {
  std::vector<std::string> out(static_cast<std::size_t>(m.size), std::string(static_cast<std::size_t>(m.size), '0'));
  for (int y = 0; y < m.size; ++y)
    for (int x = 0; x < m.size; ++x)
      if (m.at(x, y)) out[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = '1';
  return out;
}

}  // namespace pellowbank::qr
