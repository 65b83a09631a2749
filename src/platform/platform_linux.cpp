/*
 * Carries out the platform interface with POSIX calls, the XDG folder variables and /proc. File
 * errors come back through sysError with the errno, the operation and the path, while machineId
 * and executablePath give an empty string instead. The user folders are only named here, not
 * created; a caller that needs one passes it to mkdirAll. atomicWriteFile and writeFd share one
 * write loop. What stays between calls is the rename hook and a counter for temporary names, both
 * atomic so that threads can use them together.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/platform.hpp"

extern char** environ;

namespace pellowbank::platform {

namespace {

// $VAR when it is set to an absolute path, else $HOME/fallback.
Result<std::string> xdgDir(const char* var, const char* fallback) {
  // A variable that is unset and one set to "" look the same here, and both fall back to $HOME.
  std::string dir = environment(var);
  if (!dir.empty()) {
    // A relative value is an error, not a reason to fall back: it would name another folder
    // whenever the working directory changed.
    if (dir[0] != '/') return Error::New(std::string("path in $") + var + " is relative");
    return dir;
  }
  std::string home = environment("HOME");
  if (home.empty()) return Error::New(std::string("neither $") + var + " nor $HOME are defined");
  return joinPath(home, fallback);
}

// Read by atomicWriteFile alone; renameFile calls ::rename directly and does not see a
// replacement.
std::atomic<RenameFn> renameFn{&::rename};

// write may take fewer bytes than offered: of 10 bytes with 4 taken, 6 remain for the next round.
// Empty data succeeds without a system call. `path` serves only the error text.
Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// "/a/b" gives "/a", "/a" gives "/" and "a" gives "."; mkdirAll relies on those last two results
// to end its recursion.
std::string dirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

std::string environment(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Result<std::string> userConfigDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }
Result<std::string> userCacheDir() { return xdgDir("XDG_CACHE_HOME", ".cache"); }
Result<std::string> userDataDir() { return xdgDir("XDG_DATA_HOME", ".local/share"); }

Result<std::string> hostName() {
  // The last byte is kept back and stays zero, since gethostname need not terminate a name that it
  // cuts short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return sysError("gethostname", "", errno);
  return std::string(buf);
}

std::string machineId() {
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto text = readFile(p);
    if (!text) continue;
    std::string id = *text;
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    if (!id.empty()) return id;
  }
  return "";
}

std::string userId() { return std::to_string(::getuid()); }

std::string executablePath() {
  char buf[4096];
  // readlink writes no terminator, so the length comes from n alone.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      int e = errno;
      ::close(fd);
      return sysError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Error mkdirAll(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", path, ENOTDIR);
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto e = mkdirAll(parent, mode)) return e;
  }
  // Another process may create the folder between the stat above and this call, so EEXIST counts
  // as success.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return sysError("mkdir", path, errno);
  return {};
}

Error atomicWriteFile(const std::string& path, std::string_view data, unsigned mode) {
  // A name of this write's own, created new and never through a link: two
  // writers cannot share it, and a link planted in the folder leads nowhere.
  static std::atomic<unsigned> serial{0};
  std::string tmp;
  int fd = -1;
  // Only a name that is already taken leads to another try, with the next serial number; other
  // errors return at once.
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial++);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return sysError("open", tmp, errno);
  }
  if (fd < 0) return sysError("open", tmp, EEXIST);
  Error err = writeAll(fd, data, tmp);
  // The bytes must be on the disk before the rename makes them the file.
  if (!err && ::fsync(fd) != 0) err = sysError("sync", tmp, errno);
  // A failed close can mean lost data, so it counts as a write failure, but it does not hide an
  // earlier error.
  if (::close(fd) != 0 && !err) err = sysError("close", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());  // a partial file helps nobody and may hold a full disk
    return err;
  }
  // The rename puts a new file in place, so the result carries the permissions given at creation,
  // not those of the file it replaces.
  if (renameFn.load()(tmp.c_str(), path.c_str()) != 0) {
    Error err = sysError("rename", tmp + " " + path, errno);
    ::unlink(tmp.c_str());
    return err;
  }
  std::string dir = dirName(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // best effort: the rename itself has already happened
    ::close(dfd);
  }
  return {};
}

// Gives back the previous function so that a test can restore it; null brings back ::rename.
RenameFn setRenameForTesting(RenameFn fn) { return renameFn.exchange(fn ? fn : &::rename); }

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return sysError("remove", path, errno);
  return {};
}

Error renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return sysError("rename", from + " " + to, errno);
  return {};
}

Result<std::uint64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sysError("stat", path, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

Result<int> openAppend(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return sysError("open", path, errno);
  return fd;
}

Error writeFd(int fd, std::string_view data) { return writeAll(fd, data, ""); }

void closeFd(int fd) { ::close(fd); }

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::chrono::nanoseconds awakeTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);  // stops in suspend, unlike CLOCK_BOOTTIME
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void prepareConsole() {}

std::size_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  // A process may raise its soft limit up to the hard one without privileges: 1024 of 4096 becomes
  // 4096. If that fails, `lim` still holds the old limit, which is then the one reported.
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) lim = want;
  }
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > SIZE_MAX) return SIZE_MAX;
  return static_cast<std::size_t>(lim.rlim_cur);
}

Error openBrowser(const std::string& url) {
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0)
    return Error::New("open browser: not a web address");
  pid_t pid;
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // No shell is involved, so characters such as & in the address reach xdg-open unchanged. The
  // call returns its error number instead of setting errno.
  int rc = posix_spawnp(&pid, "xdg-open", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return sysError("start", "xdg-open", rc);
  // Collects the child when it ends, so that no zombie process stays behind. Its exit status is
  // dropped: a browser that fails after the start goes unreported.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

}  // namespace pellowbank::platform
