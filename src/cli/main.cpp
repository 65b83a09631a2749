// pellowbank-cli: the account and tunnel client without a window.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/ascii.hpp"
#include "cli/build_commit.hpp"
#include "cli/commands.hpp"
#include "cli/doctor.hpp"
#include "client/account.hpp"
#include "client/error_code.hpp"
#include "client/google.hpp"
#include "client/tunnel_errors.hpp"
#include "client/identity.hpp"
#include "logfile/logfile.hpp"
#include "platform/platform.hpp"
#include "protocol/api.hpp"
#include "qr/qr.hpp"
#include "tunnel/event_json.hpp"
#include "tunnel/supervisor.hpp"
#include "service/service.hpp"
#include "service/unit.hpp"

namespace pb = pellowbank;
// Every text from outside (the server's, the system's) passes this on its
// way to the terminal.
using pb::ascii::printable;
namespace asio = boost::asio;

namespace {

// Returns 2, the exit status for a wrong command line, so callers can end with `return
// usage(...)`. The text goes to standard error here, while --help prints it on standard output.
int usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "pellowbank-cli: " << problem << "\n";
  std::cerr << pb::cli::usageText();
  return 2;
}

// The error's code comes before its text, so the kind of failure can be told without reading the
// sentence. Standard output is left alone, which matters to callers that print JSON there.
int fail(const pb::Error& err) {
  std::cerr << "error: " << pb::client::errorCode(err) << ": " << printable(err.text()) << "\n";
  return 1;
}

// Runs a coroutine on a fresh io_context; SIGINT/SIGTERM cancel `ctx`.
template <class T>
T runWithSignals(pb::Context ctx, asio::awaitable<T> task) {
  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The wait also ends when the finished task cancels it below. That arrives with an error code
  // set, and then the context must not be cancelled, because work left behind may still be using
  // it.
  signals.async_wait([ctx](boost::system::error_code ec, int) {
    if (!ec) ctx.cancel();
  });
  // T need not have a default value: the slot is filled when the task returns. A signal does not
  // end the loop by itself; the task has to notice the cancelled context and return its result.
  std::optional<T> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        T v = co_await std::move(task);
        out.emplace(std::move(v));
        signals.cancel();
        // Other work may still be pending on this io_context, and run() would wait for it.
        // Stopping makes run() return as soon as the result is there.
        io.stop();
      },
      [](std::exception_ptr e) {
        // The exception leaves through io.run() to the caller, so the empty `out` is not read in
        // that case.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  // What the task leaves behind (a tunnel's closing handshake with the
  // server) gets a moment to finish.
  io.restart();
  // A stopped io_context runs nothing until it is restarted. This returns earlier than 3 seconds
  // when no work is left.
  io.run_for(std::chrono::seconds(3));
  return std::move(*out);
}

// The address goes to standard error, which keeps standard output for the command's result.
void openBrowser(const std::string& url) {
  std::cerr << "Open this address in your browser to sign in:\n  " << url << "\n";
  // The default browser, when the desktop has one; the address above suffices.
  (void)pb::platform::openBrowser(url);
}

pb::Result<pb::client::IdentityPtr> signedIn() { return pb::client::LoadIdentity(); }

int cmdLogin(const std::string& serverFlag) {
  pb::Context ctx = pb::Context::Background().child();
  // The captures live in this closure and not in the coroutine, so the closure must outlast the
  // coroutine. It does, because runWithSignals blocks until the task has ended.
  auto task = [&]() -> asio::awaitable<pb::Result<pb::client::IdentityPtr>> {
    pb::client::OpenBrowser open = [](std::string url) -> asio::awaitable<pb::Error> {
      openBrowser(url);
      co_return pb::Error();
    };
    auto token = co_await pb::client::signInToken(ctx, open);
    if (!token) co_return token.error();
    // The old identity is read just for its server. If it is missing or unreadable, a null pointer
    // is passed and the choice moves on. The order is --server, PELLOWBANK_SERVER, the saved
    // server, then the built-in default.
    auto saved = signedIn();
    std::string server = pb::client::serverForSignIn(
        serverFlag.empty() ? pb::platform::environment("PELLOWBANK_SERVER") : serverFlag,
        saved ? *saved : nullptr, PB_DEFAULT_SERVER);
    co_return co_await pb::client::Login(ctx, server, std::move(*token));
  };
  auto id = runWithSignals(ctx, task());
  if (!id) return fail(id.error());
  std::cout << "signed in as " << printable((*id)->Email) << " (device " << printable((*id)->DeviceID) << ")\n";
  return 0;
}

