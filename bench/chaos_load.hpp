// The chaos run's visitors: concurrent downloads (three framings), uploads,
// small GETs and WebSocket echoes through the public port, each checked
// byte for byte against the seed's body, and sorted by outcome: complete and
// exact; failed visibly; ended early where the visitor cannot tell (a body
// delimited by its connection's close); or broken (wrong bytes, or no byte
// for too long), which is an invariant broken.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/await.hpp"
#include "chaos_site.hpp"

namespace pellowbank::bench {

namespace asio = boost::asio;

struct PublicTarget {
  tcp::endpoint ep;
  std::string host;  // the Host header: the tunnel's public name
};

// The tunnel's public address http://HOST:PORT/, reached at 127.0.0.1:PORT.
inline std::optional<PublicTarget> publicTarget(const std::string& url) {
  if (url.rfind("http://", 0) != 0) return std::nullopt;
  std::string host = url.substr(7);
  host = host.substr(0, host.find('/'));
  auto colon = host.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto port = static_cast<unsigned short>(std::atoi(host.c_str() + colon + 1));
  return PublicTarget{{asio::ip::make_address("127.0.0.1"), port}, host};
}

// Outcomes by transfer kind, bytes checked, and the broken invariants.
class Tally {
 public:
  // The key reads like "upload: complete, exact"; visit() searches it for ": complete", so the
  // separator and that word must stay as they are.
  void count(const std::string& kind, const std::string& outcome) {
    std::lock_guard l(m_);
    ++byOutcome_[kind + ": " + outcome];
  }
  void checked(std::uint64_t bytes) { bytes_ += bytes; }
  void broken(std::string what) {
    std::lock_guard l(m_);
    broken_.push_back(std::move(what));
  }
  // Returns a copy made under the lock, so a caller can walk it while the load's thread goes on
  // counting.
  std::map<std::string, long> outcomes() const {
    std::lock_guard l(m_);
    return byOutcome_;
  }
  std::vector<std::string> brokenList() const {
    std::lock_guard l(m_);
    return broken_;
  }
  std::uint64_t bytesChecked() const { return bytes_; }

 private:
  mutable std::mutex m_;
  std::map<std::string, long> byOutcome_;
  std::vector<std::string> broken_;
  std::atomic<std::uint64_t> bytes_{0};
};

// One transfer's watch: closes its socket after `limit` without a byte
// either way, and says so.
class Watch {
 public:
  // The clock starts at construction, so the connect and the wait for an answer count against the
  // limit too.
  Watch(const asio::any_io_executor& ex, std::chrono::seconds limit, std::function<void()> abort)
      : timer_(ex), limit_(limit), abort_(std::move(abort)) {}
  void progress() { last_ = Clock::now(); }
  bool hung() const { return hung_; }
  // Cancelling wakes run() at once, and it then returns without calling abort_. This matters
  // because abort_ may refer to a socket that is gone soon after the transfer ends.
  void done() {
    done_ = true;
    timer_.cancel();
  }
  // Takes the shared pointer by value, so the Watch lives until this coroutine ends even when the
  // transfer's own pointer is already gone. It looks once a second, so a hang is noticed up to
  // about a second past the limit.
  static asio::awaitable<void> run(std::shared_ptr<Watch> w) {
    for (int i = 0; i < 100'000 && !w->done_; ++i) {
      w->timer_.expires_after(std::chrono::seconds(1));
      (void)co_await w->timer_.async_wait(kTuple);
      if (w->done_) co_return;
      if (Clock::now() - w->last_ > w->limit_) {
        w->hung_ = true;
        // Closing the socket ends the transfer's pending read or write with an error; the transfer
        // then finds hung_ set and reports the hang in place of that error.
        w->abort_();
        co_return;
      }
    }
  }

