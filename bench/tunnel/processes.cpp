/*
 * Counts log lines, raises the descriptor limit, ends an overlong run, and starts and stops child
 * processes. A child handed to Children::add stays in pids until stop takes it out or the
 * destructor ends it, and the watchdog reads the same vector. publish runs the client's login to
 * its end and then starts the tunnel in the same environment, so both use the same configuration
 * folders. The server field of its result stays -1 until the caller fills it in.
 */
#include "tunnel/processes.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "child_process.hpp"

namespace pellowbank::bench::tunnel {

namespace fs = std::filesystem;

int countLines(const std::string& file, const std::string& text) {
  std::ifstream in(file);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.find(text) != std::string::npos;
  return n;
}

int raiseFileLimit(int inFlight) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  rlimit want{65536, 65536};
  if (lim.rlim_max < want.rlim_max && setrlimit(RLIMIT_NOFILE, &want) == 0) return inFlight;
  // Reached when the hard limit is already high enough or may not be raised: the soft limit goes
  // up to the hard one. 256 descriptors are set aside for other uses, so a hard limit of 4096
  // leaves room for 3840 requests.
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  // Each process holds one descriptor per request in progress.
  int fit = static_cast<int>(lim.rlim_cur - 256);
  if (fit < inFlight) {
    std::printf("note: the descriptor limit (%llu) allows %d requests in progress, not %d\n",
                static_cast<unsigned long long>(lim.rlim_cur), fit, inFlight);
    return fit;
  }
  return inFlight;
}

void watchdog(std::chrono::minutes limit, const std::vector<pid_t>* pids) {
  // _Exit runs no destructors, so the children are killed here by pid. The thread holds only a
  // pointer, so the vector must outlive it.
  std::thread([=] {
    std::this_thread::sleep_for(limit);
    std::fprintf(stderr, "tunnel_bench: over its time limit, stopping\n");
    for (pid_t p : *pids)
      if (p > 0) kill(p, SIGKILL);
    std::_Exit(1);
  }).detach();
}

void Children::stop(pid_t p, std::chrono::seconds limit) {
  auto it = std::find(pids.begin(), pids.end(), p);
  if (it == pids.end()) return;
  // Taken out first, so that the destructor does not signal a pid already waited for, which the
  // system may have given to another process.
  pids.erase(it);
  kill(p, SIGTERM);
  if (waitExit(p, limit) == -1) stopChild(p);
}

Children::~Children() {
  for (auto it = pids.rbegin(); it != pids.rend(); ++it) stopChild(*it);
  std::error_code ec;
  if (!dir.empty()) fs::remove_all(dir, ec);
}

std::optional<Published> publish(Children& kids, const std::string& cli, const std::string& label,
                                 const std::string& server, const std::string& sitePort,
                                 std::vector<std::string> wrap, const ClientMode& mode) {
  auto path = [&](const std::string& name) { return kids.path(label + "-" + name); };
  auto env = environWith({"XDG_CONFIG_HOME=" + path("config"), "XDG_CACHE_HOME=" + path("cache"),
                          "XDG_DATA_HOME=" + path("data"), "PELLOWBANK_DEV_EMAIL=bench@example.test"});
  pid_t login = spawn({cli, "--server", server, "login"}, env, path("login.out"), path("login.err"));
  if (login < 0 || waitExit(login, std::chrono::seconds(20)) != 0) {
    std::fprintf(stderr, "pellowbank-cli login through %s failed; see %s\n", label.c_str(), path("login.err").c_str());
    if (login > 0) stopChild(login);
    return std::nullopt;
  }
  Published p;
  wrap.insert(wrap.end(), {cli, "tunnel", "--port", sitePort, "--name", mode.name});
  if (mode.json) wrap.push_back("--json");
  if (mode.inspect) wrap.push_back("--inspect");
  // JSON lines go to a file, as a script would keep them.
  p.log = path(mode.json ? "events.jsonl" : "tunnel.log");
  p.client = kids.add(spawn(wrap, env, mode.json ? p.log : "/dev/null", mode.json ? path("tunnel.log") : p.log));
  auto url = waitLine(p.log, mode.json ? "\"url\":\"" : "tunnel ready: ", std::chrono::seconds(120));
  // The rest of the JSON line follows the address, so it is cut at the closing quote.
  if (url && mode.json) {
    url->erase(url->find('"'));
    p.lostLine = "\"event\":\"offline\"";
  }
  if (p.client < 0 || !url) {
    std::fprintf(stderr, "the tunnel through %s did not come up\n", label.c_str());
    return std::nullopt;
  }
  p.target = parseTarget(*url);
  return p;
}

}  // namespace pellowbank::bench::tunnel
