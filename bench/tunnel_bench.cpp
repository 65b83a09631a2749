// Tunnel benchmark, all on loopback. It starts the development server and
// pellowbank-cli (signed in with a development address, publishing a local
// site of this program's own) as child processes, and measures each figure
// directly against the local site and through each tunnel, with the ratio.
// The same load runs, one after another, through three columns: our client
// through the development server, our client through the reference server
// built on the Go packages (tests/interop/wspeer, mode front), and the
// reference client on the same packages (bench/refclient) through a
// reference server of its own; the closing table sets them side by side with
// the ratio ours/reference of the two clients through the same server.
// Every figure comes with its count of failed requests and of the client's
// reconnects: one with failures is not a figure.
//   - small GET: requests/s, p50 and p99 latency at concurrency 1, 16, 32, 128
//     (keep-alive connections on both paths), and directly with a new
//     connection per request: the floor, as the tunnel opens one to the
//     local site for every public request; with each point, the CPU per
//     request of the client, the server, the local site and the load
//     generator; ab and wrk, when installed, measure the floor too;
//   - one 256 MiB download and one 256 MiB upload: MB/s;
//   - our client's resident memory after 1,000 and after 100,000 sequential
//     requests (growth means a leak), and every client's with 10,000
//     requests in progress (the local site holds them until all arrived).
// Usage: tunnel_bench [--quick] [--only direct|small|transfer|memory] [--server dev|ref|both]
//                     [--devserver PATH] [--cli PATH] [--refserver PATH] [--refclient PATH]
//                     [--soak REQUESTS] [--callgrind REQUESTS] [--inspect]
// (--quick: shorter figures, 32 MiB transfers, 10,000 sequential requests
// and 2,000 in progress; --only: one part, for profiling the client, or the
// direct figures alone; --server: which servers to go through, both by
// default, "ref" meaning both clients through the reference server;
// --soak: requests through the development server, memory sampled;
// --callgrind: runs the client and the development server under callgrind
// and prints the instructions per request; --inspect: instead of the three
// columns, our client through the development server twice, with its events
// as JSON lines (--json) and with the inspector's capture on as well
// (--json --inspect), and what the capture costs.)
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "child_process.hpp"
#include "tunnel/callgrind.hpp"
#include "tunnel/load.hpp"
#include "tunnel/measure.hpp"
#include "tunnel/memory.hpp"
#include "tunnel/generators.hpp"
#include "tunnel/processes.hpp"
#include "tunnel/refclient.hpp"
#include "tunnel/report.hpp"
#include "tunnel/site.hpp"

using namespace pellowbank::bench;
using namespace pellowbank::bench::tunnel;
namespace fs = std::filesystem;

namespace {

struct Settings {
  bool quick = false;
  std::string devserver = PB_DEVSERVER_PATH, cli = PB_CLI_PATH, refserver = PB_REFSERVER_PATH,
              refclient = PB_REFCLIENT_PATH;
  std::string servers = "both";       // dev, ref or both
  double pointSeconds = 3;            // each requests/s figure
  std::size_t transferBytes = 256u << 20;
  int sequential = 100000;            // memory growth run
  int inFlight = 10000;               // requests held in progress
  std::string only;                   // one part of the run; empty: all
  long soak = 0;                      // requests of the soak run; 0: no soak
  long callgrind = 0;                 // requests counted under callgrind; 0: none
  bool inspect = false;               // capture off and on, through the development server
};

int usage() {
  std::fprintf(stderr,
               "usage: tunnel_bench [--quick] [--only direct|small|transfer|memory] [--server dev|ref|both]\n"
               "                    [--devserver PATH] [--cli PATH] [--refserver PATH] [--refclient PATH]\n"
               "                    [--soak REQUESTS] [--callgrind REQUESTS] [--inspect]\n");
  return 2;
}

// The command line into `set`; false when it is not one.
bool parse(int argc, char** argv, Settings& set) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") set.quick = true;
    else if (a == "--devserver" && i + 1 < argc) set.devserver = argv[++i];
    else if (a == "--cli" && i + 1 < argc) set.cli = argv[++i];
    else if (a == "--refserver" && i + 1 < argc) set.refserver = argv[++i];
    else if (a == "--refclient" && i + 1 < argc) set.refclient = argv[++i];
    else if (a == "--only" && i + 1 < argc) set.only = argv[++i];
    else if (a == "--server" && i + 1 < argc) set.servers = argv[++i];
    else if (a == "--soak" && i + 1 < argc) set.soak = std::atol(argv[++i]);
    else if (a == "--callgrind" && i + 1 < argc) set.callgrind = std::atol(argv[++i]);
    else if (a == "--inspect") set.inspect = true;
    else return false;
  }
  if (set.servers != "dev" && set.servers != "ref" && set.servers != "both") return false;
  if (set.callgrind || set.inspect) set.servers = "dev";
  if (set.quick) {
    set.pointSeconds = 1;
    set.transferBytes = 32u << 20;
    set.sequential = 10000;
    set.inFlight = 2000;
  }
  return true;
}

