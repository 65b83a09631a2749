/*
 * Measures the instructions a tunnel's client and server each spend per small GET. Counting is
 * switched on in both running processes just for one load run; then both are stopped, and the
 * total in each profile is divided by the requests answered.
 */
#include "tunnel/callgrind.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include "child_process.hpp"
#include "tunnel/load.hpp"

namespace pellowbank::bench::tunnel {

namespace {

constexpr const char* kValgrind = "/usr/bin/valgrind";
constexpr const char* kCallgrindControl = "/usr/bin/callgrind_control";

}  // namespace

// A prefix for a command line, empty when off. Counting starts disabled, which keeps start-up out
// of the totals.
std::vector<std::string> callgrindWrap(bool on, const std::string& outFile) {
  if (!on) return {};
  return {kValgrind, "--tool=callgrind", "--instr-atstart=no", "--callgrind-out-file=" + outFile};
}

void instructions(asio::io_context& gen, long requests, Children& kids, const Published& dev,
                  const std::string& clientOut, const std::string& serverOut) {
  namespace fs = std::filesystem;
  auto instrument = [&](bool on) {
    for (pid_t pid : {dev.client, dev.server}) {
      pid_t c = spawn({kCallgrindControl, on ? "--instr=on" : "--instr=off", std::to_string(pid)}, environWith({}),
                      "/dev/null", "/dev/null");
      // A failure is only reported; the run goes on.
      if (c < 0 || waitExit(c, std::chrono::seconds(60)) != 0) std::fprintf(stderr, "callgrind_control failed\n");
    }
  };
  instrument(true);
  // Blocks until the load ends, so another thread must be running gen.
  Point p = runOn(gen, [&] { return smallGets(dev.target, 32, 1800, false, requests); }).get();
  instrument(false);
  // Callgrind writes its profile when the process exits, so both must end before the files are
  // read.
  kids.stop(dev.client, std::chrono::seconds(120));
  kids.stop(dev.server, std::chrono::seconds(120));
  // A line "totals: 5000000" with 1000 answers gives 5000; no such line, or no answers, gives -1.
  auto perRequest = [&](const std::string& file) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("totals: ", 0) == 0)  // "summary:" stays 0 when counting starts late
        return p.answered ? std::strtod(line.c_str() + 8, nullptr) / static_cast<double>(p.answered) : -1.0;
    return -1.0;
  };
  std::printf("\ninstructions per request (callgrind, %ld small GETs at concurrency 32, %ld failed)\n", p.answered,
              p.errors);
  std::printf("  client %.0f, development server %.0f\n", perRequest(clientOut), perRequest(serverOut));
  // The profiles outlive the run's folder, for callgrind_annotate.
  for (const auto& [from, name] : {std::pair{clientOut, "tunnel-bench-client.callgrind"},
                                   std::pair{serverOut, "tunnel-bench-server.callgrind"}}) {
    auto to = fs::temp_directory_path() / name;
    std::error_code ec;
    // A failed copy is not fatal: its profile line is just not printed.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (!ec) std::printf("  profile: %s\n", to.c_str());
  }
}

}  // namespace pellowbank::bench::tunnel
