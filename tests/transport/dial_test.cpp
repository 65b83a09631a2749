#include <openssl/ssl.h>

#include <sys/socket.h>

#include <cerrno>
#include <list>
#include <thread>

#include <gtest/gtest.h>

#include "transport/dialer.hpp"
#include "transport/proxy.hpp"
#include "transport/tls.hpp"
#include "transport/http.hpp"
#include "transport/testkit.hpp"

namespace pellowbank::transport {

namespace asio = boost::asio;
namespace {

using namespace testkit;

// One authority per process, trusted through the test hook (which copies
// it); a second one that is never trusted. A static, not a leaked pointer:
// its folder goes at exit, and every test runs in a process of its own.
TestCA& trustedCA() {
  static TestCA ca("Pellowbank Trusted Test CA");
  static const bool trusted = [] {
    if (auto e = trustRootForTesting(ca.certPem())) throw std::runtime_error(e.text());
    return true;
  }();
  (void)trusted;
  return ca;
}

class DialTest : public ::testing::Test {
 protected:
  asio::io_context io;
};

// A listener whose accept queue is full: connects to it hang in SYN_SENT.
class FullBacklog {
 public:
  explicit FullBacklog(asio::io_context& io) : acceptor_(io) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen(0);
    for (int i = 0; i < 4; ++i) {
      fillers_.emplace_back(io);
      auto& s = fillers_.back();
      s.open(tcp::v4());
      s.non_blocking(true);
      // The system call itself: asio's connect would wait for the answer.
      auto ep = acceptor_.local_endpoint();
      (void)::connect(s.native_handle(), ep.data(), static_cast<socklen_t>(ep.size()));
    }
    std::this_thread::sleep_for(100ms);
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  tcp::acceptor acceptor_;
  std::list<tcp::socket> fillers_;
};

TEST_F(DialTest, RefusedConnectionNamesAddressAndCause) {
  auto port = std::to_string(closedPort());
  auto r = run(io, dialTCP(Context::Background(), "127.0.0.1", port));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  Error e = r->error();
  EXPECT_EQ(e.text(), "dial tcp 127.0.0.1:" + port + ": connect: connection refused");
  ASSERT_NE(e.find<NetError>(), nullptr);
  EXPECT_FALSE(e.find<NetError>()->timeout);
  ASSERT_NE(e.find<SysError>(), nullptr);
  EXPECT_EQ(e.find<SysError>()->code, ECONNREFUSED);
}

TEST_F(DialTest, EveryResolvedAddressIsTried) {
  // A listener on only one of the addresses of "localhost" is reached,
  // whichever address comes first.
  tcp::resolver resolver(io);
  auto addresses = resolver.resolve("localhost", "1");
  if (addresses.size() < 2) GTEST_SKIP() << "localhost has a single address here";
  for (const auto& entry : addresses) {
    std::string address = entry.endpoint().address().to_string();
    SCOPED_TRACE(address);
    Listener l(io, [](tcp::socket) -> asio::awaitable<void> { co_return; }, address.c_str());
    auto r = run(io, dialTCP(Context::Background(), "localhost", std::to_string(l.port())));
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().text();
    EXPECT_EQ((*r)->remote_endpoint().address().to_string(), address);
  }
}

TEST_F(DialTest, LookupFailureNamesTheHost) {
  auto r = run(io, dialTCP(Context::Background().withTimeout(5s), "nohost.invalid", "80"));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().text().rfind("dial tcp: lookup nohost.invalid: ", 0), 0u) << r->error().text();
  EXPECT_NE(r->error().find<NetError>(), nullptr);
}

TEST_F(DialTest, DeadlineEndsAHangingConnectAsATimeout) {
  FullBacklog hang(io);
  auto started = std::chrono::steady_clock::now();
  auto r = run(io, dialTCP(Context::Background().withTimeout(200ms), "127.0.0.1", hang.port()));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  Error e = r->error();
  EXPECT_EQ(e.text(), "dial tcp 127.0.0.1:" + hang.port() + ": i/o timeout");
  EXPECT_TRUE(e.is(ErrDeadlineExceeded));
  ASSERT_NE(e.find<NetError>(), nullptr);
  EXPECT_TRUE(e.find<NetError>()->timeout);
  EXPECT_LT(took, 3s);
}

TEST_F(DialTest, CancelEndsAHangingConnectAtOnce) {
  FullBacklog hang(io);
  Context ctx = Context::Background().child();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto r = run(io, dialTCP(ctx, "127.0.0.1", hang.port()));
  auto took = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().is(ErrCanceled)) << r->error().text();
  EXPECT_LT(took, 2s);
}

// ---- proxies ----

struct ProxyCase {
  const char* name;
  ProxyEnv env;
  Target target;
  const char* want;  // "host:port" of the proxy, "" for direct
};

