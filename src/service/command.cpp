/*
 * Starts a program with posix_spawnp and gathers its two output streams through pipes, one poll
 * loop serving both so that neither stalls the program while the other is read. The loop normally
 * ends when both streams close; at the time limit the child is killed. Either way waitpid reaps it
 * before the function returns.
 */
#include "service/command.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pellowbank::service {

namespace {

constexpr std::size_t kOutputCap = 1 << 20;
constexpr auto kTimeLimit = std::chrono::seconds(60);

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

}  // namespace

Result<CommandOutput> runCommand(const std::vector<std::string>& argv) {
  Pipe out, err;
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) return sysError("pipe", "", errno);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The copies at 1 and 2 lose close-on-exec, while the pipe descriptors themselves keep it and
  // vanish in the program.
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return sysError("start", argv[0], rc);
  ::close(out.fd[1]);
  ::close(err.fd[1]);
  // With our write ends closed, read meets end of file once the program's copies are gone; -1
  // keeps ~Pipe from closing them twice.
  out.fd[1] = err.fd[1] = -1;

  CommandOutput result;
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  std::string* into[2] = {&result.out, &result.err};
  int open = 2;
  auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  bool killed = false;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // A timeout gives 0 and no revents, so this pass reads nothing and the check above then kills.
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open;
        continue;
      }
      // Output past the cap is still read but dropped, so a full pipe does not block the program:
      // with 1048000 bytes held and 4096 read, 576 are kept.
      std::size_t room = kOutputCap - std::min(kOutputCap, into[i]->size());
      into[i]->append(buf, std::min(room, static_cast<std::size_t>(got)));
    }
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (killed) return Error::New(argv[0] + " did not finish within 60 s");
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return result;
}

}  // namespace pellowbank::service
