// Tunnel benchmark, all on loopback. It starts the development server and
// pellowbank-cli (signed in with a development address, publishing a local
// site of this program's own) as child processes, and measures each figure
// directly against the local site and through the tunnel, with the ratio.
// The same load runs through a second server too: the reference service
// built on the Go packages (tests/interop/wspeer, mode front), so that both
// servers' figures sit side by side. Every figure comes with its count of
// failed requests and of the client's reconnects: one with failures is not
// a figure.
//   - small GET: requests/s, p50 and p99 latency at concurrency 1, 32, 128
//     (keep-alive connections on both paths), and directly with a new
//     connection per request: the floor, as the tunnel opens one to the
//     local site for every public request; with each point, the CPU per
//     request of the client, the server and the local site;
//   - one 256 MiB download and one 256 MiB upload: MB/s;
//   - the client's resident memory after 1,000 and after 100,000 sequential
//     requests (growth means a leak), and with 10,000 requests in progress
//     (the local site holds them until all have arrived).
// Usage: tunnel_bench [--quick] [--only small|transfer|memory] [--server dev|ref|both]
//                     [--devserver PATH] [--cli PATH] [--refserver PATH] [--callgrind REQUESTS]
// (--quick: shorter figures, 32 MiB transfers, 10,000 sequential requests
// and 2,000 in progress; --only: one part, for profiling the client;
// --server: which servers to go through, both by default; the memory
// figures are taken through the development server only; --callgrind: runs
// the client and the development server under callgrind and prints the
// instructions each spends per request, nothing else.)
#include <sys/resource.h>

#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/await.hpp"
#include "bench_util.hpp"
#include "child_process.hpp"

using namespace pellowbank::bench;
using pellowbank::kTuple;
namespace fs = std::filesystem;

namespace asio = boost::asio;

namespace {

constexpr std::size_t kBig = 256 * 1024;  // transfer buffers on every side
constexpr std::size_t kMaxHeader = 64 * 1024;
constexpr std::string_view kSmallBody = "hello, world\n";
constexpr const char* kValgrind = "/usr/bin/valgrind";
constexpr const char* kCallgrindControl = "/usr/bin/callgrind_control";

struct Settings {
  bool quick = false;
  std::string devserver = PB_DEVSERVER_PATH, cli = PB_CLI_PATH, refserver = PB_REFSERVER_PATH;
  std::string servers = "both";       // dev, ref or both
  double pointSeconds = 3;            // each requests/s figure
  std::size_t transferBytes = 256u << 20;
  int sequential = 100000;            // memory growth run
  int inFlight = 10000;               // requests held in progress
  std::string only;                   // one part of the run; empty: all
  long soak = 0;                      // requests of the soak run; 0: no soak
  long callgrind = 0;                 // requests counted under callgrind; 0: none
};

// ---- child processes ----

// How many lines of `file` contain `text`.
int countLines(const std::string& file, const std::string& text) {
  std::ifstream in(file);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.find(text) != std::string::npos;
  return n;
}

// ---- HTTP pieces ----

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of a header field in a header block (without its last CR LF).
std::optional<std::string> headerValue(std::string_view head, std::string_view name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    std::size_t start = pos + 2, end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == name) {
      auto v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return std::string(v);
    }
    pos = end;
  }
  return std::nullopt;
}

const std::vector<char>& filler() {
  static const std::vector<char> buf(kBig, 'b');
  return buf;
}

// One HTTP/1.1 connection: reads an incoming message's header into `in`
// and its body into nowhere.
class HttpPeer {
 public:
  explicit HttpPeer(tcp::socket s) : s_(std::move(s)) {}
  tcp::socket& socket() { return s_; }