int cmdLogout() {
  auto id = signedIn();
  if (!id) {
    // Having nothing to sign out of counts as success, so a script can run logout twice.
    if (id.error().is(pb::ErrNotLoggedIn)) {
      std::cout << "not signed in\n";
      return 0;
    }
    // An unusable saved login is removed all the same.
    if (auto err = pb::client::DeleteIdentity()) return fail(err);
    std::cout << "signed out\n";
    return 0;
  }
  // The limit keeps a server that does not answer from holding up the sign-out for long.
  pb::Context ctx = pb::Context::Background().withTimeout(std::chrono::seconds(10));
  pb::Error err = runWithSignals(ctx, pb::client::Logout(ctx, *id));
  std::cout << "signed out\n";
  if (err) std::cerr << "warning: the server was not told: " << err.text() << "\n";
  return 0;
}

// Left at its defaults this is the signed-out answer: the empty strings are omitted from the JSON,
// and signed_in remains as false.
struct StatusRecord {
  bool SignedIn = false;
  std::string Email, Server, DeviceID;
};

}  // namespace

template <>
struct pb::json::Fields<StatusRecord> {
  using T = StatusRecord;
  static constexpr auto list = std::tuple{field("signed_in", &T::SignedIn), omitEmpty("email", &T::Email),
                                          omitEmpty("server", &T::Server), omitEmpty("device_id", &T::DeviceID)};
};

