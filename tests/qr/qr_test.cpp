// The codes we draw read back as the text, through a real reader (zbarimg),
// both from the matrix and from the terminal's drawing.
#include "qr/qr.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace pellowbank::qr {
namespace {

namespace fs = std::filesystem;

// A grey-scale image of the modules (with the quiet zone), `scale` pixels
// each, as zbarimg reads it.
void writePGM(const fs::path& file, const std::vector<std::vector<bool>>& dark, int scale = 4) {
  const int h = static_cast<int>(dark.size()), w = h ? static_cast<int>(dark[0].size()) : 0;
  std::ofstream out(file, std::ios::binary);
  out << "P5\n" << w * scale << " " << h * scale << "\n255\n";
  for (int y = 0; y < h * scale; ++y)
    for (int x = 0; x < w * scale; ++x) out.put(dark[y / scale][x / scale] ? '\0' : '\xff');
}

std::vector<std::vector<bool>> withQuietZone(const Matrix& m) {
  const int side = m.size + 2 * kQuietZone;
  std::vector<std::vector<bool>> out(side, std::vector<bool>(side, false));
  for (int y = 0; y < m.size; ++y)
    for (int x = 0; x < m.size; ++x) out[y + kQuietZone][x + kQuietZone] = m.at(x, y);
  return out;
}

// The modules of a terminal drawing: escape sequences dropped, each
// character two modules high.
std::vector<std::vector<bool>> fromTerminal(const std::string& text) {
  std::vector<std::vector<bool>> rows;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    std::vector<bool> top, bottom;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == '\x1b') {
        i = line.find('m', i) + 1;
      } else if (line[i] == ' ') {
        top.push_back(false), bottom.push_back(false), ++i;
      } else {
        std::string ch = line.substr(i, 3);  // a half or full block: three bytes of UTF-8
        top.push_back(ch == "\u2588" || ch == "\u2580");
        bottom.push_back(ch == "\u2588" || ch == "\u2584");
        i += 3;
      }
    }
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

// What zbarimg reads from the image, or why it could not.
std::string readBack(const std::vector<std::vector<bool>>& modules) {
  auto file = fs::temp_directory_path() / ("pb-qr-" + std::to_string(::getpid()) + ".pgm");
  writePGM(file, modules);
  std::string cmd = "zbarimg --quiet --raw -Sdisable -Sqrcode.enable '" + file.string() + "' 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  fs::remove(file);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class QR : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  }
};

const char* const kTexts[] = {
    "http://a.localhost:8080",
    "https://mysite.tun.example",
    // The longest public address: a name of 32 characters, a long domain, a port.
    "https://a-name-of-thirty-two-characters.tunnels.a-long-service-domain.example:44321",
};

TEST_F(QR, TheMatrixReadsBackAsTheText) {
  for (const char* text : kTexts) {
    auto m = encode(text);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->size % 4, 1);  // 21, 25, 29...: the sizes a QR code has
    EXPECT_EQ(readBack(withQuietZone(*m)), text);
  }
}

TEST_F(QR, TheTerminalDrawingReadsBackAsTheText) {
  for (const char* text : kTexts) {
    auto m = encode(text);
    ASSERT_TRUE(m) << m.error().text();
    std::string drawn = terminalText(*m);
    EXPECT_EQ(readBack(fromTerminal(drawn)), text);
    // Every line sets its own colours, so that a dark terminal shows it dark
    // on light too, and ends by restoring them.
    EXPECT_EQ(drawn.rfind("\x1b[30;107m", 0), 0u);
    EXPECT_NE(drawn.find("\x1b[0m\n"), std::string::npos);
  }
}

TEST(QRLimits, TooMuchTextIsAnErrorAndRowsAreThePagesForm) {
  auto tooLong = encode(std::string(3000, 'a'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text(), "qr: the text is too long for a QR code");
  auto m = encode("x");
  ASSERT_TRUE(m);
  auto r = rows(*m);
  ASSERT_EQ(r.size(), static_cast<std::size_t>(m->size));
  for (int y = 0; y < m->size; ++y)
    for (int x = 0; x < m->size; ++x) EXPECT_EQ(r[y][x] == '1', m->at(x, y));
}

}  // namespace
}  // namespace pellowbank::qr
