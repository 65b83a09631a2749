// Loopback servers for the transport tests: a test certificate authority made
// with the openssl tool, TCP listeners, a small HTTP server, a CONNECT proxy
// and a scripted WebSocket server. Everything runs on the test's io_context.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace pellowbank::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Runs `a` on io until it completes or `limit` passes (then nullopt). Other
// work on io (servers) goes on meanwhile.
template <class T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> a, std::chrono::steady_clock::duration limit = 20s) {
  struct State {
    std::optional<T> out;
    bool done = false;
  };
  auto st = std::make_shared<State>();
  asio::co_spawn(
      io, [st, a = std::move(a)]() mutable -> asio::awaitable<void> { st->out.emplace(co_await std::move(a)); },
      [st](std::exception_ptr e) {
        st->done = true;
        if (e) std::rethrow_exception(e);
      });
  auto until = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!st->done && std::chrono::steady_clock::now() < until) io.run_one_for(50ms);
  return std::move(st->out);
}
// Runs io for a while (lets servers finish what they do).
void settle(asio::io_context& io, std::chrono::steady_clock::duration d = 50ms);

// Certificates signed by a throw-away authority.
class TestCA {
 public:
  // Creates the authority (in a temporary folder, removed at destruction).
  explicit TestCA(const std::string& name = "Pellowbank Test CA");
  ~TestCA();
  const std::string& certPem() const { return caPem_; }
  struct Leaf {
    std::string certPem, keyPem;
  };
  // A server certificate for `sans` ("DNS:localhost", "IP:127.0.0.1").
  Leaf issue(const std::string& cn, const std::vector<std::string>& sans);
  // A server-side TLS context presenting `leaf`.
  static std::shared_ptr<ssl::context> serverContext(const Leaf& leaf);

 private:
  std::string dir_, caPem_;
  int serial_ = 0;
};

// Accepts loopback connections and hands each one to `handler`. The handler
// returns a coroutine owning what it needs (not a capturing coroutine lambda:
// the loop may end before the connections it started).
class Listener {
 public:
  using Handler = std::function<asio::awaitable<void>(tcp::socket)>;
  Listener(asio::io_context& io, Handler handler, const char* address = "127.0.0.1");
  ~Listener();
  unsigned short port() const { return port_; }
  std::string url(const std::string& scheme, const std::string& path = "/") const;
  int accepted() const { return *accepted_; }

 private:
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::shared_ptr<int> accepted_;
  unsigned short port_ = 0;
  std::string address_;
};

// A port on which nothing listens.
unsigned short closedPort();

// ---- HTTP ----

struct SeenRequest {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string header(const std::string& name) const;        // "" when absent
  bool has(const std::string& name) const;
};

using Response = http::response<http::string_body>;
using HttpHandler = std::function<Response(const SeenRequest&)>;

// Serves one request per connection with `handler`, recording each request.
Listener::Handler httpServer(HttpHandler handler, std::shared_ptr<std::vector<SeenRequest>> seen,
                             std::shared_ptr<ssl::context> tls = nullptr);
Response answer(int status, std::string body = {},
                std::vector<std::pair<std::string, std::string>> headers = {});

// ---- CONNECT proxy ----

struct ProxyLog {
  std::vector<std::string> targets;       // "host:port" of each CONNECT
  std::vector<std::string> authorization;  // Proxy-Authorization of each
  std::map<std::string, unsigned short> routes;  // host:port -> loopback port
};
Listener::Handler connectProxy(std::shared_ptr<ProxyLog> log);

// ---- WebSocket ----

using WsStream = websocket::stream<tcp::socket>;
struct WsServer {
  // When set and giving bytes, the upgrade request is answered with them and
  // the connection closed; giving "" accepts the upgrade.
  std::function<std::string(const SeenRequest&)> rawAnswer;
  // With a TLS context, the server speaks wss and echoes one message.
  std::shared_ptr<ssl::context> tls;
  // Changes the accepted answer (adds headers, for instance).
  std::function<void(websocket::response_type&)> decorate;
  // Runs once the upgrade is accepted.
  std::function<asio::awaitable<void>(WsStream&)> script;
  std::shared_ptr<std::vector<SeenRequest>> seen = std::make_shared<std::vector<SeenRequest>>();
};
Listener::Handler wsServer(std::shared_ptr<WsServer> server);

// The Sec-WebSocket-Accept value for a key.
std::string acceptKey(const std::string& key);

// Reads messages until the peer's close frame or the connection's end;
// gives the close status (code 0 when the connection ended without one) and
// the messages read before it.
struct PeerEnd {
  int code = -1;  // -1: still open when the wait ended
  std::string reason;
  std::vector<std::string> messages;
};
asio::awaitable<PeerEnd> readUntilClosed(WsStream& ws, std::chrono::steady_clock::duration limit = 10s);

// Sets or unsets environment variables for one test; restores at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars);
  ~ScopedEnv();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace pellowbank::testkit
