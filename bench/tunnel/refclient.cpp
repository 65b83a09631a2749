/*
 * Runs the reference client and its server as children, in a fixed order: newRefDevice makes the
 * key, startRefServer is given the public half in hex, and publishRefClient signs the same device
 * in and starts the tunnel with the seed file. The sign-in is one blocking HTTP POST on a
 * connection of its own. Each step returns nothing on failure, and the processes already started
 * stay in kids, which stops them at the end.
 */
#include "tunnel/refclient.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdio>
#include <fstream>

#include <boost/asio/read.hpp>

#include "child_process.hpp"
#include "crypto/crypto.hpp"
#include "protocol/api.hpp"

namespace pellowbank::bench::tunnel {

namespace {

constexpr const char* kEmail = "bench@example.test";  // the account pellowbank-cli signs in to

// POSTs `body` to `url` (http://HOST:PORT/PATH) and gives the answer's
// status and body; status 0 when there was none within a few seconds.
std::pair<int, std::string> post(const std::string& url, const std::string& path, const std::string& body) {
  Target t = parseTarget(url);
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(t.ep, ec);
  if (ec) return {0, {}};
  timeval limit{10, 0};  // blocking reads, bounded
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The answer is read up to the end of the connection, so the request must ask for a close; on a
  // kept connection the read would go on waiting after the answer.
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: " + t.host +
                    "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::write(s, asio::buffer(req), ec);
  if (ec) return {0, {}};
  std::string answer;
  // A complete answer also ends this read with an error (end of file), so ec is not looked at and
  // the checks below decide. At most 1 MiB is taken.
  asio::read(s, asio::dynamic_buffer(answer, 1 << 20), ec);  // to the server's close
  auto end = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return {0, {}};
  // The status starts at offset 9, after the eight characters of "HTTP/1.1" and a space.
  return {std::atoi(answer.c_str() + 9), answer.substr(end + 4)};
}

}  // namespace

std::optional<std::string> startRefServer(Children& kids, const std::string& refserver,
                                          const std::vector<std::string>& env, const std::string& label,
                                          const std::string& api, const std::string& pubHex, pid_t& pid,
                                          const std::string& listenHost) {
  std::vector<std::string> args{refserver, "-mode",  "front", "-name",   "bench", "-control",
                                api,       "-limit", "20m",   "-listen", listenHost};
  if (!pubHex.empty()) args.insert(args.end(), {"-pub", pubHex});
  // pid is written before the checks, so the caller's variable changes even when nothing is
  // returned; it is negative when the spawn failed.
  pid = kids.add(spawn(args, env, kids.path(label + ".out"), kids.path(label + ".err")));
  auto port = waitLine(kids.path(label + ".out"), "", std::chrono::seconds(20));
  if (pid < 0 || !port) {
    std::fprintf(stderr, "the reference server did not start (%s); see %s\n", refserver.c_str(),
                 kids.path(label + ".err").c_str());
    return std::nullopt;
  }
  return "http://" + listenHost + ":" + *port;
}

std::optional<RefDevice> newRefDevice(Children& kids) {
  auto key = crypto::generateKey();
  if (!key) return std::nullopt;
  RefDevice d{key->publicKey, crypto::hex(key->publicKey), kids.path("refclient.key")};
  std::ofstream out(d.seedFile, std::ios::trunc);
  out << crypto::hex(key->privateKey.view().first(crypto::kSeedSize)) << "\n";
  // The flush shows a file that did not open as well as a failed write, before a client is told to
  // read it.
  if (!out.flush()) return std::nullopt;
  return d;
}

std::optional<Published> publishRefClient(Children& kids, const std::string& refclient, const RefDevice& device,
                                          const std::string& server, const std::string& sitePort,
                                          std::vector<std::string> wrap) {
  // The sign-in pellowbank-cli's login makes: a development token and the
  // device's public key; the answer names the device.
  protocol::LoginRequest login{std::string("dev:") + kEmail, "refclient", device.publicKey};
  auto [status, body] = post(server, "/api/v1/login", json::marshal(login));
  protocol::LoginResponse signedIn;
  // unmarshal gives a true value on an error. An empty DeviceID also counts as a failure, as the
  // client is started with it.
  if (status != 200 || json::unmarshal(body, signedIn) || signedIn.DeviceID.empty()) {
    std::fprintf(stderr, "the reference client's sign-in through %s failed: %d %s\n", server.c_str(), status,
                 body.c_str());
    return std::nullopt;
  }
  Published p;
  p.log = kids.path("refclient.log");
  // The name must match the one startRefServer passes to the server, and the seed must belong to
  // the public key just signed in.
  wrap.insert(wrap.end(), {refclient, "-server", server, "-device", signedIn.DeviceID, "-key", device.seedFile,
                           "-name", "bench", "-port", sitePort, "-limit", "20m"});
  p.client = kids.add(spawn(wrap, environWith({}), "/dev/null", p.log));
  auto url = waitLine(p.log, "tunnel ready: ", std::chrono::seconds(30));
  if (p.client < 0 || !url) {
    std::fprintf(stderr, "the reference client's tunnel did not come up (%s); see %s\n", refclient.c_str(),
                 p.log.c_str());
    return std::nullopt;
  }
  p.target = parseTarget(*url);
  return p;
}

}  // namespace pellowbank::bench::tunnel
