// Chaos run, all on loopback: the development server (with a state file),
// pellowbank-cli signed in and publishing a local site of this program's
// own, and a fault-injecting relay between the client and the server's
// control port. Faults come by a seeded schedule (relay resets, cuts inside
// a frame, black holes, delays, writes cut small; server restarts and
// crashes; the tunnel closed with 4001 or 4002; the site killed) while
// visitors move checked bodies through the public port. Invariants:
//   - every transfer is byte-exact or fails visibly (a body delimited by its
//     connection's close that ends early is counted apart: the visitor
//     cannot tell), and none waits for ever;
//   - after each fault but 4001/4002 the tunnel answers again within its
//     back-off plus one handshake (plus the fault's own length);
//   - after 4001/4002 the client ends with status 3 and names the reason;
//   - the client's descriptors and resident memory do not grow;
//   - the state file parses after every server stop.
// Usage: pellowbank-chaos --faults N --seed S [--workers W] [--hang-seconds S]
//                         [--devserver PATH] [--cli PATH] [--keep]
#include <dirent.h>

#include <cinttypes>
#include <filesystem>
#include <sstream>

#include <boost/json.hpp>

#include "bench_util.hpp"
#include "chaos_load.hpp"
#include "child_process.hpp"
#include "fault_relay.hpp"

using namespace pellowbank::bench;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace asio = boost::asio;

namespace {

constexpr const char* kEmail = "chaos@example.test";
constexpr const char* kName = "chaos";
// Room for a loaded 2-core machine on top of each recovery bound: process
// start, the handshake, a probe's round trip.
constexpr double kSlack = 4.0;
constexpr double kFirstBackoff = 1.0;  // the client's first wait after losing a live tunnel
constexpr double kKeepAliveDetect = 30.0;  // its keep-alive: a ping every 20 s, 10 s for the answer

struct Settings {
  int faults = 200;
  std::uint64_t seed = 1;
  int workers = 6;
  int hangSeconds = 90;
  bool keep = false;
  std::string devserver = PB_DEVSERVER_PATH, cli = PB_CLI_PATH;
};

enum class Fault { Reset, MidFrame, BlackHole, Delay, Chop, ServerRestart, ServerCrash, Close4001, Close4002, SiteKill };

struct FaultKind {
  Fault f;
  const char* name;
  int weight;  // per thousand
};
// Black holes are rare: each takes the client's keep-alive (up to 30 s) to notice.
constexpr FaultKind kKinds[] = {
    {Fault::Reset, "relay: reset", 200},
    {Fault::MidFrame, "relay: close mid-frame", 160},
    {Fault::BlackHole, "relay: black hole", 10},
    {Fault::Delay, "relay: delay", 140},
    {Fault::Chop, "relay: writes cut small", 140},
    {Fault::ServerRestart, "server: restart (SIGTERM)", 80},
    {Fault::ServerCrash, "server: crash (SIGKILL)", 60},
    {Fault::Close4001, "server: close 4001 (replaced)", 15},
    {Fault::Close4002, "server: close 4002 (revoked)", 15},
    {Fault::SiteKill, "site: killed and restarted", 180},
};

const FaultKind& pickKind(std::mt19937_64& rng) {
  int r = static_cast<int>(rng() % 1000);
  for (const auto& k : kKinds) {
    if (r < k.weight) return k;
    r -= k.weight;
  }
  return kKinds[0];
}

double uniform(std::mt19937_64& rng, double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }

struct ClientSample {
  int fds = -1;
  long rssKiB = -1;
};

// The fewest descriptors over a second: one that is just closing does not count.
ClientSample sampleClient(pid_t pid) {
  ClientSample s;
  for (int i = 0; i < 5; ++i) {
    int n = countFds(pid);
    if (n >= 0 && (s.fds < 0 || n < s.fds)) s.fds = n;
    std::this_thread::sleep_for(milliseconds(200));
  }
  s.rssKiB = rssKiB(pid);
  return s;
}

// Whatever breaks an invariant, with what reproduces the schedule.
class Findings {
 public:
  explicit Findings(std::uint64_t seed, int faults) : seed_(seed), faults_(faults) {}
  void broken(int fault, const std::string& what) {
    std::string line = "fault " + std::to_string(fault) + ": " + what;
    std::printf("INVARIANT BROKEN: %s (reproduce: --faults %d --seed %" PRIu64 ")\n", line.c_str(), faults_, seed_);
    list_.push_back(line);
  }
  const std::vector<std::string>& list() const { return list_; }

