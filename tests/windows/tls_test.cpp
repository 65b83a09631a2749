// TLS on Windows: the system's chain engine judges the server's chain, with
// roots from the ROOT store and intermediates from the server; OpenSSL checks
// the name. Every way a chain can be wrong is refused with OpenSSL's text.
#include <windows.h>
#include <wincrypt.h>

#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/await.hpp"
#include "test_certs.hpp"
#include "transport/dialer.hpp"

namespace pellowbank::transport {

namespace asio = boost::asio;
namespace {

namespace ssl = asio::ssl;
using namespace std::chrono_literals;
using testing::CertSpec;
using testing::Issued;

// A loopback TLS server presenting `chain` (leaf first): it accepts
// connections and completes (or fails) their handshakes.
class LoopbackTls {
 public:
  // Port 0 lets the system pick a free port. The acceptor listens as soon as it is constructed, so
  // port() is valid at once and a client may connect before the context runs.
  LoopbackTls(asio::io_context& io, const std::string& chainPem, const std::string& keyPem)
      : ctx_(ssl::context::tls_server), acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    // The first certificate in the PEM text becomes the server's own and the rest are sent along
    // with it, so the leaf must come first.
    ctx_.use_certificate_chain(asio::buffer(chainPem));
    ctx_.use_private_key(asio::buffer(keyPem), ssl::context::pem);
    asio::co_spawn(io, loop(), asio::detached);
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::awaitable<void> loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
      // Closing the acceptor also ends the wait with an error, and the coroutine then returns
      // without touching a member.
      if (ec) co_return;
      auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(sock), ctx_);
      // A client that refuses the certificate makes this fail. The error is dropped because the
      // verdict under test is the client's, and the loop goes on to the next connection.
      auto [hec] = co_await stream->async_handshake(ssl::stream_base::server, kTuple);
      (void)hec;
      streams_.push_back(stream);  // kept open until the test ends
    }
  }
  ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<ssl::stream<tcp::socket>>> streams_;
};

// Runs client and server on the calling thread by turning the shared context until the dial has a
// result. The coroutine refers to this function's locals and arguments; its own limit of 10 s is
// below the loop's 20 s, so the dial should report first.
Result<Stream> dialOnce(asio::io_context& io, const std::string& host, const std::string& port) {
  std::optional<Result<Stream>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await dial(Context::Background().withTimeout(10s), Target{true, host, port});
        out.emplace(std::move(r));
      },
      asio::detached);
  // A context that ran out of work stays stopped, and running it would return at once without
  // this.
  io.restart();
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!out && std::chrono::steady_clock::now() < until) io.run_one_for(50ms);
  if (!out) return Error::New("test timed out");
  return std::move(*out);
}

// Into the current user's ROOT store, where the chain engine looks (a wine
// prefix takes it without asking).
void trustRoot(const Issued& root) {
  auto der = root.der();
  // In a helper, a failed ASSERT leaves only the helper; the test that called it goes on.
  ASSERT_TRUE(CertAddEncodedCertificateToSystemStoreW(L"ROOT", der.data(), static_cast<DWORD>(der.size())))
      << GetLastError();
}

TEST(WindowsTls, TheChainEngineJudgesEveryChain) {
  Issued root = testing::issue({"Pellowbank Test Root", "", true});
  Issued stranger = testing::issue({"Unknown Root", "", true});
  Issued intermediate = testing::issue({"Pellowbank Test Intermediate", "", true}, &root);
  trustRoot(root);

  struct Case {
    const char* what;
    Issued leaf;
    std::string sentChain;  // beyond the leaf
    const char* dialHost;
    const char* error;  // null: accepted
  };
  // Validity is given in days from now: -30, -1 ended yesterday and 2, 30 starts the day after
  // tomorrow. Both expect the same text. An unknown root gives two different errors: if it is not
  // sent, the issuer cannot be found; if it is sent, the chain is complete but ends in a
  // certificate the ROOT store does not hold.
  const Case cases[] = {
      {"a leaf from a trusted root", testing::issue({"localhost", "DNS:localhost"}, &root), "", "localhost", nullptr},
      {"an address in the certificate", testing::issue({"ip", "IP:127.0.0.1"}, &root), "", "127.0.0.1", nullptr},
      {"an intermediate the server sends", testing::issue({"localhost", "DNS:localhost"}, &intermediate),
       intermediate.pem(), "localhost", nullptr},
      {"a partial chain (the intermediate missing)", testing::issue({"localhost", "DNS:localhost"}, &intermediate),
       "", "localhost", "unable to get local issuer certificate"},
      {"an unknown root", testing::issue({"localhost", "DNS:localhost"}, &stranger), "", "localhost",
       "unable to get local issuer certificate"},
      {"an unknown root the server sends", testing::issue({"localhost", "DNS:localhost"}, &stranger), stranger.pem(),
       "localhost", "certificate not trusted"},
      {"an expired leaf", testing::issue({"localhost", "DNS:localhost", false, -30, -1}, &root), "", "localhost",
       "certificate has expired"},
      {"a leaf not yet valid", testing::issue({"localhost", "DNS:localhost", false, 2, 30}, &root), "", "localhost",
       "certificate has expired"},
      {"another host's name", testing::issue({"localhost", "DNS:elsewhere.invalid"}, &root), "", "localhost",
       "hostname mismatch"},
      {"a name where an address is dialled", testing::issue({"localhost", "DNS:localhost"}, &root), "", "127.0.0.1",
       "IP address mismatch"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    // A new server for each case, so no certificate or port carries over to the next.
    LoopbackTls server(io, c.leaf.pem() + c.sentChain, c.leaf.keyPem());
    auto r = dialOnce(io, c.dialHost, server.port());
    if (!c.error) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().text();
    } else {
      // ASSERT rather than EXPECT, since the next line reads an error that a successful result
      // does not have.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text(), std::string("tls: failed to verify certificate: ") + c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace pellowbank::transport
