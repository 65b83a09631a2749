// A TCP relay on loopback that breaks what it carries on request: resets
// every connection, closes one in the middle of a WebSocket frame, turns one
// into a black hole (nothing passes, the socket stays open until the client
// gives up), delays every piece, or cuts writes into small pieces. It runs on
// a thread of its own; every method may be called from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <random>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "base/await.hpp"
#include "bench_util.hpp"

namespace pellowbank::bench {

namespace asio = boost::asio;

// Follows one direction of an upgraded connection: the HTTP head, then
// WebSocket frames, so that a cut can be placed inside a frame.
class FrameTracker {
 public:
  // Consumes a piece; `starts` gets the offsets in it where a frame begins.
  void feed(const unsigned char* p, std::size_t n, std::vector<std::size_t>* starts) {
    std::size_t i = 0;
    while (!inFrames_ && i < n) {
      // The head ends with an empty line; four bytes of memory suffice.
      tail_ = (tail_ << 8) | p[i++];
      if ((tail_ & 0xffffffffu) == 0x0d0a0d0au) inFrames_ = true;
    }
    while (i < n) {
      if (payloadLeft_ > 0) {
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, n - i));
        i += take;
        payloadLeft_ -= take;
        continue;
      }
      if (have_ == 0 && starts) starts->push_back(i);
      hdr_[have_++] = p[i++];
      if (have_ == 2) {
        unsigned len7 = hdr_[1] & 0x7f;
        need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((hdr_[1] & 0x80) ? 4 : 0);
      }
      if (have_ >= 2 && have_ == need_) {
        std::uint64_t len = hdr_[1] & 0x7f;
        if (len == 126) len = (std::uint64_t(hdr_[2]) << 8) | hdr_[3];
        if (len == 127) {
          len = 0;
          for (int k = 2; k < 10; ++k) len = (len << 8) | hdr_[k];
        }
        payloadLeft_ = len;
        have_ = 0;
        need_ = 2;
      }
    }
  }
  // Between two frames (or still in the head).
  bool atBoundary() const { return inFrames_ && have_ == 0 && payloadLeft_ == 0; }

 private:
  bool inFrames_ = false;
  std::uint32_t tail_ = 0;
  unsigned char hdr_[14] = {};
  std::size_t have_ = 0, need_ = 2;
  std::uint64_t payloadLeft_ = 0;
};

