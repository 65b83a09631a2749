// Multiplexer benchmark, all on loopback:
//   - 1 GiB through one stream (our client role writing to our server role
//     over TCP) against the same bytes over a plain TCP connection, and the
//     ratio of the two, best of a few rounds each;
//   - the resident memory of a client session holding 10,000 accepted idle
//     streams (the peer is a bare socket, so only our session counts).
// Usage: yamux_bench [MiB per round, default 1024] [rounds, default 3]
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/await.hpp"
#include "bench_util.hpp"
#include "yamux/yamux.hpp"

using namespace pellowbank;
using namespace pellowbank::bench;
constexpr std::size_t kChunk = 256 * 1024;  // application writes and reads, both cases

namespace asio = boost::asio;

namespace {

double overYamux(std::size_t total) {
  Loops l;
  auto [c, s] = connectPair(l.a, l.b);
  yamux::Config cfg;
  cfg.enableKeepAlive = false;
  std::shared_ptr<yamux::Session> client, server;
  runOn(l.a, [&]() -> asio::awaitable<bool> {
    client = yamux::Client(l.a.get_executor(), yamux::tcpConn(std::move(c)), cfg);
    co_return true;
  }).get();
  runOn(l.b, [&]() -> asio::awaitable<bool> {
    server = yamux::Server(l.b.get_executor(), yamux::tcpConn(std::move(s)), cfg);
    co_return true;
  }).get();

  // The server opens the stream, as in the product; the client answers with
  // the bulk, as a local site's large response would travel.
  auto serverStream = runOn(l.b, [&]() -> asio::awaitable<std::shared_ptr<yamux::Stream>> {
    auto st = co_await server->open();
    co_return st ? *st : nullptr;
  }).get();
  auto start = Clock::now();
  auto sent = runOn(l.a, [&client, total]() -> asio::awaitable<bool> {
    auto st = co_await client->accept();
    if (!st) co_return false;
    std::vector<char> buf(kChunk, 'y');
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
  if (!ok || n != total) std::fprintf(stderr, "yamux: moved %zu of %zu bytes\n", n, total);
  runOn(l.a, [&]() -> asio::awaitable<bool> { client->close(); co_return true; }).get();
  runOn(l.b, [&]() -> asio::awaitable<bool> { server->close(); co_return true; }).get();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the sessions wind down
  return mbPerSec(total, secs);
}

void idleStreams(int count) {
  long before = rssKiB();
  Loops l;
  auto [c, s] = connectPair(l.a, l.b);
  std::shared_ptr<yamux::Session> client;
  std::vector<std::shared_ptr<yamux::Stream>> held;
  held.reserve(count);
  // A bare peer: SYNs for `count` streams; the ACKs it gets back are drained.
  auto peer = runOn(l.b, [&s, count]() -> asio::awaitable<bool> {
    std::string syns;
    for (int i = 0; i < count; ++i) {
      std::uint32_t id = 2 * (i + 1);
      char h[12] = {0, 1, 0, 1, char(id >> 24), char(id >> 16), char(id >> 8), char(id), 0, 0, 0, 0};
      syns.append(h, 12);
    }
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(syns), kTuple);
    co_return !ec;
  });
  auto drain = std::make_shared<std::vector<char>>(65536);
  asio::co_spawn(l.b, [&s, drain]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(*drain), kTuple);
      if (ec) co_return;
    }
  }, asio::detached);
  auto accepted = runOn(l.a, [&]() -> asio::awaitable<int> {
    yamux::Config cfg;
    cfg.enableKeepAlive = false;
    cfg.acceptBacklog = count;  // the bare peer does not wait for our ACKs
    client = yamux::Client(l.a.get_executor(), yamux::tcpConn(std::move(c)), cfg);
    for (int i = 0; i < count; ++i) {
      auto st = co_await client->accept();
      if (!st) co_return i;
      held.push_back(*st);
    }
    co_return count;
  });
  peer.get();
  int n = accepted.get();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long after = rssKiB();
  std::printf("idle streams: %d accepted; VmRSS %.1f MB (%.1f MB before the session, %.0f bytes per stream)\n", n,
              after / 1024.0, before / 1024.0, (after - before) * 1024.0 / n);
  runOn(l.a, [&]() -> asio::awaitable<bool> {
    client->close();
    held.clear();
    co_return true;
  }).get();
  runOn(l.b, [&s]() -> asio::awaitable<bool> {
    s.close();
    co_return true;
  }).get();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::size_t total = mib * 1024 * 1024;

  idleStreams(10000);
  compareRounds(
      rounds, mib, "yamux over TCP", [&] { return plainTcp(total, kChunk); }, [&] { return overYamux(total); });
  return 0;
}