 private:
  asio::steady_timer timer_;
  std::chrono::seconds limit_;
  std::function<void()> abort_;
  Clock::time_point last_ = Clock::now();
  bool done_ = false, hung_ = false;
};

// A body size: mostly a few bytes to 4 KiB, some up to 1 MiB, a few up to 32 MiB.
inline std::size_t pickSize(std::mt19937_64& rng, std::size_t cap = 32u << 20) {
  // Spreads sizes evenly over the doublings rather than the bytes: between 4 KiB and 1 MiB lie
  // eight doublings, and each gets about an eighth of the draws.
  auto logUniform = [&](double lo, double hi) {
    return static_cast<std::size_t>(std::exp(std::uniform_real_distribution<double>(std::log(lo), std::log(hi))(rng)));
  };
  unsigned r = rng() % 100;
  // 65 in 100 draws are small, 27 middling and 8 large. The cap clips rather than draws again:
  // with a cap of 1000, a draw of 3000 becomes 1000, so a low cap makes many bodies exactly that
  // size.
  std::size_t n = r < 65 ? 1 + rng() % 4096 : r < 92 ? logUniform(4096, 1 << 20) : logUniform(1 << 20, 32 << 20);
  return std::min(n, cap);
}

// Runs all its transfers as coroutines on one thread of its own, so they share sockets, timers and
// watches without locks; the flags and counters that other threads touch are atomic. It begins
// paused: start() creates the workers, resume() lets them move, and pause() followed by quiesce()
// brings them to rest. The Tally is held by reference and must outlive the Load.
class Load {
 public:
  // `maxBody` caps every body and message (a narrow link moves less).
  Load(PublicTarget t, std::uint64_t seed, int workers, std::chrono::seconds hangLimit, Tally& tally,
       std::size_t maxBody = 32u << 20)
      : t_(std::move(t)), seed_(seed), workers_(workers), hangLimit_(hangLimit), tally_(tally), maxBody_(maxBody) {}
  ~Load() { stop(); }

