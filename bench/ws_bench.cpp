// WebSocket-adapter benchmark, all on loopback: 1 GiB through one stream of
// our client session (yamux over our WebSocket, as a tunnel runs) against the
// same bytes over a plain TCP connection, and the ratio of the two, best of a
// few rounds each. The server side is yamux in the server role over a plain
// WebSocket server stream.
// Usage: ws_bench [MiB per round, default 1024] [rounds, default 3]
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/websocket/stream.hpp>

#include "base/await.hpp"
#include "bench_util.hpp"
#include "transport/session.hpp"
#include "transport/websocket.hpp"
#include "yamux/yamux.hpp"

namespace websocket = boost::beast::websocket;
using namespace pellowbank;
using namespace pellowbank::bench;
constexpr std::size_t kChunk = 256 * 1024;  // application writes and reads, both cases

namespace asio = boost::asio;

namespace {

// The server end: a WebSocket server stream as the multiplexer's bytes.
class ServerWs final : public yamux::Conn {
 public:
  explicit ServerWs(websocket::stream<tcp::socket> ws) : ws_(std::move(ws)) {
    ws_.binary(true);
    ws_.auto_fragment(false);
    ws_.read_message_max(0);
  }
  asio::awaitable<Result<std::size_t>> readSome(asio::mutable_buffer buf) override {
    for (;;) {
      auto [ec, n] = co_await ws_.async_read_some(buf, kTuple);
      if (ec) co_return Error::New("server read: " + ec.message());
      if (n > 0) co_return n;
    }
  }
  asio::awaitable<Error> write(asio::const_buffer buf) override {
    auto [ec, n] = co_await ws_.async_write(buf, kTuple);
    if (ec) co_return Error::New("server write: " + ec.message());
    co_return Error();
  }
  void close() override {
    boost::system::error_code ignored;
    ws_.next_layer().close(ignored);
  }

 private:
  websocket::stream<tcp::socket> ws_;
};

double overWebSocket(std::size_t total) {
  Loops l;
  tcp::acceptor acc(l.b, {asio::ip::make_address("127.0.0.1"), 0});
  std::string url = "ws://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/connect";

  auto server = runOn(l.b, [&acc, &l]() -> asio::awaitable<std::shared_ptr<yamux::Session>> {
    auto [ec, sock] = co_await acc.async_accept(kTuple);
    if (ec) co_return nullptr;
    websocket::stream<tcp::socket> ws(std::move(sock));
    auto [aec] = co_await ws.async_accept(kTuple);
    if (aec) co_return nullptr;
    yamux::Config cfg;
    cfg.enableKeepAlive = false;
    co_return yamux::Server(l.b.get_executor(), std::make_unique<ServerWs>(std::move(ws)), cfg);
  });
  Context life = Context::Background().child();
  auto client = runOn(l.a, [&url, life]() -> asio::awaitable<std::shared_ptr<yamux::Session>> {
    auto ws = co_await transport::Dial(Context::Background().withTimeout(std::chrono::seconds(10)), url);
    if (!ws) {
      std::fprintf(stderr, "dial: %s\n", ws.error().text().c_str());
      co_return nullptr;
    }
    auto s = transport::ClientSession(life, *ws, nullptr);
    co_return s ? *s : nullptr;
  }).get();
  auto srv = server.get();
  if (!client || !srv) return 0;

  // The server opens the stream, as in the product; the client answers with
  // the bulk, as a local site's large response would travel.
  auto serverStream = runOn(l.b, [&srv]() -> asio::awaitable<std::shared_ptr<yamux::Stream>> {
    auto st = co_await srv->open();
    co_return st ? *st : nullptr;
  }).get();
  auto start = Clock::now();
  auto sent = runOn(l.a, [&client, total]() -> asio::awaitable<bool> {
    auto st = co_await client->accept();
    if (!st) co_return false;
    std::vector<char> buf(kChunk, 'w');
    for (std::size_t off = 0; off < total; off += kChunk)
      if (co_await (*st)->write(asio::buffer(buf))) co_return false;
    (*st)->close();
    co_return true;
  });
  auto got = runOn(l.b, [serverStream]() -> asio::awaitable<std::size_t> {
    std::vector<char> buf(kChunk);
    std::size_t n = 0;
    for (;;) {
      auto r = co_await serverStream->readSome(asio::buffer(buf));
      if (!r) co_return n;
      n += *r;
    }
  });
  bool ok = sent.get();
  std::size_t n = got.get();
  double secs = secondsSince(start);
  if (!ok || n != total) std::fprintf(stderr, "WebSocket: moved %zu of %zu bytes\n", n, total);
  runOn(l.a, [&client]() -> asio::awaitable<bool> { client->close(); co_return true; }).get();
  runOn(l.b, [&srv]() -> asio::awaitable<bool> { srv->close(); co_return true; }).get();
  life.cancel();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the sessions wind down
  return mbPerSec(total, secs);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::size_t total = mib * 1024 * 1024;
  compareRounds(
      rounds, mib, "yamux over our WebSocket", [&] { return plainTcp(total, kChunk); },
      [&] { return overWebSocket(total); });
  return 0;
}
