#include "logfile/logfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/platform.hpp"

namespace pellowbank::logfile {

namespace {

Error writeFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", "", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

class StderrWriter : public Writer {
 public:
  Error write(std::string_view data) override { return writeFd(2, data); }
};

std::mutex stdMu;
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
  return writeFd(fd_, data);
}

void File::close() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::shared_ptr<File>> Open(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto e = platform::mkdirAll(path.substr(0, slash), 0755)) return e;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kRotateSize)
    (void)::rename(path.c_str(), (path + ".1").c_str());  // on failure, keep appending to the big file
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return sysError("open", path, errno);
  return std::make_shared<File>(fd);
}

std::string timestampPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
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
