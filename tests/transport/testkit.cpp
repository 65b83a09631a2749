/*
 * Plays the remote side of a connection for transport tests: plain or TLS HTTP, a CONNECT tunnel,
 * a WebSocket endpoint, and certificates made by running the openssl command. Listener accepts
 * sockets and starts one detached coroutine per socket from the handler that httpServer,
 * connectProxy or wsServer built. Those handlers hold shared pointers to their logs and settings,
 * so a connection can go on after the accept loop has ended. Nothing advances unless the test
 * drives the io_context, through run or settle. Socket errors arrive as codes and end a coroutine
 * quietly, so a test learns of them from the recorded requests or from what its client received.
 */
#include "transport/testkit.hpp"

#include <openssl/sha.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/await.hpp"
#include "crypto/crypto.hpp"

namespace pellowbank::testkit {

namespace asio = boost::asio;

using boost::system::error_code;

namespace {
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The cd happens in the child shell, so the test process keeps its own working directory. Command
// output is discarded, which leaves the exception text as the only trace of a failure. Callers put
// names between single quotes, so dir and those names must not contain one.
void sh(const std::string& dir, const std::string& cmd) {
  std::string full = "cd '" + dir + "' && " + cmd + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

// Copies every part, because Beast hands out views into req that would dangle once the request is
// gone. Repeated headers stay separate entries.
SeenRequest toSeen(const http::request<http::string_body>& req) {
  SeenRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.body = req.body();
  for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return r;
}

// A template, so that a bare socket and a TLS stream share the same exchange. The request is
// recorded before the handler runs, so it is in seen even if the handler throws.
template <class S>
asio::awaitable<void> serveOne(S& stream, HttpHandler handler, std::shared_ptr<std::vector<SeenRequest>> seen) {
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  auto [ec, n] = co_await http::async_read(stream, buf, req, kTuple);
  if (ec) co_return;
  SeenRequest r = toSeen(req);
  seen->push_back(r);
  Response res = handler(r);
  // A length or chunked coding set by the handler is left as it is, which lets a test send an
  // unusual framing. Otherwise the length comes from the body, so "hi" gets Content-Length: 2.
  if (!res.has_content_length() && !res.chunked()) res.prepare_payload();
  co_await http::async_write(stream, res, kTuple);
}

asio::awaitable<void> httpConn(tcp::socket sock, HttpHandler handler, std::shared_ptr<std::vector<SeenRequest>> seen,
                               std::shared_ptr<ssl::context> tls) {
  if (!tls) {
    co_await serveOne(sock, handler, seen);
    error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }
  beast::ssl_stream<tcp::socket> s(std::move(sock), *tls);
  auto [ec] = co_await s.async_handshake(ssl::stream_base::server, kTuple);
  if (ec) co_return;
  co_await serveOne(s, handler, seen);
  // Sends the TLS close_notify, by which the client can tell a finished answer from a connection
  // cut short.
  co_await s.async_shutdown(kTuple);
}

// Copies one direction of a tunnel. Two pumps share both sockets, hence the shared pointers. When
// either side ends, closing both sockets makes the other pump's pending operation fail, so that
// one stops too; a half-closed tunnel is therefore not kept open.
asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::vector<char> buf(16384);
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kTuple);
    if (wec) break;
  }
  error_code ignored;
  from->close(ignored);
  to->close(ignored);
}

