/*
 * Makes timed HTTP visits to one target as coroutines and turns each into a figure. Every
 * connection is opened with a timer that closes its socket at the limit, so a stalled connect,
 * read or write ends in an error instead of hanging. A flag shared with that timer lets the long
 * transfer tell a cut from a failure; the other visits give -1 for both.
 */
#include "net/visits.hpp"

#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "tunnel/http_peer.hpp"

namespace pellowbank::bench::net {

namespace {

using tunnel::HttpPeer;

std::string get(const Target& t, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + t.host + "\r\nUser-Agent: net_bench\r\n\r\n";
}

// A connection whose socket is closed when `limit` passes, so that no
// visit waits longer on a link that lost everything.
struct Bounded {
  std::shared_ptr<HttpPeer> peer;
  std::shared_ptr<asio::steady_timer> timer;
  // Shared with the timer's handler, so both still see one flag after this object is moved out of
  // open().
  std::shared_ptr<bool> fired = std::make_shared<bool>(false);

  static asio::awaitable<std::optional<Bounded>> open(Target t, std::chrono::seconds limit) {
    auto ex = co_await asio::this_coro::executor;
    Bounded b;
    b.peer = std::make_shared<HttpPeer>(tcp::socket(ex));
    b.timer = std::make_shared<asio::steady_timer>(ex, limit);
    // The handler holds the peer weakly, so a pending timer does not keep a finished connection
    // alive. It is armed before the connect, which therefore counts against the limit too.
    b.timer->async_wait([peer = std::weak_ptr<HttpPeer>(b.peer), fired = b.fired](boost::system::error_code ec) {
      auto p = peer.lock();
      if (ec || !p) return;
      *fired = true;
      p->socket().close(ec);
    });
    auto [ec] = co_await b.peer->socket().async_connect(t.ep, kTuple);
    if (ec) co_return std::nullopt;
    b.peer->socket().set_option(tcp::no_delay(true), ec);
    co_return b;
  }
  ~Bounded() {
    // A moved-from object has no timer. Cancelling gives the handler an error, so it leaves the
    // flag alone.
    if (timer) timer->cancel();
  }
  Bounded() = default;
  Bounded(Bounded&&) = default;
  Bounded& operator=(Bounded&&) = default;
};

// Sends a GET and reads its answer whole; false on any failure.
asio::awaitable<bool> fetch(HttpPeer& p, const Target& t, std::size_t bytes) {
  bool sent = co_await p.send(get(t, "/bytes/" + std::to_string(bytes)));
  if (!sent) co_return false;
  auto head = co_await p.readHeader();
  // The status code follows the nine characters of "HTTP/1.1 ".
  if (!head || std::atoi(head->c_str() + 9) != 200) co_return false;
  std::size_t got = co_await p.skipBody(bytes);
  co_return got == bytes;
}

}  // namespace

asio::awaitable<double> firstByte(Target t) {
  auto start = Clock::now();
  auto b = co_await Bounded::open(t, std::chrono::seconds(20));
  if (!b) co_return -1.0;
  bool sent = co_await b->peer->send(get(t, "/small"));
  std::optional<std::string> head;
  if (sent) head = co_await b->peer->readHeader();
  if (!head) co_return -1.0;
  co_return secondsSince(start) * 1000;
}

asio::awaitable<double> pageLoad(Target t, std::size_t document, const std::vector<std::size_t>& assets,
                                 int parallel) {
  auto ex = co_await asio::this_coro::executor;
  const auto limit = std::chrono::seconds(60);
  auto start = Clock::now();
  {
    // The block closes the document's connection before the assets open theirs.
    auto b = co_await Bounded::open(t, limit);
    bool ok = false;
    if (b) ok = co_await fetch(*b->peer, t, document);
    if (!ok) co_return -1.0;
  }
  // The workers below share these by reference without a lock, so the executor must not run them
  // in parallel. Taking an index and advancing it has no suspension between, so no asset is
  // fetched twice.
  std::size_t next = 0;
  bool failed = false;
  tunnel::WaitGroup wg(ex);
  for (int i = 0; i < parallel; ++i) {
    wg.add();
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto b = co_await Bounded::open(t, limit);
          if (!b) failed = true;
          // One failure stops every worker from taking another asset. A worker that could not
          // connect skips the loop but still reaches done(), without which the wait would never
          // end.
          while (b && !failed && next < assets.size()) {
            std::size_t bytes = assets[next++];
            bool ok = co_await fetch(*b->peer, t, bytes);
            if (!ok) failed = true;
          }
          wg.done();
        },
        asio::detached);
  }
  co_await wg.wait();
  co_return failed ? -1.0 : secondsSince(start);
}

asio::awaitable<Rate> transfer(Target t, std::size_t bytes, bool upload, std::chrono::seconds limit) {
  auto b = co_await Bounded::open(t, limit);
  if (!b) co_return Rate{0, false, true};
  auto& p = *b->peer;
  // The rate leaves out the connect, though the limit includes it; a limit reached while
  // connecting counts as failed, not cut.
  auto start = Clock::now();
  Rate r;
  if (upload) {
    bool sent = co_await p.send("POST /upload HTTP/1.1\r\nHost: " + t.host +
                                "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                std::to_string(bytes) + "\r\n\r\n");
    if (sent) sent = co_await p.sendFiller(bytes);
    std::optional<std::string> head;
    if (sent) head = co_await p.readHeader();
    // Checked before the answer, since a socket closed by the timer also leaves no head.
    if (*b->fired) co_return Rate{0, true, false};
    if (!head || std::atoi(head->c_str() + 9) != 200) co_return Rate{0, false, true};
    co_return Rate{mbPerSec(bytes, secondsSince(start)), false, false};
  }
  bool sent = co_await p.send(get(t, "/bytes/" + std::to_string(bytes)));
  std::optional<std::string> head;
  if (sent) head = co_await p.readHeader();
  if (!head || std::atoi(head->c_str() + 9) != 200) co_return Rate{0, *b->fired, !*b->fired};
  std::size_t got = co_await p.skipBody(bytes);
  double secs = secondsSince(start);
  if (got == bytes) co_return Rate{mbPerSec(bytes, secs), false, false};
  // If 3,000,000 of 5,242,880 bytes arrived before the timer fired, the rate is that of the
  // 3,000,000, marked as cut.
  co_return *b->fired ? Rate{mbPerSec(got, secs), true, false} : Rate{0, false, true};
}

}  // namespace pellowbank::bench::net
