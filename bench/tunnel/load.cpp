#include "tunnel/load.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "tunnel/http_peer.hpp"

namespace pellowbank::bench::tunnel {

namespace {

// `close`: the request asks the site to close the connection after its
// answer, as a client that opens one connection per request says.
std::string getRequest(const Target& t, std::string_view path, bool close = false) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + t.host + "\r\nUser-Agent: tunnel_bench\r\n" +
         (close ? "Connection: close\r\n\r\n" : "\r\n");
}

// A visitor: one keep-alive connection, reopened when an answer closes it.
class Visitor {
 public:
  // `fresh`: a new connection for every request, as the tunnel opens one to
  // the local site for every public request.
  explicit Visitor(const Target& t, bool fresh = false) : t_(t), fresh_(fresh) {}

  asio::awaitable<bool> connect() {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    boost::system::error_code ec;
    if (fresh_) {
      // A connection for one request: on loopback the handshake is done
      // within connect(), so a blocking one spares the reactor's round (the
      // wait for writability, then poll and SO_ERROR) that costs the
      // generator more than the site; the site's backlog (SOMAXCONN) is far
      // above any concurrency here, so it never waits. One request written
      // whole leaves nothing for Nagle's delay to hold.
      s.open(tcp::v4(), ec);
      if (!ec) s.connect(t_.ep, ec);
    } else {
      std::tie(ec) = co_await s.async_connect(t_.ep, kTuple);
      if (!ec) s.set_option(tcp::no_delay(true), ec);
    }
    if (ec) co_return false;
    peer_ = std::make_unique<HttpPeer>(std::move(s));
    co_return true;
  }

  // Sends `request` (and `bodyBytes` of filler) and reads the whole answer;
  // its status (0 on failure) and the body's length.
  asio::awaitable<std::pair<int, std::size_t>> exchange(std::string_view request, std::size_t bodyBytes = 0) {
    if (!peer_) {
      bool ok = co_await connect();
      if (!ok) co_return std::pair<int, std::size_t>{0, 0};
    }
    bool sent = co_await peer_->send(request);
    if (sent && bodyBytes) sent = co_await peer_->sendFiller(bodyBytes);
    std::optional<std::string> head;
    if (sent) head = co_await peer_->readHeader();
    if (!head) {
      peer_.reset();
      co_return std::pair<int, std::size_t>{0, 0};
    }
    int status = std::atoi(head->c_str() + std::min<std::size_t>(9, head->size()));
    auto cl = headerValue(*head, "content-length");
    bool close = lower(headerValue(*head, "connection").value_or("")) == "close";
    std::size_t want = cl ? std::strtoull(cl->c_str(), nullptr, 10) : SIZE_MAX;
    std::size_t got = co_await peer_->skipBody(want, keep_ ? &body_ : nullptr);
    // Asked to close, the site closes first: the connection's TIME_WAIT
    // stays on its side, as with ab and wrk, not on our ephemeral ports.
    if (close && cl && got == want) (void)co_await peer_->awaitClose();
    if ((cl && got != want) || close || !cl || fresh_) peer_.reset();
    if (cl && got != want) status = 0;
    co_return std::pair<int, std::size_t>{status, got};
  }

  // The same for a small answer whose body is wanted.
  asio::awaitable<std::pair<int, std::string>> exchangeBody(std::string_view request) {
    keep_ = true;
    body_.clear();
    auto [status, n] = co_await exchange(request);
    keep_ = false;
    co_return std::pair<int, std::string>{status, std::move(body_)};
  }

 private:
  Target t_;
  bool fresh_;
  std::unique_ptr<HttpPeer> peer_;
  bool keep_ = false;
  std::string body_;
};

}  // namespace

Target parseTarget(const std::string& url) {
  std::string rest = url.substr(url.find("://") + 3);
  rest = rest.substr(0, rest.find('/'));
  auto colon = rest.rfind(':');
  unsigned short port = colon == std::string::npos ? 80 : static_cast<unsigned short>(std::stoi(rest.substr(colon + 1)));
  boost::system::error_code ec;
  auto literal = asio::ip::make_address_v4(rest.substr(0, colon), ec);
  return Target{{ec ? asio::ip::make_address("127.0.0.1") : asio::ip::address(literal), port}, rest};
}

