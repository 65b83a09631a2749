// The pellowbank-devserver program: its first lines, its flags, its exit.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

// Runs the built program as a child process and judges it by what a shell would see: its output,
// its log on standard error and its exit status. Child starts the process with both outputs in
// pipes, line() and rest() read from them, and wait() collects the status or kills a process that
// overstays. The tests use a new child for each case, so that a port, a signal or a bad flag in
// one case cannot affect the next.
extern char** environ;

namespace {

using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  std::string buf;

  // Starts the program with its standard output and error in pipes.
  bool start(std::vector<std::string> args) {
    int o[2], e[2];
    if (pipe(o) != 0 || pipe(e) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    posix_spawn_file_actions_addclose(&fa, o[0]);
    posix_spawn_file_actions_addclose(&fa, e[0]);
    // The path becomes argv[0] before any pointer is taken: argv points into the strings of args,
    // so args must not change after the loop below.
    args.insert(args.begin(), PB_DEVSERVER);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid, PB_DEVSERVER, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up its write ends. While it held them, reading would not reach end of file
    // even after the child had ended.
    close(o[1]);
    close(e[1]);
    out = o[0];
    err = e[0];
    return rc == 0;
  }

  // The next line of standard output, or "" after `limit`.
  std::string line(std::chrono::milliseconds limit = 10000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        // One read may bring several lines. Only the first leaves buf; the remainder serves the
        // next call.
        auto l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[512];
      auto n = read(out, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads from fd until end of file, an error, 5 s of silence or 1000 reads. Bytes that line() has
  // already moved into buf are not in the result.
  std::string rest(int fd) {
    std::string s;
    char chunk[4096];
    for (int i = 0; i < 1000; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      auto n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      s.append(chunk, static_cast<std::size_t>(n));
    }
    return s;
  }

  // The exit status, waiting at most `limit`; -1 if it did not end (then it
  // is killed).
  int wait(std::chrono::milliseconds limit = 10000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        // A collected pid may be reused by the system, so it is cleared to keep the destructor
        // from signalling a stranger.
        pid = -1;
        // A death by signal is reported above 128: an unhandled SIGTERM (15) gives 143, which
        // cannot pass for the orderly 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
    return -1;
  }

  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
    if (err >= 0) close(err);
  }
};

TEST(DevServerProgram, PrintsItsAddressesAndStopsOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    Child c;
    ASSERT_TRUE(c.start({"--listen", "127.0.0.1:0", "--public=127.0.0.1:0", "--domain", "Example.Test"}));
    // The three reads run from left to right, so this order must match the order in which the
    // program prints its lines.
    auto api = c.line(), pub = c.line(), token = c.line();
    EXPECT_TRUE(std::regex_match(api, std::regex(R"(api http://127\.0\.0\.1:[1-9][0-9]*)"))) << api;
    EXPECT_TRUE(std::regex_match(pub, std::regex(R"(public http://127\.0\.0\.1:[1-9][0-9]*)"))) << pub;
    EXPECT_TRUE(std::regex_match(token, std::regex(R"(admin-token [0-9a-f]{64})"))) << token;
    // Dropping the 7 characters of "public " leaves the URL, so this checks that the two listeners
    // got different ports.
    EXPECT_NE(api, "api " + pub.substr(7));
    kill(c.pid, sig);
    EXPECT_EQ(c.wait(), 0) << "signal " << sig;
    auto err = c.rest(c.err);
    EXPECT_NE(err.find("domain=example.test"), std::string::npos) << err;
    EXPECT_EQ(err.find(token.substr(12)), std::string::npos) << "the admin token went to the log";
  }
}

TEST(DevServerProgram, HelpAndBadFlags) {
  {
    Child c;
    ASSERT_TRUE(c.start({"--help"}));
    // Output is drained before wait(), so a long help text cannot block the child on a full pipe.
    auto text = c.rest(c.out);
    EXPECT_EQ(c.wait(), 0);
    for (std::string flag : {"--listen", "--public", "--domain", "--state", "--tls-cert", "--tls-key", "--max-names",
                             "--daily-quota", "--rate-limit", "--help"})
      EXPECT_NE(text.find(flag), std::string::npos) << flag;
  }
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--nope"}, {"--listen"}, {"--max-names", "-1"}, {"--daily-quota", "lots"}, {"--domain="}}) {
    Child c;
    ASSERT_TRUE(c.start(args));
    EXPECT_EQ(c.wait(), 2) << args[0];
    EXPECT_NE(c.rest(c.err).find("pellowbank-devserver: "), std::string::npos);
  }
  // A port taken or a key without a certificate: a clear error and status 1.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--listen", "127.0.0.1:0", "--public", "127.0.0.1:0", "--tls-key", "/nonexistent"},
           {"--listen", "127.0.0.1:0", "--public", "127.0.0.1:0", "--tls-cert", "/nonexistent", "--tls-key",
            "/nonexistent"},
           {"--listen", "256.0.0.1:0"}}) {
    Child c;
    ASSERT_TRUE(c.start(args));
    EXPECT_EQ(c.wait(), 1) << args.back();
    EXPECT_NE(c.rest(c.err).find("pellowbank-devserver: "), std::string::npos);
  }
}

}  // namespace