TEST(ProxySelection, FollowsTheEnvironmentRules) {
  const std::string p = "http://proxy.corp:3128";
  const ProxyCase cases[] = {
      {"https target uses HTTPS_PROXY", {"", p, ""}, {true, "api.example.com", "443"}, "proxy.corp:3128"},
      {"http target ignores HTTPS_PROXY", {"", p, ""}, {false, "api.example.com", "80"}, ""},
      {"http target uses HTTP_PROXY", {p, "", ""}, {false, "api.example.com", "80"}, "proxy.corp:3128"},
      {"address without scheme", {"", "proxy.corp:8080", ""}, {true, "a.example", "443"}, "proxy.corp:8080"},
      {"proxy port defaults to 80", {"", "http://proxy.corp", ""}, {true, "a.example", "443"}, "proxy.corp:80"},
      {"localhost is never proxied", {"", p, ""}, {true, "localhost", "443"}, ""},
      {"LOCALHOST neither", {"", p, ""}, {true, "LOCALHOST", "443"}, ""},
      {"127.0.0.0/8 neither", {"", p, ""}, {true, "127.3.4.5", "443"}, ""},
      {"::1 neither", {"", p, ""}, {true, "::1", "443"}, ""},
      {"NO_PROXY *", {"", p, "*"}, {true, "a.example", "443"}, ""},
      {"NO_PROXY domain matches itself", {"", p, "example.com"}, {true, "example.com", "443"}, ""},
      {"NO_PROXY domain matches subdomains", {"", p, "example.com"}, {true, "api.example.com", "443"}, ""},
      {"NO_PROXY domain is not a text suffix", {"", p, "example.com"}, {true, "notexample.com", "443"}, "proxy.corp:3128"},
      {"NO_PROXY .domain skips the bare name", {"", p, ".example.com"}, {true, "example.com", "443"}, "proxy.corp:3128"},
      {"NO_PROXY .domain matches subdomains", {"", p, ".example.com"}, {true, "a.example.com", "443"}, ""},
      {"NO_PROXY host:port, same port", {"", p, "example.com:8443"}, {true, "example.com", "8443"}, ""},
      {"NO_PROXY host:port, other port", {"", p, "example.com:8443"}, {true, "example.com", "443"}, "proxy.corp:3128"},
      {"NO_PROXY list with spaces and case", {"", p, " a.test , B.Test "}, {true, "b.test", "443"}, ""},
      {"NO_PROXY CIDR inside", {"", p, "10.0.0.0/8"}, {true, "10.1.2.3", "443"}, ""},
      {"NO_PROXY CIDR outside", {"", p, "10.0.0.0/8"}, {true, "11.0.0.1", "443"}, "proxy.corp:3128"},
      {"NO_PROXY IP", {"", p, "192.0.2.7"}, {true, "192.0.2.7", "443"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = proxyFor(c.env, c.target);
    ASSERT_TRUE(got) << got.error().text();
    std::string hostPort = *got ? joinHostPort((*got)->host, (*got)->port) : "";
    EXPECT_EQ(hostPort, c.want);
  }
}

TEST(ProxySelection, CredentialsAndUnusableAddresses) {
  auto withUser = proxyFor({"", "http://user:p%40ss@proxy.corp:3128", ""}, {true, "a.example", "443"});
  ASSERT_TRUE(withUser && *withUser);
  EXPECT_TRUE((*withUser)->hasUser);
  EXPECT_EQ((*withUser)->user, "user");
  EXPECT_EQ((*withUser)->password, "p@ss");

  auto socks = proxyFor({"", "socks5://proxy.corp:1080", ""}, {true, "a.example", "443"});
  ASSERT_FALSE(socks);
  EXPECT_EQ(socks.error().text(), "proxyconnect tcp: unsupported proxy scheme \"socks5\"");
}

TEST(ProxySelection, UpperCaseNamesWinOverLowerCase) {
  ScopedEnv env{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"},
                {"HTTP_PROXY", nullptr},           {"http_proxy", "http://lower:3"},
                {"NO_PROXY", ""},                  {"no_proxy", "skip.test"}};
  auto e = ProxyEnv::fromEnvironment();
  EXPECT_EQ(e.httpsProxy, "http://upper:1");
  EXPECT_EQ(e.httpProxy, "http://lower:3");
  EXPECT_EQ(e.noProxy, "skip.test");
}

class ProxyDialTest : public DialTest {};

TEST_F(ProxyDialTest, HttpsGoesThroughConnectAndVerifiesTheTarget) {
  auto leaf = trustedCA().issue("tunnel.test", {"DNS:tunnel.test"});
  auto seen = std::make_shared<std::vector<SeenRequest>>();
  Listener site(io, httpServer([](const SeenRequest&) { return answer(200, "through"); }, seen,
                               TestCA::serverContext(leaf)));
  auto log = std::make_shared<ProxyLog>();
  log->routes["tunnel.test:443"] = site.port();
  Listener proxy(io, connectProxy(log));
  std::string proxyURL = "http://user:pw@127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv env{{"HTTPS_PROXY", proxyURL.c_str()}, {"https_proxy", nullptr}, {"NO_PROXY", nullptr}, {"no_proxy", nullptr}};

  auto r = run(io, send(Context::Background(), {"GET", "https://tunnel.test/hello", {}, ""}, 1024));
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().text();
  EXPECT_EQ((*r)->body, "through");
  EXPECT_EQ(log->targets, std::vector<std::string>{"tunnel.test:443"});
  EXPECT_EQ(log->authorization, std::vector<std::string>{"Basic dXNlcjpwdw=="});
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].header("Host"), "tunnel.test");
}