// Where the load goes: the local site directly, and a tunnel through each
// chosen server; with the processes that serve them.
struct Paths {
  pid_t server = -1, site = -1;
  Target direct;
  std::optional<Published> dev, ref, refClient;
  std::optional<Published> inspect;  // --inspect: capture on (dev is then capture off)
};

// Starts the development server, the local site and the tunnels; nothing
// (the reason printed) when one of them does not come up. The reference
// server serves one tunnel at a time, so each client gets one of its own.
std::optional<Paths> startPaths(const Settings& set, Children& kids, bool viaDev, bool viaRef) {
  auto env = environWith({"XDG_CONFIG_HOME=" + kids.path("config"), "XDG_CACHE_HOME=" + kids.path("cache"),
                          "XDG_DATA_HOME=" + kids.path("data")});
  Paths p;
  // The development server is always there: the reference server passes
  // sign-in through to it.
  auto serverArgs = callgrindWrap(set.callgrind != 0, kids.path("server.callgrind"));
  serverArgs.insert(serverArgs.end(), {set.devserver, "--listen", "127.0.0.1:0", "--public", "127.0.0.1:0",
                                       "--max-connections", "1000000"});
  p.server = kids.add(spawn(serverArgs, env, kids.path("server.out"), "/dev/null"));
  auto api = waitLine(kids.path("server.out"), "api ", std::chrono::seconds(120));
  if (p.server < 0 || !api) {
    std::fprintf(stderr, "the development server did not start (%s)\n", set.devserver.c_str());
    return std::nullopt;
  }
  p.site = kids.add(spawn({fs::read_symlink("/proc/self/exe").string(), "--site"}, env, kids.path("site.out"),
                          "/dev/null"));
  auto sitePort = waitLine(kids.path("site.out"), "site ", std::chrono::seconds(20));
  if (p.site < 0 || !sitePort) {
    std::fprintf(stderr, "the local site did not start\n");
    return std::nullopt;
  }
  p.direct = {{asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(*sitePort))},
              "127.0.0.1:" + *sitePort};
  if (viaDev) {
    p.dev = publish(kids, set.cli, "dev", *api, *sitePort,
                    callgrindWrap(set.callgrind != 0, kids.path("client.callgrind")), {.json = set.inspect});
    if (!p.dev) return std::nullopt;
    p.dev->server = p.server;
  }
  if (viaDev && set.inspect) {
    p.inspect = publish(kids, set.cli, "inspect", *api, *sitePort, {},
                        {.name = "bench-inspect", .json = true, .inspect = true});
    if (!p.inspect) return std::nullopt;
    p.inspect->server = p.server;
  }
  if (!viaRef) return p;
  pid_t rs = -1;
  auto refUrl = startRefServer(kids, set.refserver, env, "ref", *api, "", rs);
  if (!refUrl || !(p.ref = publish(kids, set.cli, "ref", *refUrl, *sitePort))) return std::nullopt;
  p.ref->server = rs;
  if (set.refclient.empty()) return p;
  // The reference client's device is known before its server starts, so
  // that this server checks its proof.
  auto device = newRefDevice(kids);
  if (!device) return std::nullopt;
  auto goUrl = startRefServer(kids, set.refserver, env, "refclient-server", *api, device->publicHex, rs);
  if (!goUrl || !(p.refClient = publishRefClient(kids, set.refclient, *device, *goUrl, *sitePort)))
    return std::nullopt;
  p.refClient->server = rs;
  return p;
}

// The tunnels measured, in the order they are printed.
std::vector<std::pair<std::string, const Published*>> tunnels(const Paths& p) {
  std::vector<std::pair<std::string, const Published*>> out;
  if (p.dev && p.inspect) {
    out.emplace_back("our client with --json (capture off)", &*p.dev);
    out.emplace_back("our client with --json --inspect (capture on)", &*p.inspect);
  } else if (p.dev) {
    out.emplace_back("our client through the development server", &*p.dev);
  }
  if (p.ref) out.emplace_back("our client through the reference server", &*p.ref);
  if (p.refClient) out.emplace_back("reference client through the reference server", &*p.refClient);
  return out;
}

