// The load generator: visitors asking a target (the local site, or a
// tunnel's public address) for small answers, transfers and held requests.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "base/await.hpp"
#include "bench_util.hpp"

namespace pellowbank::bench::tunnel {

struct Target {
  tcp::endpoint ep;
  std::string host;  // the Host header
};

// http://HOST[:PORT] ; the connection goes to HOST when it is an IPv4
// address, else to 127.0.0.1 (a public name such as bench.localhost).
Target parseTarget(const std::string& url);

// Counts coroutines still running; wait() returns when none is.
class WaitGroup {
 public:
  explicit WaitGroup(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  void add() { ++n_; }
  void done() {
    if (--n_ == 0) timer_.cancel();
  }
  asio::awaitable<void> wait() {
    while (n_ > 0) (void)co_await timer_.async_wait(kTuple);
  }

 private:
  int n_ = 0;
  asio::steady_timer timer_;
};

// CPU spent per answered request, in microseconds, by each process that
// served it (negative: not on this path), and by the load generator itself
// (this process), which must not be what limits a figure.
struct CpuPerRequest {
  double client = -1, server = -1, site = -1, load = -1;
};

struct Point {
  double rps = 0, p50us = 0, p99us = 0;
  long answered = 0, errors = 0;
  CpuPerRequest cpu;
};

// `concurrency` visitors asking for /small for `seconds`, or until `total`
// requests were asked (when not 0). `fresh`: a new connection for every
// request.
asio::awaitable<Point> smallGets(Target t, int concurrency, double seconds, bool fresh = false, long total = 0);

// One download (GET /bytes/N) or upload (POST /upload with N bytes). MB/s,
// or 0 when it failed.
asio::awaitable<double> transfer(Target t, std::size_t bytes, bool upload);

// `count` sequential small GETs on one connection; gives the failures.
asio::awaitable<long> sequential(Target t, int count);

// Opens `count` visitors asking for /slow (a few hundred connecting at a
// time); each runs to its answer. `answered` counts the good answers.
asio::awaitable<bool> startSlow(Target t, int count, std::shared_ptr<WaitGroup> wg, std::shared_ptr<long> answered);

// Asks the site for /held or /release; the count of held requests, or -1.
asio::awaitable<int> siteControl(Target site, std::string path);

}  // namespace pellowbank::bench::tunnel
