// The tunnel over a real-looking network: bench/run-net-bench.sh makes the
// rig (tests/net/rig.sh: this program and the servers on one side of the
// link emulator, the clients and the local site on the other) and runs this
// program in it. For each link (round trip, loss, rate) it measures, through
// the direct path (the visitor to the site across the link: the floor), our
// client through the development server and through the reference server,
// and the reference client through the reference server:
//   - the first byte of a small answer on a new connection;
//   - a page: its document, then 30 assets fetched six at a time;
//   - one download and one upload, each cut at a time limit.
// Every path crosses the link once each way. The visitors sit beside the
// server, so the tunnel's first byte needs no handshake across the link and
// may beat the direct path's.
// Usage (inside the rig): net_bench [--quick] [--link LABEL]
// (--quick: four links at 80 ms, 5 MiB transfers; --link: one link by its
// label, such as "80 ms, 2 % loss".)
#include <signal.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "net/visits.hpp"
#include "tunnel/processes.hpp"
#include "tunnel/refclient.hpp"
#include "tunnel/site.hpp"

using namespace pellowbank::bench;
using namespace pellowbank::bench::net;
namespace fs = std::filesystem;
using tunnel::Children;
using tunnel::Published;

namespace {

constexpr const char* kServerAddr = "10.78.0.1";  // tests/net/rig.sh
constexpr const char* kClientAddr = "10.78.0.2";
constexpr std::size_t kWindow = 256 * 1024;       // a yamux stream's receive window

struct Link {
  const char* label;
  int rttMs;
  double lossPercent;
  int rateKbit;  // 0: not limited
};

constexpr Link kLinks[] = {
    {"20 ms", 20, 0, 0},          {"80 ms", 80, 0, 0},       {"200 ms", 200, 0, 0},
    {"80 ms, 0.5 % loss", 80, 0.5, 0}, {"80 ms, 2 % loss", 80, 2, 0}, {"80 ms, 10 Mbit/s", 80, 0, 10000},
};

// The emulator's commands, through the rig's pipe; its answers counted in
// its output file.
class LinkControl {
 public:
  LinkControl(std::string fifo, std::string answers) : fifo_(std::move(fifo)), answers_(std::move(answers)) {}

  bool set(const Link& l) {
    int jitterUs = l.rttMs * 1000 / 20;  // a tenth of the one-way delay either way
    return send({"delay " + std::to_string(l.rttMs / 2.0), "jitter " + std::to_string(jitterUs / 1000.0),
                 "loss " + std::to_string(l.lossPercent), "rate " + std::to_string(l.rateKbit)});
  }