 private:
  std::uint64_t seed_;
  int faults_;
  std::vector<std::string> list_;
};

// The processes of the run and their folder; every one started here is
// stopped at the end, the last started first.
class Rig {
 public:
  Rig(const Settings& set, std::string dir) : set_(set), dir_(std::move(dir)) {
    env_ = environWith({"XDG_CONFIG_HOME=" + path("config"), "XDG_CACHE_HOME=" + path("cache"),
                        "XDG_DATA_HOME=" + path("data"), std::string("PELLOWBANK_DEV_EMAIL=") + kEmail});
  }
  ~Rig() {
    stopChild(cli);
    stopChild(site);
    stopChild(server);
    std::error_code ec;
    if (!set_.keep) fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (fs::path(dir_) / name).string(); }
  std::string statePath() const { return path("state.json"); }
  const std::string& dir() const { return dir_; }

  // Ports 0 pick free ones; a restart asks for the same again (a few tries:
  // the old listener may take a moment to go).
  bool startServer(std::uint16_t api, std::uint16_t pub) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::string out = path("server-" + std::to_string(++serverStarts) + ".out");
      server = spawn({set_.devserver, "--listen", "127.0.0.1:" + std::to_string(api), "--public",
                      "127.0.0.1:" + std::to_string(pub), "--state", statePath(), "--max-connections", "100000"},
                     env_, out, path("server-" + std::to_string(serverStarts) + ".log"));
      auto token = waitLine(out, "admin-token ", seconds(10));
      if (server > 0 && token) {
        adminToken = *token;
        apiPort = portOf(waitLine(out, "api ", seconds(1)).value_or(""));
        publicPort = portOf(waitLine(out, "public ", seconds(1)).value_or(""));
        return true;
      }
      stopChild(server);
      server = -1;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
  }

  bool startSite(std::uint16_t port) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::string out = path("site-" + std::to_string(++siteStarts) + ".out");
      site = spawn({fs::read_symlink("/proc/self/exe").string(), "--site", std::to_string(port)}, env_, out,
                   path("site.err"));
      auto p = waitLine(out, "site ", seconds(10));
      if (site > 0 && p) {
        sitePort = static_cast<std::uint16_t>(std::stoi(*p));
        return true;
      }
      stopChild(site);
      site = -1;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
  }

  bool login(std::uint16_t relayPort) {
    pid_t p = spawn({set_.cli, "--server", "http://127.0.0.1:" + std::to_string(relayPort), "login"}, env_,
                    path("login.out"), path("login.err"));
    return p > 0 && waitExit(p, seconds(30)) == 0;
  }

  // The public URL it printed, or nothing.
  std::optional<std::string> startCli() {
    cliLog = path("cli-" + std::to_string(++cliStarts) + ".log");
    cli = spawn({set_.cli, "tunnel", "--port", std::to_string(sitePort), "--name", kName}, env_, "/dev/null", cliLog);
    if (cli < 0) return std::nullopt;
    return waitLine(cliLog, "tunnel ready: ", seconds(30));
  }

  // POST /admin/tunnels/close straight to the server: its HTTP status, or 0.
  int closeTunnel(int status) {
    try {
      asio::io_context ioc;
      tcp::socket s(ioc);
      s.connect({asio::ip::make_address("127.0.0.1"), apiPort});
      http::request<http::string_body> req{http::verb::post, "/admin/tunnels/close", 11};
      req.set(http::field::host, "127.0.0.1");
      req.set(http::field::authorization, "Bearer " + adminToken);
      req.set(http::field::content_type, "application/json");
      req.body() = "{\"name\":\"" + std::string(kName) + "\",\"status\":" + std::to_string(status) + "}";
      req.prepare_payload();
      http::write(s, req);
      beast::flat_buffer buf;
      http::response<http::string_body> res;
      http::read(s, buf, res);
      return res.result_int();
    } catch (const std::exception&) {
      return 0;
    }
  }

  pid_t server = -1, site = -1, cli = -1;
  std::uint16_t apiPort = 0, publicPort = 0, sitePort = 0;
  std::string adminToken, cliLog;
  int serverStarts = 0, siteStarts = 0, cliStarts = 0;

 private:
  static std::uint16_t portOf(const std::string& url) {
    auto colon = url.rfind(':');
    return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::atoi(url.c_str() + colon + 1));
  }
  const Settings& set_;
  std::string dir_;
  std::vector<std::string> env_;
};

std::string_view text(const boost::json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string_view(it->value().as_string()) : std::string_view();
}