// Reads only the request header, answers it, and then turns the connection into a raw tunnel. The
// client has to wait for the 200 before sending tunnel data, since whatever was read into buf is
// not forwarded.
asio::awaitable<void> proxyConn(tcp::socket sock, std::shared_ptr<ProxyLog> log) {
  auto ex = sock.get_executor();
  beast::flat_buffer buf;
  http::request_parser<http::empty_body> parser;
  auto [ec, n] = co_await http::async_read_header(sock, buf, parser, kTuple);
  if (ec) co_return;
  const auto& req = parser.get();
  std::string target(req.target());
  // Logged before the method and route checks, so refused requests appear as well. Both vectors
  // grow together: index i in one belongs to index i in the other, with an empty string when no
  // Proxy-Authorization was sent.
  log->targets.push_back(target);
  log->authorization.push_back(std::string(req[http::field::proxy_authorization]));
  // Capturing by reference works because each reply is awaited on the spot, while this frame and
  // the text argument are still alive.
  auto reply = [&](const std::string& text) -> asio::awaitable<void> {
    co_await asio::async_write(sock, asio::buffer(text), kTuple);
  };
  if (req.method() != http::verb::connect) {
    co_await reply("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    co_return;
  }
  auto route = log->routes.find(target);
  if (route == log->routes.end()) {
    co_await reply("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    co_return;
  }
  auto up = std::make_shared<tcp::socket>(ex);
  auto [cec] = co_await up->async_connect({asio::ip::make_address("127.0.0.1"), route->second}, kTuple);
  if (cec) {
    co_await reply("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    co_return;
  }
  co_await reply("HTTP/1.1 200 Connection established\r\n\r\n");
  // Moved only after the last reply, which still writes through sock.
  auto down = std::make_shared<tcp::socket>(std::move(sock));
  asio::co_spawn(ex, pump(up, down), asio::detached);
  co_await pump(down, up);
}

// The TLS variant ignores rawAnswer, decorate and script: it records the upgrade request, echoes
// one message and closes.
asio::awaitable<void> wssEcho(tcp::socket sock, std::shared_ptr<WsServer> server) {
  websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(sock), *server->tls);
  auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kTuple);
  if (hec) co_return;
  http::request<http::string_body> req;
  beast::flat_buffer buf;
  // The upgrade request is read by hand so that it can be recorded; async_accept then takes the
  // parsed request instead of reading one from the stream.
  auto [ec, n] = co_await http::async_read(ws.next_layer(), buf, req, kTuple);
  if (ec) co_return;
  server->seen->push_back(toSeen(req));
  auto [aec] = co_await ws.async_accept(req, kTuple);
  if (aec) co_return;
  beast::flat_buffer msg;
  auto [rec, rn] = co_await ws.async_read(msg, kTuple);
  if (rec) co_return;
  // Keeps the message type, so binary comes back as binary and text as text.
  ws.text(ws.got_text());
  co_await ws.async_write(msg.data(), kTuple);
  co_await ws.async_close(websocket::close_code::normal, kTuple);
}

asio::awaitable<void> wsConn(tcp::socket sock, std::shared_ptr<WsServer> server) {
  if (server->tls) {
    co_await wssEcho(std::move(sock), server);
    co_return;
  }
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  auto [ec, n] = co_await http::async_read(sock, buf, req, kTuple);
  if (ec) co_return;
  SeenRequest seen = toSeen(req);
  server->seen->push_back(seen);
  // An unset rawAnswer and one that returns "" both fall through to the normal upgrade, so one
  // callback can refuse some targets and accept others.
  if (std::string raw = server->rawAnswer ? server->rawAnswer(seen) : std::string(); !raw.empty()) {
    co_await asio::async_write(sock, asio::buffer(raw), kTuple);
    error_code ignored;
    // Ends only the sending side. The client sees the end of the answer while this side can still
    // read.
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    // Wait for the client to hang up, so it reads the whole answer.
    char c;
    co_await sock.async_read_some(asio::buffer(&c, 1), kTuple);
    co_return;
  }
  WsStream ws(std::move(sock));
  // Has to be set before async_accept, which builds the answer that the decorator changes.
  if (server->decorate) ws.set_option(websocket::stream_base::decorator(server->decorate));
  auto [aec] = co_await ws.async_accept(req, kTuple);
  if (aec) co_return;
  // The script borrows ws from this frame, and its captures live in server->script, so that field
  // must not be reassigned while a script is running. Without a script the connection drops right
  // after the upgrade.
  if (server->script) co_await server->script(ws);
}

}  // namespace

// restart clears the stopped state left when io last ran out of work; without it run_one_for would
// return at once and run nothing. The full duration passes even if io is idle, and the short
// slices keep the overshoot small.
void settle(asio::io_context& io, std::chrono::steady_clock::duration d) {
  io.restart();
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) io.run_one_for(5ms);
}

// ---- TestCA ----

TestCA::TestCA(const std::string& name) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/pb-ca-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  // -nodes leaves the key unencrypted, so openssl does not ask for a passphrase. CA:TRUE and
  // keyCertSign are what let a verifier accept this certificate as an issuer.
  sh(dir_,
     "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 "
     "-subj '/CN=" + name + "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  caPem_ = readFile(dir_ + "/ca.pem");
}

TestCA::~TestCA() {
  // The error_code form keeps a failed removal from throwing out of the destructor. Issued leaves
  // remain usable, as their PEM text was already read into memory.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

TestCA::Leaf TestCA::issue(const std::string& cn, const std::vector<std::string>& sans) {
  // Numbers both the files and the certificate: the first leaf uses leaf1.* and serial 1001, the
  // second leaf2.* and 1002, so one authority does not repeat a serial.
  std::string n = std::to_string(++serial_);
  std::string ext = "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  if (!sans.empty()) {
    ext += "subjectAltName=";
    for (std::size_t i = 0; i < sans.size(); ++i) ext += (i ? "," : "") + sans[i];
    ext += "\n";
  }
  // The temporary stream is flushed and closed at the end of this statement, before openssl reads
  // the file.
  std::ofstream(dir_ + "/leaf" + n + ".ext") << ext;
  sh(dir_, "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf" + n + ".key -out leaf" + n +
               ".csr -subj '/CN=" + cn + "'");
  sh(dir_, "openssl x509 -req -in leaf" + n + ".csr -CA ca.pem -CAkey ca.key -set_serial " + std::to_string(1000 + serial_) +
               " -out leaf" + n + ".pem -days 2 -extfile leaf" + n + ".ext");
  return {readFile(dir_ + "/leaf" + n + ".pem"), readFile(dir_ + "/leaf" + n + ".key")};
}

