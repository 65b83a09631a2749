// What the benchmarks share: network threads, running a coroutine from the
// main thread and waiting for its value, resident memory, the plain TCP copy
// that is every throughput figure's baseline, and best-of-rounds comparison.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/await.hpp"

namespace pellowbank::bench {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double mbPerSec(std::size_t bytes, double secs) { return secs > 0 ? static_cast<double>(bytes) / secs / 1e6 : 0; }

// VmRSS of a process (this one when pid is 0), or -1.
inline long rssKiB(pid_t pid = 0) {
  std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// User plus system CPU time a process has spent so far (its ended threads
// included), in seconds, or -1.
inline double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto paren = stat.rfind(')');  // the command name may hold spaces
  if (paren == std::string::npos) return -1;
  std::istringstream fields(stat.substr(paren + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // fields 3..13
  unsigned long long user = 0, sys = 0;
  if (!(fields >> user >> sys)) return -1;
  return static_cast<double>(user + sys) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// How many descriptors a process holds, or -1.
inline int countFds(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// Two network threads, as a real client and server would have.
struct Loops {
  asio::io_context a, b;
  asio::executor_work_guard<asio::io_context::executor_type> wa = asio::make_work_guard(a),
                                                              wb = asio::make_work_guard(b);
  std::thread ta{[this] { a.run(); }}, tb{[this] { b.run(); }};
  ~Loops() {
    wa.reset();
    wb.reset();
    a.stop();
    b.stop();
    ta.join();
    tb.join();
  }
};

// Runs f() (an awaitable<T>) on ioc; the future gives its value.
template <class F>
auto runOn(asio::io_context& ioc, F f) {
  using R = typename decltype(f())::value_type;
  auto p = std::make_shared<std::promise<R>>();
  auto fut = p->get_future();
  asio::co_spawn(ioc, [f = std::move(f), p]() mutable -> asio::awaitable<void> { p->set_value(co_await f()); },
                 asio::detached);
  return fut;
}

// A connected loopback pair: the first end on ca, the second on cb.
inline std::pair<tcp::socket, tcp::socket> connectPair(asio::io_context& ca, asio::io_context& cb) {
  tcp::acceptor acc(cb, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket c(ca);
  c.connect(acc.local_endpoint());
  tcp::socket s = acc.accept(cb);
  return {std::move(c), std::move(s)};
}

// The baseline: `total` bytes over a plain loopback TCP connection in
// `chunk`-sized writes and reads, one thread each side. MB/s.
inline double plainTcp(std::size_t total, std::size_t chunk) {
  Loops l;
  auto [c, s] = connectPair(l.a, l.b);
  auto start = Clock::now();
  auto sent = runOn(l.a, [&c, total, chunk]() -> asio::awaitable<bool> {
    std::vector<char> buf(chunk, 'p');
    for (std::size_t off = 0; off < total; off += chunk) {
      auto [ec, n] = co_await asio::async_write(c, asio::buffer(buf), kTuple);
      if (ec) co_return false;
    }
    c.shutdown(tcp::socket::shutdown_send);
    co_return true;
  });
  auto got = runOn(l.b, [&s, chunk]() -> asio::awaitable<std::size_t> {
    std::vector<char> buf(chunk);
    std::size_t n = 0;
    for (;;) {
      auto [ec, k] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      n += k;
      if (ec) co_return n;
    }
  });
  bool ok = sent.get();
  std::size_t n = got.get();
  double secs = secondsSince(start);
  if (!ok || n != total) std::fprintf(stderr, "plain TCP: moved %zu of %zu bytes\n", n, total);
  runOn(l.a, [&c]() -> asio::awaitable<bool> { c.close(); co_return true; }).get();
  runOn(l.b, [&s]() -> asio::awaitable<bool> { s.close(); co_return true; }).get();
  return mbPerSec(total, secs);
}

// Alternates baseline and subject (each a function giving MB/s) for a few
// rounds and prints each round, then the best of each and their ratio.
template <class Base, class Subject>
void compareRounds(int rounds, std::size_t mib, const char* subjectName, Base base, Subject subject) {
  double bestBase = 0, bestSubject = 0;
  for (int i = 0; i < rounds; ++i) {
    double b = base();
    double s = subject();
    std::printf("round %d: plain TCP %.0f MB/s, %s %.0f MB/s\n", i + 1, b, subjectName, s);
    std::fflush(stdout);
    bestBase = std::max(bestBase, b);
    bestSubject = std::max(bestSubject, s);
  }
  std::printf("%zu MiB, one stream, best of %d: plain TCP %.0f MB/s, %s %.0f MB/s, ratio %.2f\n", mib, rounds, bestBase,
              subjectName, bestSubject, bestBase > 0 ? bestSubject / bestBase : 0);
}

}  // namespace pellowbank::bench
