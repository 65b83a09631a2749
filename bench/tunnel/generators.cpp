#include "tunnel/generators.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.hpp"

namespace pellowbank::bench::tunnel {

namespace {

// The program's path when it is on PATH, else empty.
std::string onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return dir + "/" + program;
  return {};
}

// The number after `label` on the first line holding it, or -1.
double after(const std::string& text, const std::string& label) {
  auto at = text.find(label);
  return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + label.size(), nullptr);
}

// Runs `argv` to its end (bounded) and gives its output and the CPU seconds
// it spent; empty when it did not end in time or failed.
std::string run(const std::vector<std::string>& argv, const std::string& out, double seconds, double& cpu) {
  pid_t pid = spawn(argv, environWith({}), out, out + ".err");
  if (pid < 0) return {};
  auto until = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 30'000);
  int status = 0;
  rusage use{};
  while (wait4(pid, &status, WNOHANG, &use) != pid) {
    if (Clock::now() > until) {
      stopChild(pid);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  cpu = secs(use.ru_utime) + secs(use.ru_stime);
  std::ifstream in(out);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double perRequest(double cpuSeconds, double requests) { return requests > 0 ? cpuSeconds * 1e6 / requests : -1; }

}  // namespace

std::vector<GeneratorFigure> otherGenerators(const Target& site, int concurrency, double seconds,
                                             const std::string& dir) {
  std::vector<GeneratorFigure> out;
  const std::string url = "http://" + site.host + "/small", c = std::to_string(concurrency);
  const std::string secs = std::to_string(std::max(1, static_cast<int>(seconds + 0.5)));
  // ApacheBench speaks HTTP/1.0 without keep-alive: the site closes each
  // connection. -n after -t lifts the 50,000 requests that -t implies.
  if (std::string ab = onPath("ab"); !ab.empty()) {
    double cpu = 0;
    std::string text = run({ab, "-q", "-t", secs, "-n", "100000000", "-c", c, url}, dir + "/ab.out", seconds, cpu);
    GeneratorFigure f{"ab -c " + c, after(text, "Requests per second:"), -1};
    if (f.rps >= 0) {
      f.failed = static_cast<long>(after(text, "Failed requests:")) +
                 std::max(0L, static_cast<long>(after(text, "Non-2xx responses:")));
      f.cpuUs = perRequest(cpu, after(text, "Complete requests:"));
    }
    out.push_back(f);
  }
  // wrk keeps connections alive unless the request asks to close.
  if (std::string wrk = onPath("wrk"); !wrk.empty()) {
    double cpu = 0;
    std::string text = run({wrk, "-t1", "-c" + c, "-d" + secs + "s", "-H", "Connection: close", url},
                           dir + "/wrk.out", seconds, cpu);
    GeneratorFigure f{"wrk -t1 -c" + c + " (Connection: close)", after(text, "Requests/sec:"), -1};
    if (f.rps >= 0) {
      // "N requests in S s" is its first figure line.
      auto at = text.find(" requests in ");
      auto line = text.rfind('\n', at);
      if (at != std::string::npos) f.cpuUs = perRequest(cpu, std::strtod(text.c_str() + line + 1, nullptr));
      f.failed = std::max(0L, static_cast<long>(after(text, "Non-2xx or 3xx responses:")));
      if (auto at = text.find("Socket errors:"); at != std::string::npos)  // only printed when there were some
        for (const char* kind : {"connect ", "read ", "write ", "timeout "})
          f.failed += std::max(0L, static_cast<long>(after(text.substr(at), kind)));
    }
    out.push_back(f);
  }
  return out;
}

void printOtherGenerators(const std::vector<GeneratorFigure>& others, int concurrency, const Point& ours) {
  if (others.empty()) {
    std::printf("  (no other load generator found: install ab or wrk to check the direct figure against them)\n");
    return;
  }
  std::printf("  other load generators, c=%d, a new connection per request (ours %.0f req/s, load %.0f us/request):\n",
              concurrency, ours.rps, ours.cpu.load);
  for (const GeneratorFigure& g : others) {
    if (g.failed < 0) {
      std::printf("    %-34s did not run to its end\n", g.name.c_str());
      continue;
    }
    std::printf("    %-34s %7.0f req/s, %ld failed, load %.0f us/request | ours/theirs %.2f\n", g.name.c_str(), g.rps,
                g.failed, g.cpuUs, g.rps > 0 ? ours.rps / g.rps : 0);
  }
}

}  // namespace pellowbank::bench::tunnel
