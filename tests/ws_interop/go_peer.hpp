// The reference Go peer (tests/interop/wspeer, gorilla/websocket and
// hashicorp/yamux) as a child process: built once per test process, started
// per test, ended by its id.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace pellowbank::testing {

// Builds the peer once per process (into the build folder; a private name
// first, then renamed, so parallel test processes do not trip on each other).
inline const std::string& peerBinary() {
  static const std::string path = [] {
    std::string dir = PB_WSPEER_DIR;
    std::string out = dir + "/wspeer";
    std::string tmp = out + "." + std::to_string(::getpid());
    std::string cmd = "cd '" PB_WSPEER_SRC "' && env GO111MODULE=off GOFLAGS= GOPATH='" + dir +
                      "/gopath:/usr/share/gocode' GOCACHE='" + dir + "/gocache' '" PB_GO "' build -o '" + tmp +
                      "' . >'" + tmp + ".log' 2>&1";
    if (std::system(cmd.c_str()) != 0 || std::rename(tmp.c_str(), out.c_str()) != 0) return std::string();
    std::remove((tmp + ".log").c_str());
    return out;
  }();
  return path;
}

// The peer process: its port, then its result line once it exits.
class Peer {
 public:
  Peer(const std::string& pubHex, const std::string& mode, std::vector<std::string> extra = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string bin = peerBinary();
    std::vector<std::string> args{bin, "-pub", pubHex, "-mode", mode};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    head_ = readUntil('\n', 10000);
    port_ = std::atoi(head_.c_str());
  }

  // The number after `prefix` on a later line of the peer's first output
  // ("public PORT"), waiting for it up to 10 s.
  int valueAfter(const std::string& prefix) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (head_.find(prefix) == std::string::npos && std::chrono::steady_clock::now() < until)
      head_ += readUntil('\n', 1000);
    auto at = head_.find(prefix);
    return at == std::string::npos ? 0 : std::atoi(head_.c_str() + at + prefix.size());
  }

  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  int port() const { return port_; }

  // The peer's verdict; waits for it to exit (at most 20 s).
  std::string result() {
    std::string rest = readUntil('\0', 20000);
    if (pid_ > 0 && ::waitpid(pid_, nullptr, 0) == pid_) pid_ = -1;
    auto at = rest.find("result: ");
    if (at == std::string::npos) return "no result: " + rest;
    auto end = rest.find('\n', at);
    return rest.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
  }

 private:
  // Reads until `stop` (or the end of output), bounded by `ms`.
  std::string readUntil(char stop, int ms) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      if (stop != '\0' && got.find(stop) != std::string::npos) break;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char b[256];
      ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) break;
      got.append(b, static_cast<std::size_t>(n));
    }
    return got;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string head_;
};

}  // namespace pellowbank::testing