  void start() {
    // Each worker gets its own random sequence: with seed 7 the first two start from 1000010 and
    // 2000013.
    for (int i = 0; i < workers_; ++i) asio::co_spawn(ioc_, worker(seed_ + 1000003ULL * (i + 1)), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void stop() {
    stopping_ = true;
    paused_ = true;
    // Once joined, the thread is no longer joinable, so a second stop(), such as the destructor's,
    // does nothing more. Running transfers get up to 120 s to end and be tallied before the
    // context is stopped under them.
    if (thread_.joinable()) {
      quiesce(std::chrono::seconds(120));
      work_.reset();
      ioc_.stop();
      thread_.join();
    }
  }
  void pause() { paused_ = true; }
  void resume() { paused_ = false; }
  // After pause(): waits (bounded) until no transfer is in progress.
  bool quiesce(std::chrono::seconds limit) {
    auto until = Clock::now() + limit;
    while (active_ > 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // False means the limit ran out with transfers still going.
    return active_ == 0;
  }
  // Marks transfers with the fault in force when they end.
  void setFault(int index) { fault_ = index; }

  // One GET /small through the tunnel within `limit`; whether it was answered right.
  bool probe(std::chrono::milliseconds limit) {
    // The caller blocks on the future while the load's thread does the work, so probe() must be
    // called from another thread, between start() and stop(). Pausing the workers does not hold it
    // back.
    auto fut = runOn(ioc_, [this, limit]() -> asio::awaitable<bool> {
      auto ex = co_await asio::this_coro::executor;
      auto s = std::make_shared<tcp::socket>(ex);
      asio::steady_timer timer(ex, limit);
      // One timer bounds connect, send and read together. The handler shares ownership of the
      // socket because it can run after the coroutine has returned; a cancelled or destroyed timer
      // gives an error, and then nothing is closed.
      timer.async_wait([s](boost::system::error_code ec) {
        if (!ec) s->close(ec);
      });
      auto [cec] = co_await s->async_connect(t_.ep, kTuple);
      if (cec) co_return false;
      std::string req = "GET /small HTTP/1.1\r\nHost: " + t_.host + "\r\nConnection: close\r\n\r\n";
      auto [wec, w] = co_await asio::async_write(*s, asio::buffer(req), kTuple);
      if (wec) co_return false;
      beast::flat_buffer buf;
      http::response<http::string_body> res;
      auto [rec, r] = co_await http::async_read(*s, buf, res, kTuple);
      timer.cancel();
      co_return !rec && res.result_int() == 200 && res.body() == kSmallText;
    });
    return fut.get();
  }

  asio::io_context& context() { return ioc_; }

 private:
  using Result = std::pair<std::string, bool>;  // outcome, whether it breaks an invariant

  asio::awaitable<void> worker(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    asio::steady_timer idle(ioc_);
    for (long i = 0; i < 100'000'000 && !stopping_; ++i) {
      // The flag is looked at only between transfers, so pausing never cuts one short.
      if (paused_) {
        idle.expires_after(std::chrono::milliseconds(20));
        (void)co_await idle.async_wait(kTuple);
        continue;
      }
      ++active_;
      unsigned r = rng() % 100;
      // Kinds, sizes and body seeds all derive from this worker's generator, so the same build and
      // seed repeat its sequence of transfers, though not their timing.
      std::uint64_t bodySeed = rng();
      std::string kind;
      Result out;
      // The thresholds give 30 in 100 small GETs, 35 downloads, 23 uploads and 12 WebSocket
      // echoes.
      if (r < 30) {
        kind = "GET /small";
        out = co_await download("small", 0, 0);
      } else if (r < 65) {
        static const char* modes[] = {"length", "chunked", "close"};
        const char* mode = modes[rng() % 3];
        kind = std::string("download (") + mode + ")";
        out = co_await download(mode, pickSize(rng, maxBody_), bodySeed);
      } else if (r < 88) {
        kind = "upload";
        out = co_await upload(pickSize(rng, maxBody_), bodySeed);
      } else {
        kind = "WebSocket echo";
        out = co_await echo(1 + rng() % 8, rng(), bodySeed);
      }
      tally_.count(kind, out.first);
      // A failure comes fast: without a pause an outage would be counted
      // in tens of thousands of identical failures.
      if (out.first.rfind("complete", 0) != 0) {
        idle.expires_after(std::chrono::milliseconds(50));
        (void)co_await idle.async_wait(kTuple);
      }
      if (out.second)
        tally_.broken(kind + " " + out.first + " (during fault " + std::to_string(fault_.load()) + ")");
      // Lowered only after the outcome and any breakage are in the tally, so a transfer that
      // quiesce() waited for is already recorded when it returns.
      --active_;
    }
  }

  // The abort callback keeps a reference to the socket, so the caller must call done() before the
  // socket is destroyed. The watch is shared between the transfer and the detached coroutine
  // started here.
  std::shared_ptr<Watch> watch(tcp::socket& s) {
    auto w = std::make_shared<Watch>(ioc_.get_executor(), hangLimit_, [&s] {
      boost::system::error_code ec;
      s.close(ec);
    });
    asio::co_spawn(ioc_, Watch::run(w), asio::detached);
    return w;
  }

  static std::string errText(const boost::system::error_code& ec) { return ec.message(); }

  // Sets `failure` only when it returns false. It never reports progress, so the watch's first
  // span covers connecting and sending the head as well.
  asio::awaitable<bool> connectAndSend(tcp::socket& s, const std::string& head, std::string& failure) {
    auto [cec] = co_await s.async_connect(t_.ep, kTuple);
    if (cec) {
      failure = "failed visibly: connect: " + errText(cec);
      co_return false;
    }
    boost::system::error_code ec;
    // The form that takes an error code does not throw; the result is ignored since the option
    // affects only timing.
    s.set_option(tcp::no_delay(true), ec);
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(head), kTuple);
    if (wec) {
      failure = "failed visibly: send: " + errText(wec);
      co_return false;
    }
    co_return true;
  }

  // mode "small": GET /small; else GET /dl/MODE/N/SEED.
  asio::awaitable<Result> download(std::string mode, std::size_t n, std::uint64_t seed) {
    tcp::socket s(ioc_);
    auto w = watch(s);
    Result out = co_await downloadOn(s, *w, mode, n, seed);
    w->done();
    // Replaces whatever outcome the forced close led to, which would otherwise pass as a visible
    // failure. The `true` marks it as a broken invariant.
    if (w->hung()) out = {"HUNG: no byte for " + std::to_string(hangLimit_.count()) + " s", true};
    co_return out;
  }

  asio::awaitable<Result> downloadOn(tcp::socket& s, Watch& w, const std::string& mode, std::size_t n,
                                     std::uint64_t seed) {
    bool small = mode == "small";
    // A chunked download of 5000 bytes with seed 42 asks for /dl/chunked/5000/42, which tells the
    // site all it needs to produce the same bytes.
    std::string path = small ? "/small" : "/dl/" + mode + "/" + std::to_string(n) + "/" + std::to_string(seed);
    std::string failure;
    bool sent = co_await connectAndSend(s, "GET " + path + " HTTP/1.1\r\nHost: " + t_.host + "\r\n\r\n", failure);
    if (!sent) co_return Result{failure, false};
    beast::flat_buffer buf;
    http::response_parser<http::buffer_body> p;
    // Beast's default limit for a response body is 8 MiB, and downloads here can reach 32 MiB.
    p.body_limit(boost::none);
    auto [hec, hn] = co_await http::async_read_header(s, buf, p, kTuple);
    if (hec) co_return Result{"failed visibly: no answer: " + errText(hec), false};
    w.progress();
    int status = p.get().result_int();
    if (status != 200) co_return Result{"failed visibly: status " + std::to_string(status), false};
    if (small) n = kSmallText.size();

    auto piece = std::make_unique<char[]>(kPiece);
    auto want = std::make_unique<char[]>(kPiece);
    std::uint64_t have = 0;
    bool differs = false;
    boost::system::error_code ec;
    for (long i = 0; i < 100'000'000 && !p.is_done(); ++i) {
      p.get().body().data = piece.get();
      p.get().body().size = kPiece;
      auto [rec, r] = co_await http::async_read(s, buf, p, kTuple);
      // need_buffer only says that the piece is full and the parser wants another, so it counts as
      // no error.
      ec = rec == http::error::need_buffer ? boost::system::error_code() : rec;
      // After the read, body().size holds the room left over: with 1000 bytes still free, kPiece -
      // 1000 arrived.
      std::size_t k = kPiece - p.get().body().size;
      if (k > 0) {
        w.progress();
        // Compares no further than the expected end. With n 100, have 90 and k 20, cmp is 10;
        // being less than k, it marks the surplus bytes as a difference.
        std::size_t cmp = have < n ? static_cast<std::size_t>(std::min<std::uint64_t>(k, n - have)) : 0;
        if (small) std::memcpy(want.get(), kSmallText.data() + have, cmp);
        else bodyBytes(seed, have, want.get(), cmp);
        if (cmp < k || std::memcmp(piece.get(), want.get(), cmp) != 0) differs = true;
        have += k;
      }
      if (ec) break;
    }
    tally_.checked(have);
    std::string got = std::to_string(have) + " of " + std::to_string(n) + " bytes";
    // Wrong bytes are judged before the way the body ended, so a later reset cannot turn them into
    // a visible failure.
    if (differs) co_return Result{"BYTES DIFFER (" + got + ")", true};
    if (!ec && p.is_done()) {
      if (have == n) co_return Result{"complete, exact", false};
      // Without a length or chunks, the end of the connection is the end of the body, so the
      // parser reports a cut body as finished. In the other two framings a short body that looks
      // finished breaks the invariant.
      if (mode == "close") co_return Result{"ended early, undetectable by design", false};
      co_return Result{"LOOKED COMPLETE BUT SHORT (" + got + ")", true};
    }
    // Framing the visitor cannot parse is no short body: its bytes are wrong.
    if (ec.category() == http::make_error_code(http::error::partial_message).category() &&
        ec != http::error::partial_message &&
        ec != http::error::end_of_stream)
      co_return Result{"BROKEN FRAMING: " + errText(ec), true};
    co_return Result{"failed visibly: body ended: " + errText(ec), false};
  }

  asio::awaitable<Result> upload(std::size_t n, std::uint64_t seed) {
    tcp::socket s(ioc_);
    auto w = watch(s);
    Result out = co_await uploadOn(s, *w, n, seed);
    w->done();
    if (w->hung()) out = {"HUNG: no byte for " + std::to_string(hangLimit_.count()) + " s", true};
    co_return out;
  }

  asio::awaitable<Result> uploadOn(tcp::socket& s, Watch& w, std::size_t n, std::uint64_t seed) {
    std::string failure;
    bool sent = co_await connectAndSend(
        s, "POST /up HTTP/1.1\r\nHost: " + t_.host + "\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n", failure);
    if (!sent) co_return Result{failure, false};
    auto piece = std::make_unique<char[]>(kPiece);
    Sha256 sha;
    std::string sendError;
    for (std::size_t off = 0; off < n;) {
      std::size_t k = std::min(kPiece, n - off);
      bodyBytes(seed, off, piece.get(), k);
      // Hashes each piece as it is sent, so the body is never held whole. A piece whose write
      // fails is hashed too, but the hash is compared only when every write succeeded.
      sha.add(piece.get(), k);
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(piece.get(), k), kTuple);
      if (wec) {
        sendError = errText(wec);
        break;
      }
      w.progress();
      off += k;
    }
    // An answer may have come before the body went: it is read either way.
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    auto [rec, r] = co_await http::async_read(s, buf, res, kTuple);
    if (rec) {
      co_return Result{sendError.empty() ? "failed visibly: no answer: " + errText(rec)
                                         : "failed visibly: send: " + sendError,
                       false};
    }
    if (res.result_int() != 200) co_return Result{"failed visibly: status " + std::to_string(res.result_int()), false};
    std::string expect = sha.hex() + " " + std::to_string(n);
    // An early refusal has already returned above as a visible failure. A 200 here would claim a
    // body that this side could not finish sending.
    if (!sendError.empty()) co_return Result{"ANSWERED 200 TO A BODY NOT SENT WHOLE (" + res.body() + ")", true};
    if (res.body() != expect) co_return Result{"SITE GOT OTHER BYTES (" + res.body() + ")", true};
    // Uploads count only once the site's hash and length match, whereas downloads count whatever
    // arrived, even when they fail.
    tally_.checked(n);
    co_return Result{"complete, exact", false};
  }

  asio::awaitable<Result> echo(int messages, std::uint64_t sizeSeed, std::uint64_t seed) {
    websocket::stream<tcp::socket> ws(ioc_);
    // Watches the TCP socket beneath the WebSocket, so a hang is cut without a closing handshake
    // that might hang as well.
    auto w = watch(ws.next_layer());
    Result out = co_await echoOn(ws, *w, messages, sizeSeed, seed);
    w->done();
    if (w->hung()) out = {"HUNG: no byte for " + std::to_string(hangLimit_.count()) + " s", true};
    co_return out;
  }

  asio::awaitable<Result> echoOn(websocket::stream<tcp::socket>& ws, Watch& w, int messages, std::uint64_t sizeSeed,
                                 std::uint64_t seed) {
    auto [cec] = co_await ws.next_layer().async_connect(t_.ep, kTuple);
    if (cec) co_return Result{"failed visibly: connect: " + errText(cec), false};
    // Well above the 1 MiB cap on messages sent, so an echo that comes back somewhat too long is
    // still read and reported as differing, not as a failed read.
    ws.read_message_max(64u << 20);
    auto [hec] = co_await ws.async_handshake(t_.host, "/ws", kTuple);
    if (hec) co_return Result{"failed visibly: handshake: " + errText(hec), false};
    w.progress();
    std::mt19937_64 rng(sizeSeed);
    for (int m = 0; m < messages; ++m) {
      std::string msg(pickSize(rng, std::min<std::size_t>(1u << 20, maxBody_)), '\0');
      // Each message has a seed of its own, so an earlier message echoed again shows up as a
      // difference.
      bodyBytes(seed + m, 0, msg.data(), msg.size());
      // The body is arbitrary bytes, and a text message would have to be valid UTF-8.
      ws.binary(true);
      auto [wec, wn] = co_await ws.async_write(asio::buffer(msg), kTuple);
      if (wec) co_return Result{"failed visibly: send: " + errText(wec), false};
      w.progress();
      beast::flat_buffer back;
      auto [rec, rn] = co_await ws.async_read(back, kTuple);
      if (rec) co_return Result{"failed visibly: echo: " + errText(rec), false};
      w.progress();
      std::string_view got(static_cast<const char*>(back.data().data()), back.size());
      if (got != msg)
        co_return Result{"ECHO DIFFERS (" + std::to_string(got.size()) + " of " + std::to_string(msg.size()) +
                             " bytes)",
                         true};
      tally_.checked(msg.size());
    }
    (void)co_await ws.async_close(websocket::close_code::normal, kTuple);
    co_return Result{"complete, exact", false};
  }

  asio::io_context ioc_;
  // Keeps run() from returning while nothing is pending; stop() releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  PublicTarget t_;
  std::uint64_t seed_;
  int workers_;
  std::chrono::seconds hangLimit_;
  Tally& tally_;
  std::size_t maxBody_;
  std::atomic<bool> paused_{true}, stopping_{false};
  // Transfers that end before the first setFault() are reported with fault -1.
  std::atomic<int> active_{0}, fault_{-1};
  std::thread thread_;
};

}  // namespace pellowbank::bench
