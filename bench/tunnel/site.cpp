#include "tunnel/site.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/await.hpp"
#include "bench_util.hpp"
#include "tunnel/http_peer.hpp"

namespace pellowbank::bench::tunnel {

namespace {

constexpr std::string_view kSmallBody = "hello, world\n";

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

}  // namespace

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

}  // namespace pellowbank::bench::tunnel