  // The header block of the next message (up to and including its blank
  // line), or nothing at the end or on an error.
  asio::awaitable<std::optional<std::string>> readHeader() {
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (in_.size() > kMaxHeader) co_return std::nullopt;
      auto [ec, n] = co_await s_.async_read_some(asio::buffer(chunk_), kTuple);
      if (ec) co_return std::nullopt;
      in_.append(chunk_.data(), n);
    }
    std::string head = in_.substr(0, end + 4);
    in_.erase(0, end + 4);
    co_return head;
  }

  // Reads `n` body bytes (all up to the end when n is SIZE_MAX), keeping
  // them in `keep` if given; gives how many came.
  asio::awaitable<std::size_t> skipBody(std::size_t n, std::string* keep = nullptr) {
    std::size_t got = std::min(n, in_.size());
    if (keep) keep->append(in_, 0, got);
    in_.erase(0, got);
    while (got < n) {
      if (!big_) big_ = std::make_unique_for_overwrite<char[]>(kBig);
      auto [ec, k] = co_await s_.async_read_some(asio::buffer(big_.get(), std::min(kBig, n - got)), kTuple);
      if (keep) keep->append(big_.get(), k);
      got += k;
      if (ec) break;
    }
    co_return got;
  }

  asio::awaitable<bool> send(std::string_view data) {
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(data), kTuple);
    co_return !ec;
  }

  asio::awaitable<bool> sendFiller(std::size_t n) {
    const auto& buf = filler();
    while (n > 0) {
      std::size_t k = std::min(n, buf.size());
      auto [ec, w] = co_await asio::async_write(s_, asio::buffer(buf.data(), k), kTuple);
      if (ec) co_return false;
      n -= k;
    }
    co_return true;
  }

 private:
  tcp::socket s_;
  std::string in_;
  std::array<char, 4096> chunk_;
  std::unique_ptr<char[]> big_;
};

