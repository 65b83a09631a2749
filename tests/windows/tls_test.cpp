// TLS on Windows: the verifier trusts the system's ROOT store and nothing
// else, checks the name, and a root added for a test is honoured.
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

#include "tls_fixture.hpp"
#include "transport/dialer.hpp"
#include "transport/roots.hpp"

namespace pellowbank::transport {
namespace {

namespace ssl = asio::ssl;
using namespace std::chrono_literals;

int rootStoreSize() {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return 0;
  int n = 0;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c))
    ++n;
  CertCloseStore(store, 0);
  return n;
}

TEST(WindowsRoots, TheRootStoreIsCopiedIntoOpenSSL) {
  int inStore = rootStoreSize();
  ASSERT_GT(inStore, 0) << "the ROOT store is empty";
  ssl::context ctx(ssl::context::tls_client);
  int added = detail::addSystemRoots(ctx.native_handle());
  // Certificates OpenSSL cannot read are left out; nearly all must arrive.
  EXPECT_GT(added, inStore * 9 / 10);
  EXPECT_LE(added, inStore);
}

// A loopback TLS server for the fixture's "localhost" certificate: it accepts
// connections and completes (or fails) their handshakes.
class LoopbackTls {
 public:
  explicit LoopbackTls(asio::io_context& io)
      : ctx_(ssl::context::tls_server), acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    ctx_.use_certificate_chain(asio::buffer(std::string_view(testing::kLeafCertPem)));
    ctx_.use_private_key(asio::buffer(std::string_view(testing::kLeafKeyPem)), ssl::context::pem);
    asio::co_spawn(io, loop(), asio::detached);
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::awaitable<void> loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(sock), ctx_);
      auto [hec] = co_await stream->async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      (void)hec;
      streams_.push_back(stream);  // kept open until the test ends
    }
  }
  ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<ssl::stream<tcp::socket>>> streams_;
};

Result<Stream> dialOnce(asio::io_context& io, const std::string& host, const std::string& port) {
  std::optional<Result<Stream>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await dial(Context::Background().withTimeout(10s), Target{true, host, port});
        out.emplace(std::move(r));
      },
      asio::detached);
  io.restart();
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!out && std::chrono::steady_clock::now() < until) io.run_one_for(50ms);
  if (!out) return Error::New("test timed out");
  return std::move(*out);
}

// One test: the testing root, once added, stays for the whole process.
TEST(WindowsTls, TrustsOnlyKnownRootsAndChecksTheName) {
  asio::io_context io;
  LoopbackTls server(io);

  auto unknown = dialOnce(io, "localhost", server.port());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "tls: failed to verify certificate: unable to get local issuer certificate");

  ASSERT_FALSE(trustRootForTesting(testing::kTestCaPem));
  auto trusted = dialOnce(io, "localhost", server.port());
  EXPECT_TRUE(trusted) << trusted.error().text();

  auto byAddress = dialOnce(io, "127.0.0.1", server.port());
  ASSERT_FALSE(byAddress);
  EXPECT_EQ(byAddress.error().text(), "tls: failed to verify certificate: IP address mismatch");
}

}  // namespace
}  // namespace pellowbank::transport
