/*
 * Starts, restarts and stops the run's child processes, and learns their ports and the admin token
 * by waiting for lines in their output files. The order of calls matters: closeTunnel needs the
 * token and port startServer stored, and startCli needs the port from startSite. Process ids are
 * kept in public members, which the run signals directly and the watchdog reads when time is up.
 */
#include "chaos_rig.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "child_process.hpp"

namespace pellowbank::bench::chaos {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::uint16_t portOf(const std::string& url) {
  auto colon = url.rfind(':');
  return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::atoi(url.c_str() + colon + 1));
}

}  // namespace

// Settings are held by reference and read again in the destructor, so they must outlive the rig.
Rig::Rig(const Settings& set, std::string dir) : set_(set), dir_(std::move(dir)) {
  env_ = environWith({"XDG_CONFIG_HOME=" + path("config"), "XDG_CACHE_HOME=" + path("cache"),
                      "XDG_DATA_HOME=" + path("data"), std::string("PELLOWBANK_DEV_EMAIL=") + kEmail});
}

// The folder goes only after all three processes were stopped, since their output is in it. The
// error_code overload keeps a failed removal from throwing out of the destructor.
Rig::~Rig() {
  stopChild(cli);
  stopChild(site);
  stopChild(server);
  std::error_code ec;
  if (!set_.keep) fs::remove_all(dir_, ec);
}

std::string Rig::path(const std::string& name) const { return (fs::path(dir_) / name).string(); }

bool Rig::startServer(std::uint16_t api, std::uint16_t pub) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Numbered per attempt, not per successful start, so waitLine cannot take a token or port from
    // an earlier process's file.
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

bool Rig::startSite(std::uint16_t port) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::string out = path("site-" + std::to_string(++siteStarts) + ".out");
    // The site is this same executable run with --site, so it can be killed without ending the
    // run.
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

bool Rig::login(std::uint16_t relayPort) {
  // startCli names no server and only shares this environment, so the sign-in has to come first.
  pid_t p = spawn({set_.cli, "--server", "http://127.0.0.1:" + std::to_string(relayPort), "login"}, env_,
                  path("login.out"), path("login.err"));
  return p > 0 && waitExit(p, seconds(30)) == 0;
}

std::optional<std::string> Rig::startCli() {
  // Set before the spawn, so a caller can name the right log even when the start fails.
  cliLog = path("cli-" + std::to_string(++cliStarts) + ".log");
  cli = spawn({set_.cli, "tunnel", "--port", std::to_string(sitePort), "--name", kName}, env_, "/dev/null", cliLog);
  if (cli < 0) return std::nullopt;
  return waitLine(cliLog, "tunnel ready: ", seconds(30));
}

// `status` is the close code sent in the body, such as 4001, not the HTTP status returned. The
// request goes to apiPort and not through the relay.
int Rig::closeTunnel(int status) {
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

void watchdog(std::chrono::minutes limit, const Rig* rig) {
  std::thread([=] {
    std::this_thread::sleep_for(limit);
    std::fprintf(stderr, "pellowbank-chaos: over its time limit, stopping\n");
    // Read after the sleep, to get the ids of the latest restarts. Ids of -1 must be skipped:
    // kill(-1) would signal every process the user may signal.
    for (pid_t p : {rig->cli, rig->site, rig->server})
      if (p > 0) kill(p, SIGKILL);
    // Ends the process without running destructors, so the run's folder stays even without `keep`.
    std::_Exit(3);
  }).detach();
}

}  // namespace pellowbank::bench::chaos