class FaultRelay {
 public:
  FaultRelay(std::uint16_t upstreamPort, std::uint64_t seed)
      : acc_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}), upstream_(upstreamPort), rng_(seed) {
    asio::co_spawn(ioc_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~FaultRelay() {
    asio::post(ioc_, [this] {
      boost::system::error_code ec;
      acc_.close(ec);
      for (auto& w : pairs_)
        if (auto p = w.lock()) p->close(false);
    });
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acc_.local_endpoint().port(); }

  // Each gives the count of connections it broke.
  int resetAll() {
    return onRelay([this] { return forEach([](Pair& p) { p.close(true); }); });
  }
  // The cut happens at the next piece either way (a plain close after 5 s
  // of silence, counted in plainCuts).
  int closeMidFrame() {
    return onRelay([this] {
      return forEach([this](Pair& p) {
        p.cutPending = true;
        armCutFallback(p.shared_from_this());
      });
    });
  }
  // Until the client closes its side (bounded: 90 s).
  int blackHole() {
    return onRelay([this] {
      return forEach([this](Pair& p) {
        p.blackHole = true;
        armBlackHoleLimit(p.shared_from_this());
      });
    });
  }
  void delayFor(std::chrono::milliseconds perPiece, Clock::duration span) {
    delayMs_ = perPiece.count();
    delayUntil_ = (Clock::now() + span).time_since_epoch().count();
  }
  void chopFor(int maxPiece, Clock::duration span) {
    chopMax_ = maxPiece;
    chopUntil_ = (Clock::now() + span).time_since_epoch().count();
  }
  long midFrameCuts() const { return midFrameCuts_; }
  long plainCuts() const { return plainCuts_; }

 private:
  struct Pair : std::enable_shared_from_this<Pair> {
    explicit Pair(tcp::socket c) : client(std::move(c)), server(client.get_executor()) {}
    tcp::socket client, server;
    FrameTracker track[2];  // 0: client to server, 1: server to client
    bool cutPending = false, blackHole = false, closed = false;
    void close(bool reset) {
      if (closed) return;
      closed = true;
      boost::system::error_code ec;
      for (auto* s : {&client, &server}) {
        if (reset) s->set_option(asio::socket_base::linger(true, 0), ec);
        s->close(ec);
      }
    }
  };

  template <class F>
  int onRelay(F f) {
    std::promise<int> p;
    auto fut = p.get_future();
    asio::post(ioc_, [&] { p.set_value(f()); });
    return fut.get();
  }

  template <class F>
  int forEach(F f) {
    int n = 0;
    std::erase_if(pairs_, [](const std::weak_ptr<Pair>& w) { return w.expired(); });
    for (auto& w : pairs_)
      if (auto p = w.lock(); p && !p->closed) {
        f(*p);
        ++n;
      }
    return n;
  }

  void armCutFallback(std::shared_ptr<Pair> p) {
    auto t = std::make_shared<asio::steady_timer>(ioc_, std::chrono::seconds(5));
    t->async_wait([this, p, t](boost::system::error_code) {
      if (p->cutPending && !p->closed) {
        ++plainCuts_;
        p->close(false);
      }
    });
  }

  void armBlackHoleLimit(std::shared_ptr<Pair> p) {
    auto t = std::make_shared<asio::steady_timer>(ioc_, std::chrono::seconds(90));
    t->async_wait([p, t](boost::system::error_code) { p->close(false); });
  }

  asio::awaitable<void> acceptLoop() {
    for (long i = 0; i < 100'000'000; ++i) {
      auto [ec, s] = co_await acc_.async_accept(kTuple);
      if (ec) co_return;
      auto p = std::make_shared<Pair>(std::move(s));
      pairs_.push_back(p);
      asio::co_spawn(ioc_, start(p), asio::detached);
    }
  }

  asio::awaitable<void> start(std::shared_ptr<Pair> p) {
    auto [ec] = co_await p->server.async_connect({asio::ip::make_address("127.0.0.1"), upstream_.load()}, kTuple);
    if (ec || p->closed) {
      p->close(false);
      co_return;
    }
    for (auto* s : {&p->client, &p->server}) s->set_option(tcp::no_delay(true), ec);
    asio::co_spawn(ioc_, pump(p, 0), asio::detached);
    asio::co_spawn(ioc_, pump(p, 1), asio::detached);
  }

  // Where to cut a piece of n bytes so that the peer is left inside a frame.
  std::size_t cutPoint(Pair& p, int dir, const unsigned char* buf, std::size_t n) {
    std::vector<std::size_t> starts;
    p.track[dir].feed(buf, n, &starts);
    bool endsAtBoundary = p.track[dir].atBoundary();
    auto boundary = [&](std::size_t k) {
      return (k == n && endsAtBoundary) || std::find(starts.begin(), starts.end(), k) != starts.end();
    };
    // Frames are at least two bytes long, so one of two neighbours is inside one.
    std::size_t k = 1 + rng_() % n;
    if (boundary(k)) k = k > 1 ? k - 1 : (n > 1 ? 2 : 0);
    return k;
  }

  asio::awaitable<void> pump(std::shared_ptr<Pair> p, int dir) {
    tcp::socket& from = dir == 0 ? p->client : p->server;
    tcp::socket& to = dir == 0 ? p->server : p->client;
    auto buf = std::make_unique<unsigned char[]>(64 * 1024);
    asio::steady_timer wait(ioc_);
    for (long i = 0; i < 1'000'000'000; ++i) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.get(), 64 * 1024), kTuple);
      if (p->closed) co_return;
      if (ec) {
        // A black hole keeps the client's side open even when the server
        // gives up: only the client's own keep-alive may notice.
        if (!(p->blackHole && dir == 1)) p->close(false);
        co_return;
      }
      if (p->blackHole) continue;
      if (p->cutPending) {
        std::size_t k = cutPoint(*p, dir, buf.get(), n);
        if (k > 0) (void)co_await asio::async_write(to, asio::buffer(buf.get(), k), kTuple);
        ++midFrameCuts_;
        p->close(false);
        co_return;
      }
      p->track[dir].feed(buf.get(), n, nullptr);
      if (Clock::now().time_since_epoch().count() < delayUntil_.load()) {
        wait.expires_after(std::chrono::milliseconds(delayMs_.load()));
        (void)co_await wait.async_wait(kTuple);
        if (p->closed) co_return;
      }
      bool chop = Clock::now().time_since_epoch().count() < chopUntil_.load();
      std::size_t off = 0;
      while (off < n) {
        std::size_t k = chop ? std::min<std::size_t>(n - off, 1 + rng_() % chopMax_.load()) : n - off;
        auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.get() + off, k), kTuple);
        if (wec) {
          p->close(false);
          co_return;
        }
        off += k;
      }
    }
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  tcp::acceptor acc_;
  std::atomic<std::uint16_t> upstream_;
  std::mt19937_64 rng_;
  std::list<std::weak_ptr<Pair>> pairs_;
  std::atomic<long> delayMs_{0}, chopMax_{1};
  std::atomic<Clock::rep> delayUntil_{0}, chopUntil_{0};
  std::atomic<long> midFrameCuts_{0}, plainCuts_{0};
  std::thread thread_;
};

}  // namespace pellowbank::bench
