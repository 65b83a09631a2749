// pellowbank-devserver: the service's side on one machine, for the demo and
// the tests. Prints the bound addresses first, so that scripts need not guess.

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/ascii.hpp"
#include "devserver/devserver.hpp"

namespace {

// A new flag needs three changes: this text, kFlags and the chain of branches in main.
constexpr const char* kUsage = R"(usage: pellowbank-devserver [flags]

Serves the control API and the tunnel endpoint (/connect) on one address and
the public front door on another. Port 0 picks a free port; the addresses
actually bound are the first lines of standard output:
  api http://127.0.0.1:PORT
  public http://127.0.0.1:PORT
  admin-token TOKEN
SIGINT or SIGTERM stops the server. Sign in with the development token
"dev:" followed by an e-mail address. Request log lines go to standard error.

flags:
  --listen HOST:PORT        control API and /connect (default 127.0.0.1:8080)
  --public HOST:PORT        public front door (default 127.0.0.1:8081)
  --domain NAME             public names are NAME.DOMAIN (default localhost)
  --state FILE              keep accounts, devices and names in FILE across
                            restarts (default: memory only)
  --tls-cert FILE           PEM certificate chain; with --tls-key the control
  --tls-key FILE            listener speaks HTTPS and WSS
  --max-names N             names one account may hold (default 3)
  --daily-quota BYTES       bytes per account and UTC day, 0 for none (default 0)
  --rate-limit BYTES_PER_S  relayed bytes per second per account, 0 for none
                            (default 0)
  --max-connections N       open connections per listener; more are closed at
                            once (default: the descriptor limit less 64,
                            three quarters to the public listener, a quarter
                            to the control one)
  --max-per-address N       open connections per listener from one address
                            (default: a quarter of the listener's cap)
  --help                    show this text

The admin endpoint (loopback peers only, header "Authorization: Bearer TOKEN"):
  POST   /admin/faults/connect  {"kind":..., "code", "error", "suggestions",
                                 "delay_ms", "status", "text", "stage", "device_id",
                                 "times"}
         kinds: refuse, no_challenge (device_id), delay_challenge, close_after,
                text_after, drop (stage after_hello|after_proof|after_verdict),
                fail_upgrade, go_silent
  POST   /admin/faults/api      {"status", "body", "content_type", "path", "times"}
  DELETE /admin/faults
  POST   /admin/tunnels/close   {"name", "status"}
  POST   /admin/usage           {"email", "bytes"}
  GET    /admin/state
)";

// The number must fill the whole text: "12x" and an empty string fail, and so does a value too
// large for 64 bits. "-1" parses but is then turned down by the sign test.
bool parseCount(std::string_view s, std::int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

// The result is the exit status for a bad command line, kept apart from the 1 of a server that
// could not start.
int usageError(const std::string& message) {
  std::cerr << "pellowbank-devserver: " << message << "\n(--help lists the flags)\n";
  return 2;
}

}  // namespace

// Flags are handled strictly left to right, and the first bad one ends the program before anything
// is bound. When a flag is repeated, the last value wins.
int main(int argc, char** argv) {
  using pellowbank::devserver::Options;
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Acts at once: flags after it are not looked at, while a bad flag before it has already ended
    // in a usage error.
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    std::string flag(arg), value;
    bool inlineValue = false;
    // Splits at the first equals sign only, so "--state=a=b" gives the flag "--state" and the
    // value "a=b".
    if (auto eq = arg.find('='); arg.substr(0, 2) == "--" && eq != std::string_view::npos) {
      flag = std::string(arg.substr(0, eq));
      value = std::string(arg.substr(eq + 1));
      inlineValue = true;
    }
    // Tested before a value is taken, so that an unknown flag is reported as unknown and not as
    // lacking a value. A numeric flag listed here without a branch of its own below would end up
    // setting rateLimit.
    static const std::string_view kFlags[] = {"--listen",    "--public",   "--domain",    "--state",     "--tls-cert",
                                              "--tls-key",   "--max-names", "--daily-quota", "--rate-limit",
                                              "--max-connections", "--max-per-address"};
    if (std::find(std::begin(kFlags), std::end(kFlags), flag) == std::end(kFlags))
      return usageError("unknown flag " + std::string(arg));
    if (!inlineValue) {
      if (i + 1 >= argc) return usageError(flag + " needs a value");
      // Steps over the value too, so that the loop does not read it as the next flag.
      value = argv[++i];
    }
    std::int64_t n = 0;
    if (flag == "--listen") opt.listen = value;
    else if (flag == "--public") opt.publicAddr = value;
    else if (flag == "--domain") {
      if (value.empty()) return usageError("--domain may not be empty");
      // Host names compare without regard to case, so one spelling is kept.
      opt.domain = pellowbank::ascii::lower(value);
    } else if (flag == "--state") opt.stateFile = value;
    else if (flag == "--tls-cert") opt.tlsCert = value;
    else if (flag == "--tls-key") opt.tlsKey = value;
    else {
      if (!parseCount(value, n)) return usageError(flag + " needs a whole number of 0 or more");
      if (flag == "--max-names") opt.maxNames = n;
      else if (flag == "--daily-quota") opt.dailyQuota = n;
      else if (flag == "--max-connections" || flag == "--max-per-address") {
        // parseCount lets zero through because the quota and the rate limit use it for "none"; the
        // two connection caps have no such meaning for it.
        if (n == 0) return usageError(flag + " needs 1 or more");
        (flag == "--max-connections" ? opt.maxConnections : opt.maxPerAddress) = static_cast<std::size_t>(n);
      }
      else opt.rateLimit = n;
    }
  }

  // Declared before the signal set and the server, which both use it, so that it is destroyed
  // after them.
  boost::asio::io_context ioc;
  // Before the addresses are printed: a script may signal as soon as it has
  // read them.
  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  pellowbank::devserver::DevServer server(ioc, opt);
  // On failure nothing has gone to standard output yet, so a script never reads addresses of a
  // server that is not running.
  if (auto e = server.start()) {
    std::cerr << "pellowbank-devserver: " << e.text() << "\n";
    return 1;
  }
  // Asked for only after start(), since port 0 gets its real number when bound. The flush matters
  // when output goes to a pipe: the text would otherwise sit in the buffer while the server runs.
  std::cout << "api " << server.apiURL() << "\n"
            << "public " << server.publicURL() << "\n"
            << "admin-token " << server.adminToken() << "\n"
            << std::flush;

  // A signal that arrived since the set was built is queued and delivered to this wait. The wait
  // is armed once, so stop() is called from here at most once.
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) server.stop();
  });
  // All handlers, the signal's included, run on this thread inside this call.
  ioc.run();
  return 0;
}
