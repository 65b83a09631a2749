// A tunnel service's own log where the system keeps none for it (Windows):
// the tunnel's output and the runner's lines, one file per tunnel, kept
// under a size limit, and what status reads back from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellowbank::service {

// The log of the tunnel `name` in `dir`; the previous one is this + ".1".
std::string logPath(const std::string& dir, std::string_view name);

// Appends to a log; one that passes `limit` bytes becomes the previous log
// (replacing the one before) and a new one starts, so that both together
// stay under twice the limit. Failures to write are ignored: the tunnel
// runs on without its log.
class ServiceLog {
 public:
  static constexpr std::uint64_t kLimit = 1 << 20;
  explicit ServiceLog(std::string path, std::uint64_t limit = kLimit);
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;
  ~ServiceLog();
  void append(std::string_view text);

 private:
  void open();
  std::string path_;
  std::uint64_t limit_, size_ = 0;
  int fd_ = -1;
};

// The runner's line before a restart; countRestarts counts them.
std::string restartLine(int exitStatus, int restart, int pauseSeconds);
int countRestarts(std::string_view log);
// How many of a log's last lines status shows.
inline constexpr std::size_t kLogTail = 10;
// The last n lines, without their line ends.
std::vector<std::string> lastLines(std::string_view text, std::size_t n);

}  // namespace pellowbank::service