TEST_F(ProxyDialTest, PlainHttpAlsoUsesConnectAndLoopbackGoesDirect) {
  auto seen = std::make_shared<std::vector<SeenRequest>>();
  Listener site(io, httpServer([](const SeenRequest&) { return answer(200, "ok"); }, seen));
  auto log = std::make_shared<ProxyLog>();
  log->routes["plain.test:80"] = site.port();
  Listener proxy(io, connectProxy(log));
  std::string proxyURL = "127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv env{{"HTTP_PROXY", proxyURL.c_str()}, {"http_proxy", nullptr}, {"NO_PROXY", nullptr}, {"no_proxy", nullptr}};

  auto viaProxy = run(io, send(Context::Background(), {"GET", "http://plain.test/x?y=1", {}, ""}, 1024));
  ASSERT_TRUE(viaProxy && *viaProxy) << (viaProxy ? viaProxy->error().text() : "timeout");
  auto direct = run(io, send(Context::Background(), {"GET", site.url("http", "/direct"), {}, ""}, 1024));
  ASSERT_TRUE(direct && *direct) << (direct ? direct->error().text() : "timeout");

  EXPECT_EQ(log->targets, std::vector<std::string>{"plain.test:80"});
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ((*seen)[0].target, "/x?y=1");  // origin form: the proxy only carried bytes
  EXPECT_EQ((*seen)[1].target, "/direct");
}

TEST_F(ProxyDialTest, ProxyRefusalIsReported) {
  auto log = std::make_shared<ProxyLog>();  // no routes: every CONNECT gets 502
  Listener proxy(io, connectProxy(log));
  std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv env{{"HTTPS_PROXY", proxyURL.c_str()}, {"NO_PROXY", nullptr}, {"no_proxy", nullptr}};
  auto r = run(io, dial(Context::Background(), {true, "nowhere.test", "443"}));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().text(), "proxyconnect tcp: proxy answered 502 Bad Gateway");
}

// ---- TLS ----

class TlsTest : public DialTest {
 protected:
  // A TLS server for `leaf` that records the name the client asked for.
  std::unique_ptr<Listener> serve(const TestCA::Leaf& leaf) {
    auto ctx = TestCA::serverContext(leaf);
    SSL_CTX_set_tlsext_servername_arg(ctx->native_handle(), &sni);
    SSL_CTX_set_tlsext_servername_callback(ctx->native_handle(), +[](SSL* ssl, int*, void* arg) -> int {
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      *static_cast<std::string*>(arg) = name ? name : "(none)";
      return SSL_TLSEXT_ERR_OK;
    });
    return std::make_unique<Listener>(io, httpServer([](const SeenRequest&) { return answer(200); },
                                                     std::make_shared<std::vector<SeenRequest>>(), ctx));
  }
  Result<Stream> connect(const std::string& host, unsigned short port) {
    auto r = run(io, dial(Context::Background().withTimeout(10s), {true, host, std::to_string(port)}));
    if (!r) return Error::New("test timed out");
    return std::move(*r);
  }
  std::string sni;
};

TEST_F(TlsTest, VerifiesTheNameWithSNIAndAcceptsTheTrustedAuthority) {
  auto server = serve(trustedCA().issue("localhost", {"DNS:localhost", "IP:127.0.0.1"}));
  auto byName = connect("localhost", server->port());
  EXPECT_TRUE(byName) << byName.error().text();
  EXPECT_EQ(sni, "localhost");
  sni.clear();
  auto byIP = connect("127.0.0.1", server->port());
  EXPECT_TRUE(byIP) << byIP.error().text();
  EXPECT_EQ(sni, "(none)");  // no SNI for an address
}

TEST_F(TlsTest, RefusesWrongNamesAndUnknownAuthorities) {
  TestCA stranger("Unknown Test CA");
  struct Case {
    const char* name;
    TestCA::Leaf leaf;
    const char* host;
    const char* want;
  } cases[] = {
      {"name mismatch", trustedCA().issue("other.test", {"DNS:other.test"}), "localhost",
       "tls: failed to verify certificate: hostname mismatch"},
      {"address mismatch", trustedCA().issue("other.test", {"DNS:other.test", "IP:127.0.0.2"}), "127.0.0.1",
       "tls: failed to verify certificate: IP address mismatch"},
      {"unknown authority", stranger.issue("localhost", {"DNS:localhost"}), "localhost",
       "tls: failed to verify certificate: unable to get local issuer certificate"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve(c.leaf);
    auto r = connect(c.host, server->port());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

}  // namespace
}  // namespace pellowbank::transport