// "" when the state file parses and still holds the account, its name and
// a live device; else what is wrong.
std::string checkState(const std::string& file) {
  std::ifstream in(file);
  if (!in) return "state file missing";
  std::stringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  auto v = boost::json::parse(ss.str(), ec);
  if (ec) return "state file does not parse: " + ec.message();
  const auto* obj = v.if_object();
  if (!obj) return "state file is not an object";
  bool account = false, device = false;
  if (const auto* accounts = obj->contains("accounts") ? obj->at("accounts").if_array() : nullptr)
    for (const auto& a : *accounts) {
      const auto* ao = a.if_object();
      if (!ao || text(*ao, "email") != kEmail || !ao->contains("names")) continue;
      if (const auto* names = ao->at("names").if_array())
        for (const auto& n : *names) account = account || (n.is_string() && n.as_string() == kName);
    }
  if (const auto* devices = obj->contains("devices") ? obj->at("devices").if_array() : nullptr)
    for (const auto& d : *devices) {
      const auto* dobj = d.if_object();
      if (dobj && text(*dobj, "email") == kEmail &&
          !(dobj->contains("revoked") && dobj->at("revoked").is_bool() && dobj->at("revoked").as_bool()))
        device = true;
    }
  if (!account) return "state file lost the account or its name";
  if (!device) return "state file lost the device";
  return "";
}