// The PEM text is parsed into the context here, so leaf may be a temporary. Only the leaf is
// presented; the client needs the authority's certificate from elsewhere.
std::shared_ptr<ssl::context> TestCA::serverContext(const Leaf& leaf) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(leaf.certPem));
  ctx->use_private_key(asio::buffer(leaf.keyPem), ssl::context::pem);
  return ctx;
}

// ---- Listener ----

Listener::Listener(asio::io_context& io, Handler handler, const char* address)
    : acceptor_(std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address(address), 0))),
      accepted_(std::make_shared<int>(0)),
      address_(address) {
  // Binding to port 0 lets the system pick a free port, known only now. The socket already
  // listens, so clients may connect before the accept loop first runs.
  port_ = acceptor_->local_endpoint().port();
  // The handler returns a coroutine that owns what it needs; the loop may
  // end before the connections it started.
  asio::co_spawn(
      io,
      [](std::shared_ptr<tcp::acceptor> acc, Handler handler, std::shared_ptr<int> count) -> asio::awaitable<void> {
        for (;;) {
          auto [ec, sock] = co_await acc->async_accept(kTuple);
          // Closing the acceptor fails the pending accept, and this is how the loop ends.
          if (ec) co_return;
          ++*count;
          asio::co_spawn(acc->get_executor(), handler(std::move(sock)), asio::detached);
        }
      }(acceptor_, std::move(handler), accepted_),
      asio::detached);
}

// The loop notices the close the next time io runs; its own shared pointer keeps the acceptor
// valid until then. Connections already started are not cut off. The io_context must outlive the
// listener.
Listener::~Listener() {
  error_code ignored;
  acceptor_->close(ignored);
}

std::string Listener::url(const std::string& scheme, const std::string& path) const {
  // An IPv6 literal needs brackets to keep its colons apart from the port: "::1" becomes "[::1]".
  std::string host = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
  return scheme + "://" + host + ":" + std::to_string(port_) + path;
}

// The acceptor closes on return, which frees the port without reserving it, so use it promptly.
unsigned short closedPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// ---- HTTP ----

std::string SeenRequest::header(const std::string& name) const {
  // Names match without regard to case, and the first of several equal names wins.
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) return v;
  return {};
}

// Tells a header sent with an empty value from one that is absent, which header() cannot.
bool SeenRequest::has(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) return true;
  return false;
}

Listener::Handler httpServer(HttpHandler handler, std::shared_ptr<std::vector<SeenRequest>> seen,
                             std::shared_ptr<ssl::context> tls) {
  return [handler, seen, tls](tcp::socket s) { return httpConn(std::move(s), handler, seen, tls); };
}

Response answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  Response res{static_cast<http::status>(status), 11};
  // insert adds rather than replaces, so a name listed twice is sent twice. prepare_payload below
  // sets the length, and throws if a 1xx, 204 or 304 status is given a body.
  for (auto& [k, v] : headers) res.insert(k, v);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Listener::Handler connectProxy(std::shared_ptr<ProxyLog> log) {
  return [log](tcp::socket s) { return proxyConn(std::move(s), log); };
}

// ---- WebSocket ----

Listener::Handler wsServer(std::shared_ptr<WsServer> server) {
  return [server](tcp::socket s) { return wsConn(std::move(s), server); };
}

std::string acceptKey(const std::string& key) {
  // The key is used as the base64 text that was sent, without decoding, followed by the fixed GUID
  // of RFC 6455. The 20 digest bytes become 28 base64 characters.
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return crypto::base64(crypto::ByteView(digest, sizeof digest));
}

asio::awaitable<PeerEnd> readUntilClosed(WsStream& ws, std::chrono::steady_clock::duration limit) {
  PeerEnd end;
  // Shared with the timer's handler, because a cancelled wait still calls it later, possibly after
  // this coroutine has finished. In that case it returns before touching ws.
  auto timedOut = std::make_shared<bool>(false);
  asio::steady_timer timer(ws.get_executor(), limit);
  timer.async_wait([timedOut, &ws](error_code ec) {
    if (ec) return;
    *timedOut = true;
    error_code ignored;
    // Closes the TCP socket beneath the WebSocket layer, so the pending read fails without waiting
    // for a close handshake.
    beast::get_lowest_layer(ws).close(ignored);
  });
  for (;;) {
    beast::flat_buffer b;
    auto [ec, n] = co_await ws.async_read(b, kTuple);
    if (!ec) {
      end.messages.push_back(beast::buffers_to_string(b.data()));
      continue;
    }
    if (ec == websocket::error::closed) {
      // 1005 is the RFC 6455 code for a close frame that carried no status.
      end.code = ws.reason().code == websocket::close_code::none ? 1005 : ws.reason().code;
      end.reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
    } else {
      end.code = *timedOut ? -1 : 0;
    }
    break;
  }
  timer.cancel();
  co_return end;
}

// ---- ScopedEnv ----

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name);
    // Copied before the change, since setenv may invalidate the pointer from getenv. nullopt marks
    // a variable that was unset, as opposed to one set to "".
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  // Goes backwards so that a name listed twice gets its first value back: with A=x changed to 1
  // and then 2, the saved values are x and 1, restored as 1 and then x.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
}

}  // namespace pellowbank::testkit
