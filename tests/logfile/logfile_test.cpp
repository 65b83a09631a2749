/*
 * Checks the debug log on real files under a temporary home. Open makes the folder, moves a file
 * above kRotateSize to ".1" and then appends; stdlog and LineLogger write timestamped lines
 * through the handle it gives. Write returns an error value, so a false result means success.
 */
#include "logfile/logfile.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/temp_home.hpp"

namespace pellowbank::logfile {
namespace {

namespace fs = std::filesystem;

class DebugLog : public testing::TempHome {
 protected:
  std::string path() { return root + "/cache/pellowbank/debug.log"; }
  void fill(const std::string& p, std::uint64_t size) {
    // The folder must exist first, as ofstream does not make one; an existing file is replaced,
    // not extended.
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
  }
  std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(DebugLog, CreatesFolderAndAppends) {
  auto f = Open(path());
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_FALSE((*f)->write("one\n"));
  (*f)->close();
  auto g = Open(path());
  ASSERT_TRUE(g);
  ASSERT_FALSE((*g)->write("two\n"));
  EXPECT_EQ(slurp(path()), "one\ntwo\n");
  // The mask keeps the nine permission bits, which must be 0644.
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  (*g)->close();
  EXPECT_FALSE((*g)->write("lost\n"));  // after close: dropped silently
  EXPECT_EQ(slurp(path()), "one\ntwo\n");
}

TEST_F(DebugLog, RotatesOnlyAboveTheLimit) {
  // Exactly the limit stays in place; one byte more rotates.
  fill(path(), kRotateSize);
  ASSERT_TRUE(Open(path()));
  EXPECT_EQ(fs::file_size(path()), kRotateSize);
  EXPECT_FALSE(fs::exists(path() + ".1"));

  fill(path() + ".1", 5);  // an older generation is replaced
  fill(path(), kRotateSize + 1);
  ASSERT_TRUE(Open(path()));
  EXPECT_EQ(fs::file_size(path()), 0u);
  EXPECT_EQ(fs::file_size(path() + ".1"), kRotateSize + 1);
}

TEST_F(DebugLog, FailedRotationAppendsToBigFile) {
  fill(path(), kRotateSize + 1);
  fs::create_directories(path() + ".1/blocker");  // rename onto a non-empty folder fails
  auto f = Open(path());
  ASSERT_TRUE(f);
  ASSERT_FALSE((*f)->write("z"));
  // The old kRotateSize + 1 bytes plus "z": a failed rename costs no log text.
  EXPECT_EQ(fs::file_size(path()), kRotateSize + 2);
}

TEST_F(DebugLog, FolderThatCannotBeMadeIsAnError) {
  // A plain file stands where the folder should be, which stops even root.
  fill(root + "/cache/pellowbank", 1);
  EXPECT_FALSE(Open(path()));
}

TEST_F(DebugLog, StandardLogLinesHavePrefixAndStayWhole) {
  auto f = Open(path());
  ASSERT_TRUE(f);
  stdlog::setOutput(*f);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) stdlog::print("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  stdlog::print("ends with newline\n");
  // Takes the shared logger off this test's file before it is read.
  stdlog::setOutput(nullptr);
  std::istringstream lines(slurp(path()));
  std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (thread \d line \d+|ends with newline))");
  int n = 0;
  for (std::string line; std::getline(lines, line); ++n) EXPECT_TRUE(std::regex_match(line, shape)) << line;
  // 4 threads times 200 lines, plus one whose own newline must not be doubled.
  EXPECT_EQ(n, 801);
}

TEST_F(DebugLog, LineLoggerTags) {
  auto f = Open(path());
  ASSERT_TRUE(f);
  LineLogger(*f, "[WARN]").print("yamux: slow");
  // Matches the whole file, so exactly one newline was added.
  EXPECT_TRUE(std::regex_match(slurp(path()), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[WARN\] yamux: slow\n)")));
}

}  // namespace
}  // namespace pellowbank::logfile
