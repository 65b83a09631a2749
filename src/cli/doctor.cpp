/*
 * Runs a chain of checks and collects their findings in order. The saved sign-in helps pick the
 * server. One request sent without the identity then feeds the reachability check, the clock check
 * through its Date header, and the decision whether to try a request made with the identity. The
 * local ports come last: the one asked for, then those of the installed services. A failed check
 * becomes a finding, so the later checks that do not depend on it still run.
 */
#include "cli/doctor.hpp"

#include <algorithm>
#include <chrono>

#include <boost/url/parse.hpp>

#include "base/ascii.hpp"
#include "client/account.hpp"
#include "client/error_code.hpp"
#include "client/identity.hpp"
#include "platform/platform.hpp"
#include "transport/http.hpp"
#include "transport/proxy.hpp"
#include "tunnel/local_dialer.hpp"
#include "service/service.hpp"
#ifndef _WIN32
#include "service/systemd.hpp"
#endif

namespace pellowbank::cli {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using Status = Finding::Status;

// Being signed out and having an unreadable sign-in both fail, but need different advice. Logout
// deletes even an identity that cannot be loaded, so it clears the second case before a new login.
Finding identityFinding(const Result<client::IdentityPtr>& id) {
  Finding f{.check = "identity"};
  if (id) {
    f.detail = "signed in as " + ascii::printable((*id)->Email) + " (device " + ascii::printable((*id)->DeviceID) + ")";
  } else if (id.error().is(ErrNotLoggedIn)) {
    f.status = Status::failed;
    f.detail = "not signed in";
    f.suggestion = "sign in: pellowbank-cli login";
  } else {
    f.status = Status::failed;
    f.detail = "the saved sign-in cannot be read: " + ascii::printable(id.error().text());
    f.suggestion = "pellowbank-cli logout removes it; then sign in again with pellowbank-cli login";
  }
  return f;
}

// How a connection to `url` goes: directly, or through which proxy.
std::string route(const std::string& url) {
  // The result starts with a space because it is appended to a sentence. An address that does not
  // parse adds nothing to it.
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return "";
  // host_name() is empty when the host is an IP address, and host() then supplies it. Without a
  // port in the address the scheme decides: https gives 443, anything else 80.
  transport::Target t{.tls = u->scheme() == "https", .host = std::string(u->host_name().empty() ? u->host() : u->host_name()),
                      .port = u->has_port() ? std::string(u->port()) : (u->scheme() == "https" ? "443" : "80")};
  auto proxy = transport::proxyFor(transport::ProxyEnv::fromEnvironment(), t);
  // Three outcomes are nested here: an error means the proxy setting could not be used, an empty
  // value means no proxy applies to this target, and a value is the proxy to name.
  if (!proxy) return " (the proxy setting is unusable: " + proxy.error().text() + ")";
  if (!*proxy) return " directly";
  return " through the proxy " + transport::joinHostPort((*proxy)->host, (*proxy)->port);
}

// Only the header's own name is lowered, so `name` must be passed in lower case. The first match
// wins, and a missing header gives an empty string.
std::string headerValue(const transport::Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (ascii::lower(k) == name) return v;
  return {};
}

// Whether something answers on localhost:port, as the tunnel dials it.
asio::awaitable<Finding> portFinding(Context ctx, int port, std::string label) {
  Finding f{.check = std::move(label)};
  // The cast keeps 16 bits, so 65536 would turn into 0. For --port, cmdDoctor has already refused
  // anything outside 1 to 65535.
  tunnel::LocalDialer dialer({.port = static_cast<std::uint16_t>(port)});
  auto sock = co_await dialer.dial(ctx.withTimeout(3s));
  if (sock) {
    f.detail = dialer.site().address() + " answers";
    co_return f;
  }
  f.status = Status::failed;
  f.detail = "nothing answers on " + dialer.site().address() + ": " + ascii::printable(sock.error().text());
  f.suggestion = "start the site, or give the port it listens on";
  co_return f;
}

}  // namespace

