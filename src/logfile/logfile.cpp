/*
 * Builds time-stamped log lines and appends them to a file or standard error. LineLogger and
 * stdlog::print() each assemble the full line before a single write, so the lock around that write
 * keeps lines whole. Rotation happens only in Open(), so a file that outgrows the limit while open
 * stays in place until the next Open().
 */
#include "logfile/logfile.hpp"

#include <ctime>

#include "platform/platform.hpp"

namespace pellowbank::logfile {

namespace {

class StderrWriter : public Writer {
 public:
  Error write(std::string_view data) override { return platform::writeFd(2, data); }
};

std::mutex stdMu;
// A local static is set up on first use, so logging works even during static initialisation.
std::shared_ptr<Writer>& stdOut() {
  static std::shared_ptr<Writer> out = stderrWriter();
  return out;
}

}  // namespace

std::shared_ptr<Writer> stderrWriter() {
  static auto w = std::make_shared<StderrWriter>();
  return w;
}

Error File::write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return {};
  return platform::writeFd(fd_, data);
}

void File::close() {
  // Shares the lock with write(), so the descriptor can't be closed, and its number reused, in the
  // middle of a write.
  std::lock_guard lk(mu_);
  if (fd_ >= 0) platform::closeFd(fd_);
  fd_ = -1;
}

Result<std::shared_ptr<File>> Open(const std::string& path) {
  std::string dir = platform::dirName(path);
  // A bare file name gives ".", which needs no creating.
  if (dir != "." && dir != path) {
    if (auto e = platform::mkdirAll(dir, 0755)) return e;
  }
  auto size = platform::fileSize(path);
  // A file of exactly 10485760 bytes stays; one byte more moves it. When the size can't be read,
  // rotation is skipped.
  if (size && *size > kRotateSize)
    (void)platform::renameFile(path, path + ".1");  // on failure, keep appending to the big file
  auto fd = platform::openAppend(path, 0644);
  if (!fd) return fd.error();
  return std::make_shared<File>(*fd);
}

std::string timestampPrefix() {
  // Formatted once a second per thread: a busy tunnel logs a line per request.
  thread_local std::time_t formattedAt = -1;
  thread_local std::string formatted;
  const std::time_t now = std::time(nullptr);
  if (now != formattedAt) {
    std::tm tm = platform::localTime(now);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    formatted = buf;
    formattedAt = now;
  }
  return formatted;
}

void LineLogger::print(std::string_view message) const {
  std::string line = timestampPrefix();
  if (!tag_.empty()) {
    line += tag_;
    line += ' ';
  }
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  if (out_) (void)out_->write(line);
}

namespace stdlog {

void print(std::string_view message) {
  std::string line = timestampPrefix();
  line += message;
  // The prefix keeps the line from being empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  std::lock_guard lk(stdMu);  // serialises lines across threads
  (void)stdOut()->write(line);
}

void setOutput(std::shared_ptr<Writer> out) {
  std::lock_guard lk(stdMu);
  stdOut() = out ? std::move(out) : stderrWriter();
}

}  // namespace stdlog

}  // namespace pellowbank::logfile