// ---- the local site (a child process of its own: with 10,000 requests in
// progress, the visitors' and the site's descriptors would not fit in one) ----
// GET /small: a 13-byte answer; GET /bytes/N: N bytes; POST /upload: reads
// the body, answers with its length; GET /slow: held until GET /release;
// GET /held: how many /slow requests arrived.
class Site {
 public:
  Site()
      : acc_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}),
        port_(acc_.local_endpoint().port()),
        release_(ioc_, Clock::time_point::max()) {
    asio::co_spawn(ioc_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Site() {
    asio::post(ioc_, [this] {
      boost::system::error_code ec;
      acc_.close(ec);
    });
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> acceptLoop() {
    for (int i = 0; i < 10'000'000; ++i) {
      auto [ec, s] = co_await acc_.async_accept(kTuple);
      if (ec) co_return;
      s.set_option(tcp::no_delay(true));
      asio::co_spawn(ioc_, serve(std::make_unique<HttpPeer>(std::move(s))), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::unique_ptr<HttpPeer> peer) {
    for (int served = 0; served < 10'000'000; ++served) {
      auto head = co_await peer->readHeader();
      if (!head) co_return;
      std::string_view h(*head);
      auto sp1 = h.find(' '), sp2 = h.find(' ', sp1 + 1);
      std::string_view method = h.substr(0, sp1), target = h.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t length = 0;
      if (auto cl = headerValue(h, "content-length")) length = std::strtoull(cl->c_str(), nullptr, 10);
      std::size_t got = co_await peer->skipBody(length);
      if (got != length) co_return;

      std::string answer;
      std::size_t fill = 0;
      if (target == "/small" || target == "/slow") {
        if (target == "/slow") {
          ++slowArrived_;
          // Bounded: a benchmark that lost count must still end. Set once,
          // as setting it again would wake every waiter.
          if (release_.expiry() == Clock::time_point::max()) release_.expires_after(std::chrono::minutes(2));
          while (!released_ && Clock::now() < release_.expiry()) (void)co_await release_.async_wait(kTuple);
        }
        answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(kSmallBody.size()) +
                 "\r\n\r\n" + std::string(kSmallBody);
      } else if (method == "GET" && target.rfind("/bytes/", 0) == 0) {
        fill = std::strtoull(std::string(target.substr(7)).c_str(), nullptr, 10);
        answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                 std::to_string(fill) + "\r\n\r\n";
      } else if (target == "/held" || target == "/release") {
        if (target == "/release") {
          released_ = true;
          release_.cancel();
        }
        std::string body = std::to_string(slowArrived_) + "\n";
        answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body;
      } else if (method == "POST" && target == "/upload") {
        std::string body = std::to_string(got) + "\n";
        answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body;
      } else {
        answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      }
      bool ok = co_await peer->send(answer);
      if (ok && fill) ok = co_await peer->sendFiller(fill);
      if (!ok) co_return;
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acc_;
  std::uint16_t port_;
  asio::steady_timer release_;
  bool released_ = false;
  int slowArrived_ = 0;
  std::thread thread_;
};

// ---- the load generator ----

struct Target {
  tcp::endpoint ep;
  std::string host;  // the Host header
};

std::string getRequest(const Target& t, std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + t.host + "\r\nUser-Agent: tunnel_bench\r\n\r\n";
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
    auto [ec] = co_await s.async_connect(t_.ep, kTuple);
    if (ec) co_return false;
    s.set_option(tcp::no_delay(true));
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
// served it (negative: not on this path).
struct CpuPerRequest {
  double client = -1, server = -1, site = -1;
};

struct Point {
  double rps = 0, p50us = 0, p99us = 0;
  long answered = 0, errors = 0;
  CpuPerRequest cpu;
};

// `concurrency` visitors asking for /small for `seconds`, or until `total`
// requests were asked (when not 0).
asio::awaitable<Point> smallGets(Target t, int concurrency, double seconds, bool fresh = false, long total = 0) {
  auto ex = co_await asio::this_coro::executor;
  WaitGroup wg(ex);
  std::vector<std::vector<double>> lat(concurrency);
  long errors = 0;
  const std::string req = getRequest(t, "/small");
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

// One download (GET /bytes/N) or upload (POST /upload with N bytes). MB/s,
// or 0 when it failed.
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

// `count` sequential small GETs on one connection; gives the failures.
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

// Opens `count` visitors asking for /slow (a few hundred connecting at a
// time); each runs to its answer. `answered` counts the good answers.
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

// Asks the site for /held or /release; the count of held requests, or -1.
asio::awaitable<int> siteControl(Target site, std::string path) {
  Visitor v(site);
  std::string req = getRequest(site, path);
  bool ok = co_await v.connect();
  if (!ok) co_return -1;
  auto [status, n] = co_await v.exchangeBody(req);
  co_return status == 200 ? std::atoi(n.c_str()) : -1;
}

Target parseTarget(const std::string& url) {
  // http://HOST[:PORT] ; the connection always goes to 127.0.0.1.
  std::string rest = url.substr(url.find("://") + 3);
  rest = rest.substr(0, rest.find('/'));
  auto colon = rest.rfind(':');
  unsigned short port = colon == std::string::npos ? 80 : static_cast<unsigned short>(std::stoi(rest.substr(colon + 1)));
  return Target{{asio::ip::make_address("127.0.0.1"), port}, rest};
}

void raiseFileLimit(Settings& s) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  rlimit want{65536, 65536};
  if (lim.rlim_max < want.rlim_max && setrlimit(RLIMIT_NOFILE, &want) == 0) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  // Each process holds one descriptor per request in progress.
  int fit = static_cast<int>(lim.rlim_cur - 256);
  if (fit < s.inFlight) {
    std::printf("note: the descriptor limit (%llu) allows %d requests in progress, not %d\n",
                static_cast<unsigned long long>(lim.rlim_cur), fit, s.inFlight);
    s.inFlight = fit;
  }
}

// Ends the whole run, children included, if it takes longer than `limit`:
// every figure above is bounded, but a lost answer would wait for ever.
// Ends the whole run, children included, if it takes longer than `limit`:
// every figure above is bounded, but a lost answer would wait for ever.
void watchdog(std::chrono::minutes limit, const std::vector<pid_t>* pids) {
  std::thread([=] {
    std::this_thread::sleep_for(limit);
    std::fprintf(stderr, "tunnel_bench: over its time limit, stopping\n");
    for (pid_t p : *pids)
      if (p > 0) kill(p, SIGKILL);
    std::_Exit(1);
  }).detach();
}

// The site's own process: prints its port, serves until SIGTERM (at most
// half an hour).
int runSite() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the site's thread starts
  Site site;
  std::printf("site %u\n", static_cast<unsigned>(site.port()));
  std::fflush(stdout);
  timespec limit{1800, 0};
  sigtimedwait(&stop, nullptr, &limit);
  return 0;
}

// Every child process, stopped (the last started first) and its folder
// removed at the end.
struct Children {
  std::vector<pid_t> pids;
  fs::path dir;
  pid_t add(pid_t p) {
    if (p > 0) pids.push_back(p);
    return p;
  }
  // Stops one child now, allowing `limit` for it to exit on its own.
  void stop(pid_t p, std::chrono::seconds limit) {
    auto it = std::find(pids.begin(), pids.end(), p);
    if (it == pids.end()) return;
    pids.erase(it);
    kill(p, SIGTERM);
    if (waitExit(p, limit) == -1) stopChild(p);
  }
  ~Children() {
    for (auto it = pids.rbegin(); it != pids.rend(); ++it) stopChild(*it);
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

int usage() {
  std::fprintf(stderr,
               "usage: tunnel_bench [--quick] [--only small|transfer|memory] [--server dev|ref|both]\n"
               "                    [--devserver PATH] [--cli PATH] [--refserver PATH] [--soak REQUESTS]\n"
               "                    [--callgrind REQUESTS]\n");
  return 2;
}

// One published tunnel: the client and server processes, the client's log,
// and the public target.
struct Published {
  pid_t client = -1, server = -1;
  std::string log;
  Target target;
};

// Signs in through `server` (its own configuration folder) and publishes
// the site as "bench"; nothing when that fails. `wrap` comes before the
// tunnel's command line (a profiler).
std::optional<Published> publish(Children& kids, const Settings& set, const std::string& label,
                                 const std::string& server, const std::string& sitePort,
                                 std::vector<std::string> wrap = {}) {
  auto path = [&](const std::string& name) { return (kids.dir / (label + "-" + name)).string(); };
  auto env = environWith({"XDG_CONFIG_HOME=" + path("config"), "XDG_CACHE_HOME=" + path("cache"),
                          "XDG_DATA_HOME=" + path("data"), "PELLOWBANK_DEV_EMAIL=bench@example.test"});
  pid_t login = spawn({set.cli, "--server", server, "login"}, env, path("login.out"), path("login.err"));
  if (login < 0 || waitExit(login, std::chrono::seconds(20)) != 0) {
    std::fprintf(stderr, "pellowbank-cli login through %s failed; see %s\n", label.c_str(), path("login.err").c_str());
    if (login > 0) stopChild(login);
    return std::nullopt;
  }
  Published p;
  p.log = path("tunnel.log");
  wrap.insert(wrap.end(), {set.cli, "tunnel", "--port", sitePort, "--name", "bench"});
  p.client = kids.add(spawn(wrap, env, "/dev/null", p.log));
  auto url = waitLine(p.log, "tunnel ready: ", std::chrono::seconds(120));
  if (p.client < 0 || !url) {
    std::fprintf(stderr, "the tunnel through %s did not come up\n", label.c_str());
    return std::nullopt;
  }
  p.target = parseTarget(*url);
  return p;
}

// The figures of one path (direct, or through one server).
struct Figures {
  std::vector<Point> small;  // at each concurrency
  std::vector<Point> fresh;  // the same with a new connection per request (direct only)
  double down = 0, up = 0;
  long failed = 0;      // requests without their right answer
  int reconnects = 0;   // the client's lost connections meanwhile
};

constexpr int kConcurrency[] = {1, 32, 128};

// One small-GET point, with the CPU that each process on the path spent
// meanwhile (from /proc, so it counts every thread).
Point smallPoint(asio::io_context& gen, const Target& t, int concurrency, double seconds, bool fresh, pid_t site,
                 const Published* via) {
  auto cpu = [](pid_t pid) { return pid > 0 ? cpuSeconds(pid) : -1.0; };
  const pid_t client = via ? via->client : -1, server = via ? via->server : -1;
  double client0 = cpu(client), server0 = cpu(server), site0 = cpu(site);
  Point p = runOn(gen, [&]() { return smallGets(t, concurrency, seconds, fresh); }).get();
  auto per = [&](pid_t pid, double before) {
    return pid > 0 && p.answered > 0 ? (cpu(pid) - before) * 1e6 / static_cast<double>(p.answered) : -1.0;
  };
  p.cpu = {per(client, client0), per(server, server0), per(site, site0)};
  return p;
}

Figures measure(asio::io_context& gen, const Settings& set, const Target& t, pid_t site, const Published* via) {
  auto part = [&](const char* name) { return set.only.empty() || set.only == name; };
  int lostBefore = via ? countLines(via->log, "connection lost: ") : 0;
  Figures f;
  for (int c : kConcurrency) {
    if (!part("small")) break;
    f.small.push_back(smallPoint(gen, t, c, set.pointSeconds, false, site, via));
    f.failed += f.small.back().errors;
    if (via) continue;
    f.fresh.push_back(smallPoint(gen, t, c, set.pointSeconds, true, site, via));
    f.failed += f.fresh.back().errors;
  }
  for (bool up : {false, true}) {
    if (!part("transfer")) break;
    double mbs = runOn(gen, [&]() { return transfer(t, set.transferBytes, up); }).get();
    (up ? f.up : f.down) = mbs;
    if (mbs == 0) ++f.failed;
  }
  if (via) f.reconnects = countLines(via->log, "connection lost: ") - lostBefore;
  return f;
}

std::string cpuText(const CpuPerRequest& c) {
  std::string out;
  auto add = [&](const char* who, double us) {
    if (us < 0) return;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%s %.0f us", out.empty() ? "" : ", ", who, us);
    out += buf;
  };
  add("client", c.client);
  add("server", c.server);
  add("site", c.site);
  return out;
}

void printDirect(const Figures& d) {
  std::printf("\ndirect to the local site (keep-alive | a new connection per request)\n");
  for (std::size_t i = 0; i < d.small.size() && i < d.fresh.size(); ++i)
    std::printf("  GET c=%-3d %7.0f req/s p50 %6.0f us, CPU/request: %s | %7.0f req/s p50 %6.0f us, CPU/request: %s\n",
                kConcurrency[i], d.small[i].rps, d.small[i].p50us, cpuText(d.small[i].cpu).c_str(), d.fresh[i].rps,
                d.fresh[i].p50us, cpuText(d.fresh[i].cpu).c_str());
}

void printFigures(const char* label, const Figures& f, const Figures& direct) {
  std::printf("\n%s\n", label);
  for (std::size_t i = 0; i < f.small.size(); ++i) {
    const Point& t = f.small[i];
    const Point& d = direct.fresh[i];
    std::printf("  GET c=%-3d %7.0f req/s p50 %6.0f us p99 %6.0f us | direct, new connection each %7.0f req/s"
                " | ratio %.2f, added p50 %.0f us\n",
                kConcurrency[i], t.rps, t.p50us, t.p99us, d.rps, d.rps > 0 ? t.rps / d.rps : 0, t.p50us - d.p50us);
    std::printf("            CPU/request: %s\n", cpuText(t.cpu).c_str());
  }
  if (f.down > 0 || f.up > 0 || direct.down > 0) {
    std::printf("  download %6.0f MB/s | direct %6.0f MB/s | ratio %.2f\n", f.down, direct.down,
                direct.down > 0 ? f.down / direct.down : 0);
    std::printf("  upload   %6.0f MB/s | direct %6.0f MB/s | ratio %.2f\n", f.up, direct.up,
                direct.up > 0 ? f.up / direct.up : 0);
  }
  std::printf("  failed requests %ld, reconnects %d%s\n", f.failed, f.reconnects,
              f.failed || f.reconnects ? "  <- these figures do not count" : "");
  std::fflush(stdout);
}

// Client memory through one tunnel: growth over sequential requests, and
// with many requests held in progress at the local site.
void memory(asio::io_context& gen, const Settings& set, const Target& direct, const Published& via) {
  const Target& tunnel = via.target;
  std::printf("\nclient memory (VmRSS of pellowbank-cli; %.1f MB idle after warm-up)\n", rssKiB(via.client) / 1024.0);
  long errs = runOn(gen, [&] { return sequential(tunnel, 1000); }).get();
  long afterFirst = rssKiB(via.client);
  auto seqStart = Clock::now();
  errs += runOn(gen, [&] { return sequential(tunnel, set.sequential - 1000); }).get();
  double seqSecs = secondsSince(seqStart);
  long afterAll = rssKiB(via.client);
  std::printf("  sequential: after 1,000 requests %.1f MB, after %d %.1f MB, growth %+.1f%% (%.0f req/s, %ld failed)\n",
              afterFirst / 1024.0, set.sequential, afterAll / 1024.0,
              afterFirst > 0 ? 100.0 * (afterAll - afterFirst) / afterFirst : 0, (set.sequential - 1000) / seqSecs, errs);
  std::fflush(stdout);

  auto wg = std::make_shared<WaitGroup>(gen.get_executor());
  auto answered = std::make_shared<long>(0);
  auto holdStart = Clock::now();
  runOn(gen, [&]() { return startSlow(tunnel, set.inFlight, wg, answered); }).get();
  auto held = [&] { return runOn(gen, [&] { return siteControl(direct, "/held"); }).get(); };
  for (int i = 0; i < 1200 && held() < set.inFlight; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long heldKiB = rssKiB(via.client);
  int heldCount = held();
  double rampSecs = secondsSince(holdStart);
  runOn(gen, [&] { return siteControl(direct, "/release"); }).get();
  auto all = runOn(gen, [&]() -> asio::awaitable<bool> {
    co_await wg->wait();
    co_return true;
  });
  if (all.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    std::printf("  (not every held request was answered within 60 s)\n");
  long afterHold = rssKiB(via.client);
  std::printf("  in progress: %d requests held at the local site (of %d sent, %.1f s to reach): %.1f MB;"
              " %ld answered after release, %.1f MB after\n",
              heldCount, set.inFlight, rampSecs, heldKiB / 1024.0, *answered, afterHold / 1024.0);
}

// The soak: `set.soak` requests through the tunnel from 16 visitors at once,
// the client's and the server's resident memory and descriptors sampled every
// 5 s. Growth is measured from the first sample (after warm-up).
void soak(asio::io_context& gen, const Settings& set, const Published& via, pid_t server) {
  constexpr int kVisitors = 16;
  struct Sample {
    double secs;
    long clientKiB, serverKiB;
    int clientFds, serverFds;
  };
  std::vector<Sample> samples;
  auto start = Clock::now();
  auto sample = [&] {
    samples.push_back({secondsSince(start), rssKiB(via.client), rssKiB(server), countFds(via.client), countFds(server)});
  };
  std::printf("\nsoak: %ld requests through the development server, %d visitors at once\n", set.soak, kVisitors);
  sample();
  std::vector<std::future<long>> visitors;
  for (int i = 0; i < kVisitors; ++i) {
    int count = static_cast<int>(set.soak / kVisitors);
    visitors.push_back(runOn(gen, [&via, count] { return sequential(via.target, count); }));
  }
  long failed = 0;
  for (auto& v : visitors) {
    while (v.wait_for(std::chrono::seconds(5)) != std::future_status::ready) sample();
    failed += v.get();
  }
  sample();
  double secs = secondsSince(start);
  auto peak = [&](auto member) {
    auto it = std::max_element(samples.begin(), samples.end(),
                               [&](const Sample& a, const Sample& b) { return a.*member < b.*member; });
    return (*it).*member;
  };
  const Sample& first = samples.front();
  const Sample& last = samples.back();
  auto growth = [](long a, long b) { return a > 0 ? 100.0 * static_cast<double>(b - a) / static_cast<double>(a) : 0; };
  std::printf("  %.0f s, %.0f req/s, %ld failed, %zu samples\n", secs, static_cast<double>(set.soak) / secs, failed,
              samples.size());
  std::printf("  client: %.1f MB -> %.1f MB (peak %.1f MB, growth %+.1f%%); descriptors %d -> %d (peak %d)\n",
              first.clientKiB / 1024.0, last.clientKiB / 1024.0, peak(&Sample::clientKiB) / 1024.0,
              growth(first.clientKiB, last.clientKiB), first.clientFds, last.clientFds, peak(&Sample::clientFds));
  std::printf("  server: %.1f MB -> %.1f MB (peak %.1f MB, growth %+.1f%%); descriptors %d -> %d (peak %d)\n",
              first.serverKiB / 1024.0, last.serverKiB / 1024.0, peak(&Sample::serverKiB) / 1024.0,
              growth(first.serverKiB, last.serverKiB), first.serverFds, last.serverFds, peak(&Sample::serverFds));
}

// Instructions per request (callgrind) of the client and the development
// server over `set.callgrind` small GETs from 32 visitors at once: counting
// starts after the warm-up and stops before the processes end.
void instructions(asio::io_context& gen, const Settings& set, Children& kids, const Published& dev,
                  const std::string& clientOut, const std::string& serverOut) {
  auto instrument = [&](bool on) {
    for (pid_t pid : {dev.client, dev.server}) {
      pid_t c = spawn({kCallgrindControl, on ? "--instr=on" : "--instr=off", std::to_string(pid)}, environWith({}),
                      "/dev/null", "/dev/null");
      if (c < 0 || waitExit(c, std::chrono::seconds(60)) != 0) std::fprintf(stderr, "callgrind_control failed\n");
    }
  };
  instrument(true);
  Point p = runOn(gen, [&] { return smallGets(dev.target, 32, 1800, false, set.callgrind); }).get();
  instrument(false);
  kids.stop(dev.client, std::chrono::seconds(120));
  kids.stop(dev.server, std::chrono::seconds(120));
  auto perRequest = [&](const std::string& file) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("totals: ", 0) == 0)  // "summary:" stays 0 when counting starts late
        return p.answered ? std::strtod(line.c_str() + 8, nullptr) / static_cast<double>(p.answered) : -1.0;
    return -1.0;
  };
  std::printf("\ninstructions per request (callgrind, %ld small GETs at concurrency 32, %ld failed)\n", p.answered,
              p.errors);
  std::printf("  client %.0f, development server %.0f\n", perRequest(clientOut), perRequest(serverOut));
  // The profiles outlive the run's folder, for callgrind_annotate.
  for (const auto& [from, name] : {std::pair{clientOut, "tunnel-bench-client.callgrind"},
                                   std::pair{serverOut, "tunnel-bench-server.callgrind"}}) {
    auto to = fs::temp_directory_path() / name;
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (!ec) std::printf("  profile: %s\n", to.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings set;
  if (argc == 2 && std::string_view(argv[1]) == "--site") return runSite();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") set.quick = true;
    else if (a == "--devserver" && i + 1 < argc) set.devserver = argv[++i];
    else if (a == "--cli" && i + 1 < argc) set.cli = argv[++i];
    else if (a == "--refserver" && i + 1 < argc) set.refserver = argv[++i];
    else if (a == "--only" && i + 1 < argc) set.only = argv[++i];
    else if (a == "--server" && i + 1 < argc) set.servers = argv[++i];
    else if (a == "--soak" && i + 1 < argc) set.soak = std::atol(argv[++i]);
    else if (a == "--callgrind" && i + 1 < argc) set.callgrind = std::atol(argv[++i]);
    else return usage();
  }
  if (set.servers != "dev" && set.servers != "ref" && set.servers != "both") return usage();
  if (set.callgrind) set.servers = "dev";
  if (set.quick) {
    set.pointSeconds = 1;
    set.transferBytes = 32u << 20;
    set.sequential = 10000;
    set.inFlight = 2000;
  }
  const bool viaDev = set.servers != "ref";
  bool viaRef = set.servers != "dev";
  if (viaRef && set.refserver.empty()) {
    std::printf("note: the reference server was not built (go or its packages are missing); development server only\n");
    viaRef = false;
    if (!viaDev) return 1;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it comes, also into a file
  signal(SIGPIPE, SIG_IGN);
  raiseFileLimit(set);

  Children kids;
  watchdog(std::chrono::minutes(set.soak ? 60 : set.quick ? 6 : 15), &kids.pids);
  char tmpl[] = "/tmp/tunnel-bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  kids.dir = tmpl;
  auto path = [&](const char* name) { return (kids.dir / name).string(); };
  auto env = environWith({"XDG_CONFIG_HOME=" + path("config"), "XDG_CACHE_HOME=" + path("cache"),
                          "XDG_DATA_HOME=" + path("data")});

  // Under callgrind, the development server and the tunnel run with
  // instrumentation off until the counted requests start.
  auto wrap = [&](const char* name) {
    if (!set.callgrind) return std::vector<std::string>{};
    return std::vector<std::string>{kValgrind, "--tool=callgrind", "--instr-atstart=no",
                                    "--callgrind-out-file=" + path(name)};
  };
  // The development server is always there: the reference server passes
  // sign-in through to it.
  auto serverArgs = wrap("server.callgrind");
  serverArgs.insert(serverArgs.end(), {set.devserver, "--listen", "127.0.0.1:0", "--public", "127.0.0.1:0",
                                       "--max-connections", "1000000"});
  pid_t server = kids.add(spawn(serverArgs, env, path("server.out"), "/dev/null"));
  auto api = waitLine(path("server.out"), "api ", std::chrono::seconds(120));
  if (server < 0 || !api) {
    std::fprintf(stderr, "the development server did not start (%s)\n", set.devserver.c_str());
    return 1;
  }
  pid_t site = kids.add(spawn({fs::read_symlink("/proc/self/exe").string(), "--site"}, env, path("site.out"),
                              "/dev/null"));
  auto sitePort = waitLine(path("site.out"), "site ", std::chrono::seconds(20));
  if (site < 0 || !sitePort) {
    std::fprintf(stderr, "the local site did not start\n");
    return 1;
  }
  std::optional<Published> dev, ref;
  if (viaDev && !(dev = publish(kids, set, "dev", *api, *sitePort, wrap("client.callgrind")))) return 1;
  if (dev) dev->server = server;
  if (viaRef) {
    pid_t rs = kids.add(spawn({set.refserver, "-mode", "front", "-name", "bench", "-control", *api, "-limit", "20m"},
                              env, path("ref.out"), path("ref.err")));
    auto refPort = waitLine(path("ref.out"), "", std::chrono::seconds(20));
    if (rs < 0 || !refPort || !(ref = publish(kids, set, "ref", "http://127.0.0.1:" + *refPort, *sitePort)) ||
        !(ref->server = rs)) {
      std::fprintf(stderr, "the reference server did not serve (%s); see %s\n", set.refserver.c_str(),
                   path("ref.err").c_str());
      return 1;
    }
  }
  Target direct{{asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(*sitePort))},
                "127.0.0.1:" + *sitePort};
  std::printf("tunnel_bench%s: local site %s%s%s\n", set.quick ? " (quick)" : "", direct.host.c_str(),
              dev ? (", development server " + dev->target.host).c_str() : "",
              ref ? (", reference server " + ref->target.host).c_str() : "");

  asio::io_context gen;
  auto work = asio::make_work_guard(gen);
  std::thread genThread([&] { gen.run(); });
  struct Join {
    asio::executor_work_guard<asio::io_context::executor_type>& w;
    asio::io_context& g;
    std::thread& t;
    ~Join() {
      w.reset();
      g.stop();
      t.join();
    }
  } join{work, gen, genThread};

  // Warm every path up.
  runOn(gen, [&] { return sequential(direct, 500); }).get();
  for (auto* p : {&dev, &ref})
    if (*p) runOn(gen, [&] { return sequential((*p)->target, 500); }).get();

  if (set.callgrind) {
    instructions(gen, set, kids, *dev, path("client.callgrind"), path("server.callgrind"));
    return 0;
  }
  if (set.soak) {
    if (dev) soak(gen, set, *dev, server);
    return 0;
  }
  if (set.only.empty() || set.only != "memory") {
    std::printf("\nmeasuring (%.0f s per requests/s figure, %zu MiB transfers on one connection)\n", set.pointSeconds,
                set.transferBytes >> 20);
    Figures d = measure(gen, set, direct, site, nullptr);
    printDirect(d);
    if (dev) printFigures("through the development server", measure(gen, set, dev->target, site, &*dev), d);
    if (ref) printFigures("through the reference server (Go packages)", measure(gen, set, ref->target, site, &*ref), d);
  }
  if (dev && (set.only.empty() || set.only == "memory")) memory(gen, set, direct, *dev);
  return 0;
}