asio::awaitable<std::vector<Finding>> diagnose(Context ctx, DoctorInput in) {
  std::vector<Finding> out;
  auto id = client::LoadIdentity();
  out.push_back(identityFinding(id));

  const std::string server = client::serverForSignIn(platform::environment("PELLOWBANK_SERVER"),
                                                     id ? *id : nullptr, in.defaultServer);
  // The path is one that needs a sign-in, but no status is judged here: a refusal still proves
  // that the server was reached, and it can carry the Date header for the clock check.
  transport::HttpRequest probe{.method = "GET", .url = server + "/api/v1/me"};
  auto answer = co_await transport::send(ctx, probe, 4096, {.whole = 10s});
  Finding reach{.check = "server"};
  if (answer) {
    reach.detail = server + " answers (HTTP " + std::to_string(answer->status) + ")" + route(server);
  } else {
    reach.status = Status::failed;
    reach.detail = server + " does not answer" + route(server) + ": " + ascii::printable(answer.error().text());
    reach.suggestion = "check the network connection; behind a proxy, set HTTPS_PROXY (and NO_PROXY for exceptions)";
  }
  out.push_back(reach);
  if (answer) {
    // The local time is read after the answer has arrived, so the time the answer took to travel
    // counts as part of the skew.
    out.push_back(clockFinding(headerValue(answer->headers, "date"), std::chrono::system_clock::now()));
  } else {
    out.push_back({.check = "clock", .status = Status::skipped, .detail = "the server did not answer"});
  }

  // Without a sign-in or a reachable server this check adds no finding at all, since the findings
  // above already tell the reason.
  if (id && answer) {
    Finding acc{.check = "account"};
    auto me = co_await client::Me(ctx, *id);
    if (me) {
      acc.detail = "the server accepts this device's signed requests";
    } else {
      std::string code = client::errorCode(me.error());
      acc.status = Status::failed;
      acc.detail = code + ": " + ascii::printable(me.error().text());
      // A new login registers a new key, which can cure these two codes. Other errors get no
      // suggestion, and the report then leaves out that line.
      acc.suggestion = code == "device_revoked" || code == "auth_failed" ? "sign in again: pellowbank-cli login" : "";
    }
    out.push_back(acc);
  }

  std::vector<int> checked;
  if (in.port) {
    out.push_back(co_await portFinding(ctx, *in.port, "port " + std::to_string(*in.port)));
    checked.push_back(*in.port);
  }
  Finding services{.check = "user services"};
  auto setup = service::defaultSetup(in.cliPath);
  // A failed setup is turned into the same Result type as a failed status call, so that one test
  // below handles both.
  auto states = setup ? service::status(*setup, std::nullopt) : Result<std::vector<service::TunnelState>>(setup.error());
  if (!states) {
    services.status = Status::failed;
    services.detail = ascii::printable(states.error().text());
#ifndef _WIN32
    if (states.error().find<service::NoUserManager>())
      services.suggestion = "the service commands need a login session; loginctl enable-linger keeps one from boot";
#endif
    out.push_back(services);
    co_return out;
  }
#ifndef _WIN32
  services.detail = "systemd's user manager runs; ";
#endif
  services.detail += std::to_string(states->size()) + " tunnel service(s) installed";
  out.push_back(services);
  for (const auto& s : *states) {
    // Each port is dialed once: with --port 3000 and two services on 3000, only the first check
    // runs. A service whose port is unknown is passed over.
    if (!s.port || std::find(checked.begin(), checked.end(), *s.port) != checked.end()) continue;
    checked.push_back(*s.port);
    out.push_back(co_await portFinding(ctx, *s.port, "port " + std::to_string(*s.port) + " (service " + s.name + ")"));
  }
  co_return out;
}

}  // namespace pellowbank::cli
