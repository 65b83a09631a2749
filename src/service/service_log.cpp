/*
 * Appends a tunnel's output to a size-limited file, and reads the restart count and last lines
 * back from log text. open() takes the size from the file once and append keeps it up to date.
 * restartLine and countRestarts share kRestarting, so changing that wording leaves lines in
 * existing logs uncounted.
 */
#include "service/service_log.hpp"

#include "platform/platform.hpp"

namespace pellowbank::service {

namespace {
constexpr std::string_view kRestarting = "; starting it again in ";
}

std::string logPath(const std::string& dir, std::string_view name) {
#ifdef _WIN32
  constexpr char kSeparator = '\\';
#else
  constexpr char kSeparator = '/';
#endif
  return dir + kSeparator + std::string(name) + ".log";
}

ServiceLog::ServiceLog(std::string path, std::uint64_t limit) : path_(std::move(path)), limit_(limit) { open(); }

ServiceLog::~ServiceLog() {
  if (fd_ >= 0) platform::closeFd(fd_);
}

void ServiceLog::open() {
  auto fd = platform::openAppend(path_, 0600);
  fd_ = fd ? *fd : -1;
  auto size = platform::fileSize(path_);
  size_ = size ? *size : 0;
}

void ServiceLog::append(std::string_view text) {
  // Text that fits exactly stays: at limit 100 with 90 held, 10 bytes are appended and 11 start a
  // new file. An empty log is not rotated, so one oversized text goes in whole.
  if (fd_ >= 0 && size_ > 0 && size_ + text.size() > limit_) {
    platform::closeFd(fd_);
    fd_ = -1;
    (void)platform::renameFile(path_, path_ + ".1");
    open();
  }
  if (fd_ < 0) return;
  if (!platform::writeFd(fd_, text)) size_ += text.size();
}

std::string restartLine(int exitStatus, int restart, int pauseSeconds) {
  return "pellowbank-service: the tunnel ended with exit status " + std::to_string(exitStatus) +
         std::string(kRestarting) + std::to_string(pauseSeconds) + " s (restart " + std::to_string(restart) + ")\n";
}

int countRestarts(std::string_view log) {
  int n = 0;
  for (std::size_t at = 0; (at = log.find(kRestarting, at)) != std::string_view::npos; at += kRestarting.size()) ++n;
  return n;
}

std::vector<std::string> lastLines(std::string_view text, std::size_t n) {
  std::vector<std::string> out;
  while (!text.empty() && out.size() < n) {
    if (text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    auto nl = text.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
    out.insert(out.begin(), std::string(line));
    // The newline before the line is kept for the next pass to strip, which preserves blank lines:
    // "a\n\nb\n" gives "a", "", "b".
    text = nl == std::string_view::npos ? std::string_view() : text.substr(0, nl + 1);
  }
  return out;
}

}  // namespace pellowbank::service