namespace {

// Answers from the saved identity without asking the server, so a device that was revoked
// elsewhere still shows as signed in. Exit status 1 covers both signed out and unreadable. The
// second case prints its error on standard error, even with --json.
int cmdStatus(bool json) {
  auto id = signedIn();
  if (!id) {
    if (id.error().is(pb::ErrNotLoggedIn)) {
      std::cout << (json ? pb::json::marshal(StatusRecord{}) : "not signed in") << "\n";
      return 1;
    }
    return fail(id.error());
  }
  if (json) {
    StatusRecord r{.SignedIn = true, .Email = (*id)->Email, .Server = (*id)->Server, .DeviceID = (*id)->DeviceID};
    std::cout << pb::json::marshal(r) << "\n";
    return 0;
  }
  std::cout << "signed in as " << printable((*id)->Email) << "\nserver: " << printable((*id)->Server)
            << "\ndevice: " << printable((*id)->DeviceID) << "\n";
  return 0;
}

// A list may be absent as well as empty, and both give "-". Two items "a" and "b" give "a, b",
// each escaped for the terminal.
std::string joined(const pb::json::List<std::string>& items) {
  std::string out;
  if (items)
    for (const auto& s : *items) out += (out.empty() ? "" : ", ") + printable(s);
  return out.empty() ? "-" : out;
}

// An absent list contains nothing.
bool contains(const pb::json::List<std::string>& items, const std::string& s) {
  return items && std::find(items->begin(), items->end(), s) != items->end();
}

int cmdMe(bool asJson) {
  auto id = signedIn();
  if (!id) return fail(id.error());
  pb::Context ctx = pb::Context::Background().child();
  auto me = runWithSignals(ctx, pb::client::Me(ctx, *id));
  if (!me) return fail(me.error());
  // The JSON form passes on what the server sent as a whole, before any of the terminal formatting
  // below.
  if (asJson) {
    std::cout << pb::json::marshal(*me) << "\n";
    return 0;
  }
  std::size_t held = me->Names ? me->Names->size() : 0;
  // What the server sends may carry control bytes: they are shown escaped.
  std::cout << "email: " << printable(me->Email) << "\ndomain: " << printable(me->Domain) << "\nnames (" << held
            << " of " << me->MaxNames << "):";
  // The server sends the held names and the online ones as two lists. A name is marked when it is
  // in both; one that is only in Online is not shown.
  if (me->Names)
    for (const auto& n : *me->Names) std::cout << " " << printable(n) << (contains(me->Online, n) ? " [online]" : "");
  std::cout << "\nusage today: " << me->UsageToday << " of " << me->DailyQuota << " bytes\nrate limit: " << me->RateLimit
            << " bytes/s\ndevices:\n";
  if (me->Devices)
    for (const auto& d : *me->Devices)
      std::cout << "  " << printable(d.ID) << "  " << (d.Name.empty() ? "-" : printable(d.Name))
                << "  registered "
                << pb::json::formatRFC3339(d.CreatedAt) << "  last seen " << pb::json::formatRFC3339(d.LastSeen)
                << (d.Current ? "  (this computer)" : "") << "\n";
  return 0;
}

// The exit status tells whether the question was answered, not what the answer was: a name that is
// taken also gives 0. Scripts have to read the output.
int cmdCheckName(const std::string& name, bool asJson) {
  auto id = signedIn();
  if (!id) return fail(id.error());
  pb::Context ctx = pb::Context::Background().child();
  auto check = runWithSignals(ctx, pb::client::CheckName(ctx, *id, name));
  if (!check) return fail(check.error());
  if (asJson) {
    std::cout << pb::json::marshal(*check) << "\n";
    return 0;
  }
  if (check->Available) {
    std::cout << printable(check->Name) << ": available\n";
  } else {
    std::cout << printable(check->Name) << ": not available (" << printable(check->Code) << ")";
    if (check->Suggestions && !check->Suggestions->empty()) std::cout << "; free: " << joined(check->Suggestions);
    std::cout << "\n";
  }
  return 0;
}

// Runs a request that yields just an Error, for the saved identity. `op` takes the context and the
// identity and returns the coroutine to run; `done` is printed only when it succeeds.
template <class Op>
int cmdSigned(Op op, const std::string& done) {
  auto id = signedIn();
  if (!id) return fail(id.error());
  pb::Context ctx = pb::Context::Background().child();
  pb::Error err = runWithSignals(ctx, op(ctx, *id));
  if (err) return fail(err);
  std::cout << done << "\n";
  return 0;
}

// The port of a --port flag, or 0 when it is not 1 to 65535.
int parsePort(const std::string& text) {
  char* end = nullptr;
  // A number too large for long comes back as its maximum, which the upper bound refuses. "80x"
  // stops at the x and is refused, while strtol itself skips leading blanks, so " 80" gives 80.
  long port = std::strtol(text.c_str(), &end, 10);
  return text.empty() || *end != '\0' || port < 1 || port > 65535 ? 0 : static_cast<int>(port);
}

// One JSON line on standard output, whole, whichever thread writes it.
void printLine(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  // Flushed at once, because output into a pipe is otherwise held back and a program reading the
  // events would see them late.
  std::cout << line << '\n' << std::flush;
}

// The exit status of a tunnel's end.
int tunnelStatus(const pb::Error& err) {
  // Status 3 sets a refusal by the server apart from other failures. cmdService looks for the same
  // 3 in a service's last exit, so the two must change together.
  if (!err) return 0;
  return err.find<pb::client::RejectedError>() ? 3 : 1;
}

// The log's lines, and the QR code of the address under each "tunnel ready".
void logWithQR(pb::tunnel::Event ev) {
  // Both values are taken out before the event is moved into logEvent.
  const bool ready = ev.Kind == pb::tunnel::EventOnline;
  const std::string url = ev.URL;
  pb::tunnel::logEvent(std::move(ev));
  if (!ready || url.empty()) return;
  auto code = pb::qr::encode(url);
  // A code that cannot be drawn is logged and nothing more; the tunnel goes on without it.
  if (!code) pb::logfile::stdlog::print(code.error().text());
  else std::cerr << pb::qr::terminalText(*code) << std::flush;
}

// --json's lines with the inspector's capture: the request's headers, and a
// line for each exchange when it has ended.
void inspectLines(pb::tunnel::RunHooks& hooks) {
  auto capture = std::make_shared<pb::tunnel::CaptureStore>();
  // The store keeps this callback, so a shared pointer in it would make the store own itself and
  // never be freed. The weak one is locked for each call, and nothing is printed when the store or
  // the exchange is gone.
  capture->onEnded([weak = std::weak_ptr(capture)](std::uint64_t id) {
    auto store = weak.lock();
    if (auto kept = store ? store->snapshot(id) : std::nullopt) printLine(pb::tunnel::exchangeJSON(*kept));
  });
  hooks.callback = [weak = std::weak_ptr(capture)](pb::tunnel::Event ev) {
    auto store = weak.lock();
    // Other events, and requests that come after the store is gone, are printed in the plain form.
    if (ev.Kind != pb::tunnel::EventRequest || !store) return printLine(pb::tunnel::eventJSON(ev));
    printLine(pb::tunnel::inspectedRequestJSON(ev, store->requestHead(ev.Id)));
  };
  // From here on the hooks own the store. It is moved in last because the callbacks above still
  // need the local pointer to be set up.
  hooks.capture = std::move(capture);
}

int cmdTunnel(const std::string& portText, const std::string& name, bool json, bool qr, bool inspect) {
  int port = parsePort(portText);
  // The command line is judged before the saved sign-in is read, so a mistake in it gives status 2
  // whether or not anyone is signed in.
  if (port == 0) return usage("the port must be 1 to 65535");
  if (name.empty()) return usage("a name is needed");
  if (json && qr) return usage("--qr draws on the terminal; with --json, take the ready line's url");
  if (inspect && !json) return usage("--inspect adds to --json's lines");
  auto id = signedIn();
  // With --json the reader waits for an end line, so it gets one even though no tunnel was
  // started.
  if (!id && json) {
    printLine(pb::tunnel::endJSON(id.error(), std::chrono::system_clock::now()));
    return 1;
  }
  if (!id) return fail(id.error());
  pb::Context ctx = pb::Context::Background().child();
  pb::tunnel::Publication what{.name = name, .site = {.port = static_cast<std::uint16_t>(port)}};
  pb::tunnel::RunHooks hooks;
  if (json) hooks.callback = [](pb::tunnel::Event ev) { printLine(pb::tunnel::eventJSON(ev)); };
  // inspectLines replaces the callback set just above, so this order matters. --qr cannot clash
  // with either, as it was refused together with --json, and --inspect requires --json.
  if (inspect) inspectLines(hooks);
  if (qr) hooks.callback = logWithQR;
  pb::Error err = runWithSignals(ctx, pb::tunnel::Run(ctx, *id, what, hooks));
  if (json) {
    printLine(pb::tunnel::endJSON(err, std::chrono::system_clock::now()));
    return tunnelStatus(err);
  }
  if (!err) return 0;
  // A refusal gets its own output because it may list free names to try. It returns the same 3
  // that tunnelStatus gives with --json.
  if (const auto* rej = err.find<pb::client::RejectedError>()) {
    std::cerr << "error: " << printable(rej->Code) << ": " << printable(rej->Message) << "\n";
    if (rej->Suggestions && !rej->Suggestions->empty()) {
      std::cerr << "free names:";
      for (const auto& s : *rej->Suggestions) std::cerr << " " << printable(s);
      std::cerr << "\n";
    }
    return 3;
  }
  return fail(err);
}

int serviceFailed(const pb::Error& err) {
  std::cerr << "error: " << printable(err.text()) << "\n";
  return 1;
}

int cmdService(const std::string& action, const std::string& portText, const std::string& name) {
  namespace svc = pb::service;
  // Only `status` may go without a name, and then it covers all services. A name that is given is
  // checked for each action.
  if ((action != "status" || !name.empty()) && !svc::validName(name))
    return usage("the name must be 3 to 32 of a-z, 0-9 and '-', a letter or digit at each end");
  // Parsed for each action, but a 0 is refused for install alone, since the others do not use the
  // port.
  int port = parsePort(portText);
  if (action == "install" && port == 0) return usage("the port must be 1 to 65535");
  auto setup = svc::defaultSetup(pb::platform::executablePath());
  if (!setup) return serviceFailed(setup.error());

  if (action == "install") {
    // A unit without a signed-in client would fail at every start.
    if (auto id = signedIn(); !id) return fail(id.error());
    auto notNow = svc::install(*setup, port, name);
    // An error here means the service was not installed. A value means it was, and a text in it
    // says why it did not start right away; that is a warning, and the exit status stays 0.
    if (!notNow) return serviceFailed(notNow.error());
    std::cout << "installed " << svc::describe(name) << ": localhost:" << port << " published as " << name
              << (notNow->empty() ? ", started now and with every session\n" : " from the next session on\n");
    if (!notNow->empty()) std::cerr << "warning: it did not start now: " << printable(*notNow) << "\n";
    return 0;
  }
  if (action == "uninstall") {
    if (auto err = svc::uninstall(*setup, name)) return serviceFailed(err);
    std::cout << "uninstalled " << svc::describe(name) << "\n";
    return 0;
  }
  // What is neither install nor uninstall is handled as status.
  auto states = svc::status(*setup, name.empty() ? std::nullopt : std::optional<std::string>(name));
  if (!states) return serviceFailed(states.error());
  if (states->empty()) std::cout << "no tunnel services installed\n";
  for (const auto& s : *states) {
    std::cout << s.name << ": " << s.activeState << (s.subState.empty() ? "" : " (" + s.subState + ")")
              << ", localhost:" << (s.port ? std::to_string(*s.port) : "?") << "\n";
    // A service that is not active may still have an address from an earlier run, so the label
    // changes to "last address".
    if (!s.address.empty())
      std::cout << (s.activeState == "active" ? "  address: " : "  last address: ") << printable(s.address)
                << "\n";
    if (s.restarts > 0) std::cout << "  restarts: " << s.restarts << "\n";
    // Both conditions are needed: the last exit alone could belong to an earlier run of a service
    // that is active again.
    if (s.lastExit == 3 && s.activeState == "failed")
      std::cout << "  refused by the server (exit 3): it stays stopped until installed again\n";
    // A log that could not be read is told apart from one that was read and had no lines.
    if (!s.journal) {
      std::cout << "  log: could not be read\n";
    } else if (s.logTail.empty()) {
      std::cout << "  log: empty\n";
    } else {
      std::cout << "  log:\n";
      for (const auto& line : s.logTail) std::cout << "    " << printable(line) << "\n";
    }
  }
  return 0;
}

int cmdDoctor(const std::string& portText, bool json) {
  pb::cli::DoctorInput in{.defaultServer = PB_DEFAULT_SERVER};
  // An empty text means the flag was not given, and then no port is asked for. That is why it must
  // not reach parsePort, whose 0 would be reported as a mistake.
  if (!portText.empty()) {
    int port = parsePort(portText);
    if (port == 0) return usage("the port must be 1 to 65535");
    in.port = port;
  }
  in.cliPath = pb::platform::executablePath();
  pb::Context ctx = pb::Context::Background().child();
  auto findings = runWithSignals(ctx, pb::cli::diagnose(ctx, in));
  if (json) {
    std::cout << pb::cli::findingsJSON(findings) << "\n";
  } else {
    for (const auto& f : findings) std::cout << pb::cli::findingText(f);
  }
  // Skipped checks leave the status at 0; one failed check makes it 1. This holds for both output
  // forms.
  return pb::cli::allPassed(findings) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  pb::platform::prepareConsole();
  std::vector<std::string> args(argv + 1, argv + argc);
  // --help and --version, also after a leading --server URL.
  std::size_t first = 0;
  // For "--server URL --help" the word is args[2], and for "--server=URL --help" it is args[1]. If
  // nothing follows, the word stays empty and parse() below judges the line.
  if (!args.empty() && args[0] == "--server") first = 2;
  else if (!args.empty() && args[0].starts_with("--server=")) first = 1;
  const std::string word = first < args.size() ? args[first] : "";
  if (word == "--help" || word == "-h" || word == "help") {
    std::cout << pb::cli::usageText();
    return 0;
  }
  if (word == "--version") {
    std::cout << "pellowbank-cli " << PB_VERSION_TEXT << " (commit " << PB_BUILD_COMMIT << ")\n";
    return 0;
  }
  auto parsed = pb::cli::parse(args);
  if (!parsed) return usage(parsed.error().text());
  const pb::cli::Parsed& p = *parsed;
  const std::string_view cmd = p.command->words;
  if (cmd == "login") return cmdLogin(p.server);
  if (cmd == "logout") return cmdLogout();
  if (cmd == "status") return cmdStatus(p.has("--json"));
  if (cmd == "me") return cmdMe(p.has("--json"));
  if (cmd == "check-name") return cmdCheckName(p.operand, p.has("--json"));
  if (cmd == "release-name") {
    std::string name = p.operand;
    // The name is captured by value, and ReleaseName takes its own copy, so the coroutine does not
    // depend on this lambda staying alive.
    return cmdSigned([name](pb::Context c, pb::client::IdentityPtr id) { return pb::client::ReleaseName(c, id, name); },
                     "released " + name);
  }
  if (cmd == "revoke-device") {
    std::string dev = p.operand;
    return cmdSigned([dev](pb::Context c, pb::client::IdentityPtr id) { return pb::client::RevokeDevice(c, id, dev); },
                     "revoked " + dev);
  }
  if (cmd == "tunnel")
    return cmdTunnel(p.value("--port"), p.value("--name"), p.has("--json"), p.has("--qr"), p.has("--inspect"));
  if (cmd == "doctor") return cmdDoctor(p.value("--port"), p.has("--json"));
  if (cmd == "completion") {
    std::cout << pb::cli::completionScript(p.operand);
    return 0;
  }
  // The command's words include the action. "service " has 8 characters, so "service install"
  // passes on "install".
  if (cmd.starts_with("service ")) return cmdService(std::string(cmd.substr(8)), p.value("--port"), p.value("--name"));
  return usage("unknown command: " + std::string(cmd));
}
