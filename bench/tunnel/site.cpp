/*
 * Serves the benchmark's local HTTP requests from one thread, with a coroutine for each
 * connection. The accept loop hands every new socket to serve, which reads a request and its body,
 * builds the answer, and goes on until the connection ends. The coroutines share round_, the group
 * of /slow requests now being held; it needs no lock because only the io_context's thread touches
 * it once that thread runs. runSite keeps the main thread waiting for a signal and then destroys
 * the site.
 */
#include "tunnel/site.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/await.hpp"
#include "bench_util.hpp"
#include "tunnel/http_peer.hpp"

namespace pellowbank::bench::tunnel {

namespace {

constexpr std::string_view kSmallBody = "hello, world\n";

// Whether the connection ends with this answer, as HTTP says: HTTP/1.0
// unless it asks to be kept, HTTP/1.1 when it asks to close. Load generators
// that open a connection per request ask so and wait for the site's close.
bool closesAfter(std::string_view head, bool version10) {
  std::string conn = lower(headerValue(head, "connection").value_or(""));
  if (version10) return conn.find("keep-alive") == std::string::npos;
  return conn.find("close") != std::string::npos;
}

class Site {
 public:
  // Port 0 lets the system choose a free port. It is copied into port_ so that another thread can
  // ask for it without touching the acceptor.
  explicit Site(const std::string& address)
      : acc_(ioc_, {asio::ip::make_address(address), 0}),
        port_(acc_.local_endpoint().port()),
        round_(std::make_shared<Round>(ioc_)) {
    asio::co_spawn(ioc_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Site() {
    asio::post(ioc_, [this] {
      boost::system::error_code ec;
      acc_.close(ec);
    });
    ioc_.stop();
    // The thread uses the members, so it must have ended before they are destroyed.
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

  // The coroutine owns the peer, so each co_return also ends the connection.
  asio::awaitable<void> serve(std::unique_ptr<HttpPeer> peer) {
    for (int served = 0; served < 10'000'000; ++served) {
      auto head = co_await peer->readHeader();
      if (!head) co_return;
      std::string_view h(*head);
      // For "GET /small HTTP/1.1" the spaces are at 3 and 10: the method is the first 3
      // characters, the target the 6 from offset 4, and the version the 8 from offset 11.
      auto sp1 = h.find(' '), sp2 = h.find(' ', sp1 + 1);
      std::string_view method = h.substr(0, sp1), target = h.substr(sp1 + 1, sp2 - sp1 - 1);
      const bool version10 = h.substr(sp2 + 1, h.find("\r\n") - sp2 - 1) == "HTTP/1.0";
      const bool close = closesAfter(h, version10);
      std::size_t length = 0;
      if (auto cl = headerValue(h, "content-length")) length = std::strtoull(cl->c_str(), nullptr, 10);
      // The body is read even where the answer ignores it; left unread, its bytes would be taken
      // for the next request's header. A shorter body than announced ends the connection without
      // an answer.
      std::size_t got = co_await peer->skipBody(length);
      if (got != length) co_return;

      std::string answer;
      std::size_t fill = 0;
      if (target == "/small" || target == "/slow") {
        if (target == "/slow") {
          auto round = round_;  // its own round: a release starts the next
          ++round->arrived;
          // Bounded: a benchmark that lost count must still end. Set once,
          // as setting it again would wake every waiter.
          if (round->timer.expiry() == Clock::time_point::max()) round->timer.expires_after(std::chrono::minutes(2));
          // A wake-up alone proves nothing, so both conditions are checked again. When two minutes
          // pass without a release, the request is still answered with 200.
          while (!round->released && Clock::now() < round->timer.expiry())
            (void)co_await round->timer.async_wait(kTuple);
        }
        answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(kSmallBody.size()) +
                 "\r\n\r\n" + std::string(kSmallBody);
      } else if (method == "GET" && target.rfind("/bytes/", 0) == 0) {
        // The number starts after the 7 characters of "/bytes/"; text that is no number gives 0
        // and an empty body. Only the header is built here, and sendFiller sends the N bytes
        // later.
        fill = std::strtoull(std::string(target.substr(7)).c_str(), nullptr, 10);
        answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                 std::to_string(fill) + "\r\n\r\n";
      } else if (target == "/held" || target == "/release") {
        // Taken before a release replaces the round, so /release answers with the count of the
        // requests it lets go.
        std::string body = std::to_string(round_->arrived) + "\n";
        if (target == "/release") {
          // The flag is what lets the waiters leave their loop; the cancel only wakes them. They
          // hold the old round themselves, so replacing round_ does not destroy it under them.
          round_->released = true;
          round_->timer.cancel();
          round_ = std::make_shared<Round>(ioc_);
        }
        answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body;
      } else if (method == "POST" && target == "/upload") {
        std::string body = std::to_string(got) + "\n";
        answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body;
      } else {
        answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      }
      // The header goes in right after the status line, whichever answer was built. HTTP/1.1 keeps
      // connections by default, so only an HTTP/1.0 client has to be told that its connection
      // stays open.
      if (close) answer.insert(answer.find("\r\n") + 2, "Connection: close\r\n");
      else if (version10) answer.insert(answer.find("\r\n") + 2, "Connection: keep-alive\r\n");
      bool ok = co_await peer->send(answer);
      if (ok && fill) ok = co_await peer->sendFiller(fill);
      if (!ok || close) co_return;
    }
  }

  // Requests held at /slow until the next /release; each release starts a
  // new round, so that the benchmark can hold requests more than once.
  struct Round {
    // The largest time point marks a timer nobody has set yet; the first /slow request of the
    // round looks for it.
    explicit Round(asio::io_context& ioc) : timer(ioc, Clock::time_point::max()) {}
    asio::steady_timer timer;
    bool released = false;
    int arrived = 0;
  };

  // ioc_ comes first, as the acceptor and the round's timer are built on it and must be destroyed
  // before it.
  asio::io_context ioc_;
  tcp::acceptor acc_;
  std::uint16_t port_;
  std::shared_ptr<Round> round_;
  std::thread thread_;
};

}  // namespace

int runSite(const std::string& address) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // The new thread inherits the mask, so a stop signal stays pending until sigtimedwait takes it,
  // instead of ending the process at once.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the site's thread starts
  Site site(address);
  // The acceptor is already listening here, so whoever reads the port can connect immediately.
  std::printf("site %u\n", static_cast<unsigned>(site.port()));
  std::fflush(stdout);
  timespec limit{1800, 0};
  sigtimedwait(&stop, nullptr, &limit);
  return 0;
}

}  // namespace pellowbank::bench::tunnel