asio::awaitable<Point> smallGets(Target t, int concurrency, double seconds, bool fresh, long total) {
  auto ex = co_await asio::this_coro::executor;
  WaitGroup wg(ex);
  std::vector<std::vector<double>> lat(concurrency);
  long errors = 0;
  const std::string req = getRequest(t, "/small", fresh);
  auto start = Clock::now();
  auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < concurrency; ++i) {
    wg.add();
    asio::co_spawn(
        ex,
        [&, i]() -> asio::awaitable<void> {
          Visitor v(t, fresh);
          lat[i].reserve(1 << 16);
          long mine = total ? (total + concurrency - 1 - i) / concurrency : 5'000'000;
          for (long k = 0; k < mine && Clock::now() < until; ++k) {
            auto t0 = Clock::now();
            auto [status, n] = co_await v.exchange(req);
            if (status != 200) ++errors;
            else lat[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          }
          wg.done();
        },
        asio::detached);
  }
  co_await wg.wait();
  double secs = secondsSince(start);
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Point p;
  p.errors = errors;
  p.answered = static_cast<long>(all.size());
  p.rps = all.size() / secs;
  if (!all.empty()) {
    p.p50us = all[all.size() / 2];
    p.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  co_return p;
}

asio::awaitable<double> transfer(Target t, std::size_t bytes, bool upload) {
  Visitor v(t);
  std::string req = upload ? "POST /upload HTTP/1.1\r\nHost: " + t.host +
                                 "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(bytes) + "\r\n\r\n"
                           : getRequest(t, "/bytes/" + std::to_string(bytes));
  bool ok = co_await v.connect();
  if (!ok) co_return 0.0;
  auto start = Clock::now();
  auto [status, n] = co_await v.exchange(req, upload ? bytes : 0);
  double secs = secondsSince(start);
  if (status != 200 || (!upload && n != bytes)) {
    std::fprintf(stderr, "%s failed: status %d, %zu bytes\n", upload ? "upload" : "download", status, n);
    co_return 0.0;
  }
  co_return mbPerSec(bytes, secs);
}

asio::awaitable<long> sequential(Target t, int count) {
  Visitor v(t);
  const std::string req = getRequest(t, "/small");
  long errors = 0;
  for (int i = 0; i < count; ++i) {
    auto [status, n] = co_await v.exchange(req);
    if (status != 200) ++errors;
  }
  co_return errors;
}

asio::awaitable<bool> startSlow(Target t, int count, std::shared_ptr<WaitGroup> wg, std::shared_ptr<long> answered) {
  auto ex = co_await asio::this_coro::executor;
  const auto req = std::make_shared<std::string>(getRequest(t, "/slow"));
  auto sent = std::make_shared<int>(0);
  asio::steady_timer tick(ex);
  for (int i = 0; i < count; ++i) {
    for (int w = 0; w < 20000 && i - *sent >= 256; ++w) {
      tick.expires_after(std::chrono::milliseconds(1));
      (void)co_await tick.async_wait(kTuple);
    }
    wg->add();
    asio::co_spawn(
        ex,
        [t, req, sent, wg, answered]() -> asio::awaitable<void> {
          Visitor v(t);
          bool ok = co_await v.connect();
          ++*sent;
          if (ok) {
            auto [status, n] = co_await v.exchange(*req);
            if (status == 200) ++*answered;
          }
          wg->done();
        },
        asio::detached);
  }
  co_return true;
}

asio::awaitable<int> siteControl(Target site, std::string path) {
  Visitor v(site);
  std::string req = getRequest(site, path);
  bool ok = co_await v.connect();
  if (!ok) co_return -1;
  auto [status, n] = co_await v.exchangeBody(req);
  co_return status == 200 ? std::atoi(n.c_str()) : -1;
}

}  // namespace pellowbank::bench::tunnel
