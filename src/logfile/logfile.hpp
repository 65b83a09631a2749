// The debug log file and the process's standard log.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/writer.hpp"

namespace pellowbank::logfile {

constexpr std::uint64_t kRotateSize = 10485760;  // 10 MiB

// An open log file: appends, one write per call, safe from many threads.
// Writes after close() are dropped without a report.
class File : public Writer {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() override { close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  Error write(std::string_view data) override;
  void close();

 private:
  std::mutex mu_;
  int fd_;
};

// Opens the log for appending, creating its folder (0755) and the file (0644);
// a file larger than kRotateSize first moves to path + ".1".
Result<std::shared_ptr<File>> Open(const std::string& path);

// "YYYY/MM/DD HH:MM:SS " in local time, now.
std::string timestampPrefix();

// Formats lines with the date-and-time prefix (and an optional tag) and
// writes each line with one write. Safe from many threads if the writer is.
class LineLogger {
 public:
  explicit LineLogger(std::shared_ptr<Writer> out, std::string tag = {}) : out_(std::move(out)), tag_(std::move(tag)) {}
  void print(std::string_view message) const;

 private:
  std::shared_ptr<Writer> out_;
  std::string tag_;
};

// The process's standard log: standard error until redirected.
namespace stdlog {
void print(std::string_view message);
void setOutput(std::shared_ptr<Writer> out);  // nullptr restores standard error
}  // namespace stdlog

// Standard error as a Writer.
std::shared_ptr<Writer> stderrWriter();

}  // namespace pellowbank::logfile