// The requests/s and transfer figures: directly (and by other load
// generators), then through each tunnel; gives the direct figures and fills
// each column's.
Figures figures(asio::io_context& gen, const Settings& set, const Paths& paths, const std::string& dir,
                std::vector<Column>& cols) {
  auto part = [&](const char* name) { return set.only.empty() || set.only == name; };
  const Workload work{part("small") || part("direct"), part("transfer"), set.pointSeconds, set.transferBytes};
  std::printf("\nmeasuring (%.0f s per requests/s figure, %zu MiB transfers on one connection)\n", set.pointSeconds,
              set.transferBytes >> 20);
  Figures d = measure(gen, work, paths.direct, paths.site, nullptr);
  printDirect(d);
  if (work.small && d.fresh.size() > kGeneratorPoint)
    printOtherGenerators(otherGenerators(paths.direct, kConcurrency[kGeneratorPoint], set.pointSeconds, dir),
                         kConcurrency[kGeneratorPoint], d.fresh[kGeneratorPoint]);
  auto t = tunnels(paths);
  for (std::size_t i = 0; i < t.size(); ++i) {
    cols[i].figures = measure(gen, work, t[i].second->target, paths.site, t[i].second);
    printFigures(cols[i].label.c_str(), cols[i].figures, d);
  }
  return d;
}

// Resident memory: our client's growth through the development server, then
// every client with requests held in progress.
void clientMemory(asio::io_context& gen, const Settings& set, const Paths& p, std::vector<Column>& cols) {
  std::printf("\nclient memory (VmRSS)\n");
  if (p.dev) sequentialGrowth(gen, set.sequential, *p.dev);
  if (p.inspect) {
    std::printf("  with capture on (the last 100 exchanges kept):\n");
    sequentialGrowth(gen, set.sequential, *p.inspect);
  }
  auto t = tunnels(p);
  for (std::size_t i = 0; i < t.size(); ++i) {
    cols[i].memory = heldMemory(gen, set.inFlight, p.direct, *t[i].second);
    printHeld(cols[i].label.c_str(), cols[i].memory, set.inFlight);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--site") return runSite();
  Settings set;
  if (!parse(argc, argv, set)) return usage();
  const bool viaDev = set.servers != "ref" && set.only != "direct";
  bool viaRef = set.servers != "dev" && set.only != "direct";
  if (viaRef && set.refserver.empty()) {
    std::printf("note: the reference server was not built (go or its packages are missing); development server only\n");
    viaRef = false;
    if (!viaDev) return 1;
  }
  if (viaRef && set.refclient.empty())
    std::printf("note: the reference client was not built (go or its packages are missing); our client only\n");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it comes, also into a file
  signal(SIGPIPE, SIG_IGN);
  set.inFlight = raiseFileLimit(set.inFlight);

  Children kids;
  watchdog(std::chrono::minutes(set.soak ? 60 : set.quick ? 6 : 15), &kids.pids);
  char tmpl[] = "/tmp/tunnel-bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  kids.dir = tmpl;
  auto paths = startPaths(set, kids, viaDev, viaRef);
  if (!paths) return 1;
  const Paths& p = *paths;
  std::printf("tunnel_bench%s: local site %s%s%s%s\n", set.quick ? " (quick)" : "", p.direct.host.c_str(),
              p.dev ? (", development server " + p.dev->target.host).c_str() : "",
              p.ref ? (", reference server " + p.ref->target.host).c_str() : "",
              p.refClient ? (", the reference client's " + p.refClient->target.host).c_str() : "");

  asio::io_context gen;
  auto work = asio::make_work_guard(gen);
  std::thread genThread([&] { gen.run(); });
  struct Join {
    asio::executor_work_guard<asio::io_context::executor_type>& w;
    asio::io_context& g;
    std::thread& t;
    ~Join() {
      w.reset();
      g.stop();
      t.join();
    }
  } join{work, gen, genThread};

  // Warm every path up.
  runOn(gen, [&] { return sequential(p.direct, 500); }).get();
  std::vector<Column> cols;
  for (const auto& [label, via] : tunnels(p)) {
    runOn(gen, [&] { return sequential(via->target, 500); }).get();
    cols.push_back({label, {}, {}});
  }

  if (set.callgrind) {
    instructions(gen, set.callgrind, kids, *p.dev, kids.path("client.callgrind"), kids.path("server.callgrind"));
    return 0;
  }
  if (set.soak) {
    if (p.dev) soak(gen, set.soak, *p.dev, p.server);
    return 0;
  }
  Figures direct;
  if (set.only != "memory") direct = figures(gen, set, p, kids.dir.string(), cols);
  if (set.only.empty() || set.only == "memory") clientMemory(gen, set, p, cols);
  if (!cols.empty()) printTable(direct, cols, p.ref && p.refClient ? static_cast<int>(cols.size()) - 2 : -1,
                                p.ref && p.refClient ? static_cast<int>(cols.size()) - 1 : -1, set.inFlight);
  if (p.inspect && cols.size() == 2) printCaptureCost(cols[0], cols[1], set.inFlight);
  return 0;
}
