// Child processes for the end-to-end benchmarks (Linux): starting one with
// its output in files, waiting for it, stopping it, and reading the lines
// it prints.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pellowbank::bench {

// This process's environment with `extra` ("KEY=VALUE") replacing or adding.
inline std::vector<std::string> environWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& x : extra) {
    auto key = x.substr(0, x.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.rfind(key, 0) == 0; });
    env.push_back(x);
  }
  return env;
}

// Starts argv with stdout and stderr sent to files (or /dev/null); -1 on failure.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out,
                   const std::string& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Asio's sockets are inherited otherwise: a child holding a copy of a
  // connection keeps it open after this process closes it.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Waits for a child to end (bounded): its exit status, 128 + the signal
// that ended it, or -1 when it is still running.
inline int waitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

inline void stopChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (waitExit(pid, std::chrono::seconds(5)) == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// The rest of the first line of `file` that contains `prefix`, waiting for
// it up to `limit`.
inline std::optional<std::string> waitLine(const std::string& file, const std::string& prefix,
                                           std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      auto at = line.find(prefix);
      if (at != std::string::npos) return line.substr(at + prefix.size());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

}  // namespace pellowbank::bench