 private:
  bool send(const std::vector<std::string>& lines) {
    int before = countAnswers();
    {
      std::ofstream out(fifo_);
      for (const auto& l : lines) out << l << "\n";
      if (!out.flush()) return false;
    }
    for (int i = 0; i < 100 && countAnswers() < before + static_cast<int>(lines.size()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return countAnswers() >= before + static_cast<int>(lines.size()) && tunnel::countLines(answers_, "bad ") == 0;
  }
  int countAnswers() const { return tunnel::countLines(answers_, "ok ") + tunnel::countLines(answers_, "bad "); }

  std::string fifo_, answers_;
};

struct Path {
  std::string label;
  tunnel::Target target;
};

// Starts the servers here and the site and clients across the link; the
// paths, direct first, or nothing (the reason printed).
std::optional<std::vector<Path>> startPaths(Children& kids, const std::vector<std::string>& wrap) {
  auto env = environWith({"XDG_CONFIG_HOME=" + kids.path("config"), "XDG_CACHE_HOME=" + kids.path("cache"),
                          "XDG_DATA_HOME=" + kids.path("data")});
  pid_t server = kids.add(spawn({PB_DEVSERVER_PATH, "--listen", std::string(kServerAddr) + ":0", "--public",
                                 "127.0.0.1:0"},
                                env, kids.path("server.out"), "/dev/null"));
  auto api = waitLine(kids.path("server.out"), "api ", std::chrono::seconds(30));
  if (server < 0 || !api) {
    std::fprintf(stderr, "the development server did not start\n");
    return std::nullopt;
  }
  auto siteArgs = wrap;
  siteArgs.insert(siteArgs.end(), {fs::read_symlink("/proc/self/exe").string(), "--site", "0.0.0.0"});
  pid_t site = kids.add(spawn(siteArgs, env, kids.path("site.out"), "/dev/null"));
  auto sitePort = waitLine(kids.path("site.out"), "site ", std::chrono::seconds(20));
  if (site < 0 || !sitePort) {
    std::fprintf(stderr, "the local site did not start\n");
    return std::nullopt;
  }
  std::vector<Path> paths;
  paths.push_back({"direct (the floor)",
                   {{asio::ip::make_address(kClientAddr), static_cast<unsigned short>(std::stoi(*sitePort))},
                    std::string(kClientAddr) + ":" + *sitePort}});
  auto dev = tunnel::publish(kids, PB_CLI_PATH, "dev", *api, *sitePort, wrap);
  if (!dev) return std::nullopt;
  paths.push_back({"ours, development server", dev->target});
  if (std::string_view(PB_REFSERVER_PATH).empty()) {
    std::printf("note: the reference peers were not built (go or its packages are missing)\n");
    return paths;
  }
  pid_t rs = -1;
  auto refUrl = tunnel::startRefServer(kids, PB_REFSERVER_PATH, env, "ref", *api, "", rs, kServerAddr);
  std::optional<Published> ref;
  if (!refUrl || !(ref = tunnel::publish(kids, PB_CLI_PATH, "ref", *refUrl, *sitePort, wrap))) return std::nullopt;
  paths.push_back({"ours, reference server", ref->target});
  auto device = tunnel::newRefDevice(kids);
  if (!device) return std::nullopt;
  auto goUrl = tunnel::startRefServer(kids, PB_REFSERVER_PATH, env, "refclient-server", *api, device->publicHex, rs,
                                      kServerAddr);
  std::optional<Published> refClient;
  if (!goUrl || !(refClient = tunnel::publishRefClient(kids, PB_REFCLIENT_PATH, *device, *goUrl, *sitePort, wrap)))
    return std::nullopt;
  paths.push_back({"reference client, reference server", refClient->target});
  return paths;
}

struct Row {
  double firstByteMs = -1, pageSecs = -1;
  Rate down, up;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

Row measurePath(asio::io_context& gen, const tunnel::Target& t, std::size_t transferBytes,
                std::chrono::seconds limit) {
  // A page of about 0.9 MB: a 30 KiB document and 30 assets of 4, 16 and 64 KiB.
  std::vector<std::size_t> assets;
  for (int i = 0; i < 30; ++i) assets.push_back(std::size_t{4} << (10 + 2 * (i % 3)));
  Row r;
  std::vector<double> first, page;
  // One page first, not counted: a tunnel's connection idle since the last
  // figure starts its congestion window afresh, which is the link's story,
  // not the path's.
  (void)runOn(gen, [&] { return pageLoad(t, 30 << 10, assets, 6); }).get();
  for (int i = 0; i < 5; ++i) first.push_back(runOn(gen, [&] { return firstByte(t); }).get());
  for (int i = 0; i < 3; ++i) page.push_back(runOn(gen, [&] { return pageLoad(t, 30 << 10, assets, 6); }).get());
  r.firstByteMs = std::find(first.begin(), first.end(), -1.0) == first.end() ? median(first) : -1;
  r.pageSecs = std::find(page.begin(), page.end(), -1.0) == page.end() ? median(page) : -1;
  r.down = runOn(gen, [&] { return transfer(t, transferBytes, false, limit); }).get();
  r.up = runOn(gen, [&] { return transfer(t, transferBytes, true, limit); }).get();
  return r;
}

std::string rateText(const Rate& r) {
  if (r.failed) return "failed";
  if (r.cut && r.mbPerSec == 0) return "cut";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f%s", r.mbPerSec, r.cut ? " (cut)" : "");
  return buf;
}

std::string ratio(double ours, double ref) {
  if (ours <= 0 || ref <= 0) return "-";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.2f", ours / ref);
  return buf;
}

void printCase(const Link& l, const std::vector<Path>& paths, const std::vector<Row>& rows, std::size_t bytes) {
  double bound = kWindow / (l.rttMs / 1000.0) / 1e6;
  std::printf("\n%s: a stream's 256 KiB window bounds one tunnelled transfer to %.2f MB/s%s\n", l.label, bound,
              l.rateKbit ? (", the link to " + std::to_string(l.rateKbit / 8000.0).substr(0, 4) + " MB/s").c_str()
                         : "");
  std::printf("  %-36s %14s %10s %18s %18s\n", "path", "first byte ms", "page s",
              ("down MB/s (" + std::to_string(bytes >> 20) + " MiB)").c_str(), "up MB/s");
  for (std::size_t i = 0; i < rows.size(); ++i)
    std::printf("  %-36s %14.1f %10.2f %18s %18s\n", paths[i].label.c_str(), rows[i].firstByteMs, rows[i].pageSecs,
                rateText(rows[i].down).c_str(), rateText(rows[i].up).c_str());
  if (rows.size() == 4) {
    // Ours against the reference client through the same server: a time
    // ratio is theirs/ours, a rate ratio ours/theirs, so above 1 is ours ahead.
    const Row &o = rows[2], &f = rows[3];
    std::printf("  %-36s %14s %10s %18s %18s\n", "ours/reference (same server)", ratio(f.firstByteMs, o.firstByteMs).c_str(),
                ratio(f.pageSecs, o.pageSecs).c_str(), ratio(o.down.mbPerSec, f.down.mbPerSec).c_str(),
                ratio(o.up.mbPerSec, f.up.mbPerSec).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--site") return tunnel::runSite(argv[2]);
  bool quick = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--quick") quick = true;
    else if (a == "--link" && i + 1 < argc) only = argv[++i];
    else {
      std::fprintf(stderr, "usage: net_bench [--quick] [--link LABEL]   (run by bench/run-net-bench.sh)\n");
      return 2;
    }
  }
  const char* holder = std::getenv("PB_RIG_HOLDER");
  const char* fifo = std::getenv("PB_RIG_FIFO");
  const char* answers = std::getenv("PB_RIG_ANSWERS");
  const char* nsenter = std::getenv("PB_RIG_NSENTER");  // spawning does not search PATH
  if (!holder || !fifo || !answers || !nsenter) {
    std::fprintf(stderr, "net_bench runs inside the rig: bench/run-net-bench.sh\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  if (sodium_init() < 0) return 1;

  Children kids;
  tunnel::watchdog(std::chrono::minutes(quick ? 10 : 40), &kids.pids);
  char tmpl[] = "/tmp/net-bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  kids.dir = tmpl;
  const std::vector<std::string> wrap{nsenter, "-t", holder, "-n", "--"};
  LinkControl link(fifo, answers);
  if (!link.set(kLinks[0])) {
    std::fprintf(stderr, "the link emulator did not take its settings\n");
    return 1;
  }
  auto paths = startPaths(kids, wrap);
  if (!paths) return 1;

  const std::size_t bytes = quick ? 5u << 20 : 20u << 20;
  const auto limit = std::chrono::seconds(quick ? 15 : 30);
  std::printf("net_bench: %zu MiB transfers cut at %lld s; first byte the median of 5, page of 3\n", bytes >> 20,
              static_cast<long long>(limit.count()));
  asio::io_context gen;
  auto work = asio::make_work_guard(gen);
  std::thread loop([&] { gen.run(); });
  for (const auto& l : kLinks) {
    if (quick && l.lossPercent == 0 && l.rttMs != 80) continue;
    if (!only.empty() && only != l.label) continue;
    if (!link.set(l)) {
      std::fprintf(stderr, "the link emulator refused %s\n", l.label);
      std::_Exit(1);
    }
    std::vector<Row> rows;
    for (const auto& p : *paths) rows.push_back(measurePath(gen, p.target, bytes, limit));
    printCase(l, *paths, rows, bytes);
  }
  work.reset();
  loop.join();
  return 0;
}