// Seconds from `since` to the first right answer through the tunnel, or -1
// when none came within `limit`.
double recovery(Load& load, Clock::time_point since, double limit) {
  for (int i = 0; i < 100'000; ++i) {
    if (load.probe(milliseconds(2000))) return secondsSince(since);
    if (secondsSince(since) > limit) return -1;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return -1;
}

void watchdog(std::chrono::minutes limit, const Rig* rig) {
  std::thread([=] {
    std::this_thread::sleep_for(limit);
    std::fprintf(stderr, "pellowbank-chaos: over its time limit, stopping\n");
    for (pid_t p : {rig->cli, rig->site, rig->server})
      if (p > 0) kill(p, SIGKILL);
    std::_Exit(3);
  }).detach();
}

struct KindStats {
  int count = 0;
  double worst = 0, total = 0;
};

int usage() {
  std::fprintf(stderr,
               "usage: pellowbank-chaos --faults N --seed S [--workers W] [--hang-seconds S]\n"
               "                        [--devserver PATH] [--cli PATH] [--keep]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--site") return runChaosSite(static_cast<std::uint16_t>(std::atoi(argv[2])));
  Settings set;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--faults") set.faults = std::atoi(next().c_str());
    else if (a == "--seed") set.seed = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--workers") set.workers = std::atoi(next().c_str());
    else if (a == "--hang-seconds") set.hangSeconds = std::atoi(next().c_str());
    else if (a == "--devserver") set.devserver = next();
    else if (a == "--cli") set.cli = next();
    else if (a == "--keep") set.keep = true;
    else return usage();
  }
  if (set.faults < 1 || set.workers < 1 || set.hangSeconds < 10) return usage();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  if (sodium_init() < 0) return 1;

  char tmpl[] = "/tmp/pellowbank-chaos.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  Rig rig(set, tmpl);
  // Bounded whatever happens: black holes at their longest, every other
  // fault at its slowest recovery.
  watchdog(std::chrono::minutes(10 + set.faults / 6), &rig);
  std::printf("pellowbank-chaos: %d faults, seed %" PRIu64 ", %d visitors at once; folder %s\n", set.faults, set.seed,
              set.workers, rig.dir().c_str());

  if (!rig.startServer(0, 0)) {
    std::fprintf(stderr, "the development server did not start (%s)\n", set.devserver.c_str());
    return 1;
  }
  if (!rig.startSite(0)) {
    std::fprintf(stderr, "the local site did not start\n");
    return 1;
  }
  FaultRelay relay(rig.apiPort, set.seed ^ 0x5eedULL);
  if (!rig.login(relay.port())) {
    std::fprintf(stderr, "sign-in through the relay failed; see %s\n", rig.path("login.err").c_str());
    return 1;
  }
  auto url = rig.startCli();
  if (!url) {
    std::fprintf(stderr, "the tunnel did not come up; see %s\n", rig.cliLog.c_str());
    return 1;
  }
  std::string host = url->substr(url->find("://") + 3);
  host = host.substr(0, host.find('/'));
  std::printf("server api :%u public :%u, relay :%u, site :%u, tunnel %s\n", rig.apiPort, rig.publicPort,
              relay.port(), rig.sitePort, host.c_str());

  Tally tally;
  Findings findings(set.seed, set.faults);
  Load load({{asio::ip::make_address("127.0.0.1"), rig.publicPort}, host}, set.seed, set.workers,
            seconds(set.hangSeconds), tally);
  load.start();

  // The client's descriptors and memory with no transfer in progress,
  // after some load: at each client's start and end.
  ClientSample first, start;
  auto quietSample = [&](int fault) {
    load.pause();
    if (!load.quiesce(seconds(set.hangSeconds + 30))) findings.broken(fault, "transfers still running after load stopped");
    if (recovery(load, Clock::now(), 60) < 0) findings.broken(fault, "tunnel not answering for a sample");
    std::this_thread::sleep_for(milliseconds(500));
    return sampleClient(rig.cli);
  };
  auto checkGrowth = [&](int fault, const ClientSample& from, const ClientSample& to, const char* what) {
    if (to.fds > from.fds + 2)
      findings.broken(fault, std::string("client descriptors grew ") + what + ": " + std::to_string(from.fds) + " -> " +
                                 std::to_string(to.fds));
    if (to.rssKiB > from.rssKiB + std::max(8192L, from.rssKiB / 2))
      findings.broken(fault, std::string("client memory grew ") + what + ": " + std::to_string(from.rssKiB) +
                                 " KiB -> " + std::to_string(to.rssKiB) + " KiB");
  };
  auto warmUp = [&](int fault) {
    load.resume();
    std::this_thread::sleep_for(seconds(3));
    start = quietSample(fault);
    load.resume();
  };
  warmUp(-1);
  first = start;
  std::printf("client at start: %d descriptors, %.1f MB resident\n", first.fds, first.rssKiB / 1024.0);

  std::mt19937_64 rng(set.seed);
  std::map<std::string, KindStats> byKind;
  double longest = 0;
  std::string longestWhat;
  auto runStart = Clock::now();
  for (int i = 0; i < set.faults; ++i) {
    const FaultKind& kind = pickKind(rng);
    std::this_thread::sleep_for(milliseconds(static_cast<int>(uniform(rng, 100, 600))));
    load.setFault(i);
    Clock::time_point t0 = Clock::now();
    double allowed = kFirstBackoff + kSlack;
    bool refusal = false;
    switch (kind.f) {
      case Fault::Reset:
        relay.resetAll();
        break;
      case Fault::MidFrame:
        relay.closeMidFrame();
        allowed += 5;  // the cut waits for the next piece, up to 5 s
        break;
      case Fault::BlackHole:
        relay.blackHole();
        allowed += kKeepAliveDetect;
        break;
      case Fault::Delay: {
        double span = uniform(rng, 0.5, 3);
        relay.delayFor(milliseconds(static_cast<int>(uniform(rng, 20, 300))),
                       std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(span)));
        allowed = span + kSlack;
        break;
      }
      case Fault::Chop: {
        double span = uniform(rng, 0.3, 2);
        relay.chopFor(1 + static_cast<int>(rng() % 64),
                      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(span)));
        allowed = span + kSlack;
        break;
      }
      case Fault::ServerRestart:
      case Fault::ServerCrash: {
        bool crash = kind.f == Fault::ServerCrash;
        kill(rig.server, crash ? SIGKILL : SIGTERM);
        int rc = waitExit(rig.server, seconds(15));
        if (rc == -1) {
          findings.broken(i, "server still running 15 s after SIGTERM");
          kill(rig.server, SIGKILL);
          waitExit(rig.server, seconds(5));
        } else if (!crash && rc != 0) {
          findings.broken(i, "server ended with status " + std::to_string(rc) + " on SIGTERM");
        }
        rig.server = -1;
        if (auto bad = checkState(rig.statePath()); !bad.empty()) findings.broken(i, bad);
        std::this_thread::sleep_for(milliseconds(static_cast<int>(uniform(rng, 0, 1500))));
        if (!rig.startServer(rig.apiPort, rig.publicPort)) {
          findings.broken(i, "the server did not start again on its ports");
          return 1;
        }
        double down = secondsSince(t0);
        allowed = kFirstBackoff + 2 * down + kSlack;
        break;
      }
      case Fault::SiteKill: {
        kill(rig.site, SIGKILL);
        waitExit(rig.site, seconds(5));
        rig.site = -1;
        std::this_thread::sleep_for(milliseconds(static_cast<int>(uniform(rng, 0, 1000))));
        if (!rig.startSite(rig.sitePort)) {
          findings.broken(i, "the site did not start again on its port");
          return 1;
        }
        allowed = secondsSince(t0) + kSlack;
        break;
      }
      case Fault::Close4001:
      case Fault::Close4002: {
        refusal = true;
        int status = kind.f == Fault::Close4001 ? 4001 : 4002;
        ClientSample end = quietSample(i);
        checkGrowth(i, start, end, "over one client's life");
        checkGrowth(i, first, end, "since the run's start");
        t0 = Clock::now();
        int http = rig.closeTunnel(status);
        if (http / 100 != 2) findings.broken(i, "admin close answered " + std::to_string(http));
        int rc = waitExit(rig.cli, seconds(15));
        std::ifstream logIn(rig.cliLog);
        std::string log((std::istreambuf_iterator<char>(logIn)), std::istreambuf_iterator<char>());
        const char* reason = status == 4001 ? "replaced" : "revoked";
        if (rc == -1) {
          findings.broken(i, "client still running 15 s after close " + std::to_string(status));
          stopChild(rig.cli);
        } else if (rc != 3 || log.find(reason) == std::string::npos) {
          findings.broken(i, "client ended with status " + std::to_string(rc) + " after close " +
                                 std::to_string(status) + (log.find(reason) == std::string::npos
                                                               ? std::string(", without \"") + reason + "\""
                                                               : ""));
        }
        rig.cli = -1;
        if (!rig.startCli()) {
          findings.broken(i, "a new client did not come up; see " + rig.cliLog);
          return 1;
        }
        warmUp(i);
        break;
      }
    }
    double took = recovery(load, t0, std::max(120.0, allowed * 3));
    auto& ks = byKind[kind.name];
    ++ks.count;
    std::string what = kind.name + std::string(" (fault ") + std::to_string(i) + ")";
    if (took < 0) {
      findings.broken(i, std::string(kind.name) + ": the tunnel did not answer again within " +
                             std::to_string(static_cast<int>(std::max(120.0, allowed * 3))) + " s");
      continue;
    }
    ks.worst = std::max(ks.worst, took);
    ks.total += took;
    if (!refusal && took > longest) {
      longest = took;
      longestWhat = what;
    }
    if (!refusal && took > allowed) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "%s: back after %.2f s, allowed %.2f s", kind.name, took, allowed);
      findings.broken(i, buf);
    }
    if ((i + 1) % 50 == 0 || i + 1 == set.faults)
      std::printf("%d/%d faults, %.0f s, %zu invariants broken\n", i + 1, set.faults, secondsSince(runStart),
                  findings.list().size() + tally.brokenList().size());
  }

  ClientSample end = quietSample(set.faults);
  checkGrowth(set.faults, start, end, "over one client's life");
  checkGrowth(set.faults, first, end, "since the run's start");
  load.stop();
  double runSecs = secondsSince(runStart);

  std::printf("\n=== summary (seed %" PRIu64 ", %d faults, %.0f s)\n", set.seed, set.faults, runSecs);
  std::printf("faults by kind (recovery: mean / longest, seconds to the next right answer through the tunnel):\n");
  for (const auto& [name, ks] : byKind)
    std::printf("  %-32s %5d   %6.2f / %6.2f\n", name.c_str(), ks.count, ks.count ? ks.total / ks.count : 0, ks.worst);
  std::printf("relay cuts: %ld inside a frame, %ld plain (no traffic within 5 s)\n", relay.midFrameCuts(),
              relay.plainCuts());
  std::printf("transfers by outcome:\n");
  long transfers = 0;
  for (const auto& [what, n] : tally.outcomes()) {
    std::printf("  %-72s %7ld\n", what.c_str(), n);
    transfers += n;
  }
  std::printf("transfers: %ld; bytes checked: %" PRIu64 " (%.1f MiB)\n", transfers, tally.bytesChecked(),
              tally.bytesChecked() / 1048576.0);
  std::printf("longest recovery (4001/4002 aside): %.2f s, %s\n", longest, longestWhat.c_str());
  std::printf("client: %d descriptors, %.1f MB at the start; %d, %.1f MB at the end; %d clients in all\n", first.fds,
              first.rssKiB / 1024.0, end.fds, end.rssKiB / 1024.0, rig.cliStarts);
  auto transferBreaks = tally.brokenList();
  std::size_t broken = findings.list().size() + transferBreaks.size();
  std::printf("invariants broken: %zu\n", broken);
  for (const auto& b : findings.list()) std::printf("  %s\n", b.c_str());
  for (const auto& b : transferBreaks) std::printf("  transfer: %s\n", b.c_str());
  if (broken) {
    std::printf("reproduce the schedule: pellowbank-chaos --faults %d --seed %" PRIu64 " --keep\n", set.faults, set.seed);
    return 1;
  }
  return 0;
}
