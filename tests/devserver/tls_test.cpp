// The control listener with a certificate: HTTPS for the API, WSS for
// /connect.

#include <filesystem>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/await.hpp"
#include "harness.hpp"

namespace pellowbank::devserver::test {
namespace {

namespace ssl = asio::ssl;

// A self-signed certificate for 127.0.0.1, written as PEM files.
struct TestCert {
  // The client trusts the PEM text in memory; the server is given the two file paths.
  std::string certPem, certFile, keyFile;

  explicit TestCert(const std::filesystem::path& dir) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* x = X509_new();
    // The field counts from zero: 2 is X.509 v3, which the extensions below need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    // Points into the certificate, so the entry changes x itself and name is not freed.
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    // A check against an IP address looks at the address entries of the subject alternative name.
    // CA:TRUE lets the client use the certificate as its own authority.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing covers the fields set so far, so it comes after the last change.
    X509_sign(x, key, EVP_sha256());
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // data points into the BIO's own memory, so copy it before BIO_free.
    certPem.assign(data, static_cast<std::size_t>(n));
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    // No cipher is given, so the key is stored unencrypted and loading it takes no password.
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    n = BIO_get_mem_data(b, &data);
    std::string keyPem(data, static_cast<std::size_t>(n));
    BIO_free(b);
    X509_free(x);
    EVP_PKEY_free(key);
    certFile = (dir / "cert.pem").string();
    keyFile = (dir / "key.pem").string();
    // The temporary stream closes at the end of the statement, so the file is fully written before
    // the server opens it.
    std::ofstream(certFile) << certPem;
    std::ofstream(keyFile) << keyPem;
  }
};

class DevServerTls : public ServerTest {
 protected:
  // SetUp calls this before startServer, so the files exist when the server is started. The
  // process id keeps test processes running side by side apart.
  void configure(Options& o) override {
    dir = std::filesystem::temp_directory_path() / ("pb-devserver-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    cert = std::make_unique<TestCert>(dir);
    o.tlsCert = cert->certFile;
    o.tlsKey = cert->keyFile;
  }
  void TearDown() override {
    // Stop the server first, then delete the files it was given.
    ServerTest::TearDown();
    std::filesystem::remove_all(dir);
  }

  // A client context that trusts only the test certificate.
  ssl::context clientContext() {
    ssl::context ctx(ssl::context::tls_client);
    ctx.add_certificate_authority(asio::buffer(cert->certPem));
    // Without this an OpenSSL client accepts whatever certificate it is shown, and the test would
    // not prove which one the server uses.
    ctx.set_verify_mode(ssl::verify_peer);
    return ctx;
  }

  std::filesystem::path dir;
  std::unique_ptr<TestCert> cert;
};

TEST_F(DevServerTls, ApiAndConnectSpeakTls) {
  EXPECT_EQ(server->apiURL(), "https://127.0.0.1:" + std::to_string(api()));
  runAsync([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ctx = clientContext();
    auto ep = tcp::endpoint(asio::ip::make_address("127.0.0.1"), api());

    // Plain HTTP on the TLS listener gets nowhere.
    auto plain = co_await request(api(), "GET", "/api/v1/me");
    EXPECT_FALSE(plain);

    beast::ssl_stream<beast::tcp_stream> s(ex, ctx);
    beast::get_lowest_layer(s).expires_after(10s);
    // Trust in the issuer is one check; this adds that the certificate is for this address.
    s.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    auto [cec] = co_await beast::get_lowest_layer(s).async_connect(ep, kTuple);
    CO_ASSERT(!cec);
    auto [hec] = co_await s.async_handshake(ssl::stream_base::client, kTuple);
    CO_ASSERT(!hec);
    auto key = crypto::generateKey();
    CO_ASSERT_OK(key);
    protocol::LoginRequest in{"dev:alice@example.com", "laptop", key->publicKey};
    http::request<http::string_body> req{http::verb::post, "/api/v1/login", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = json::marshal(in);
    req.prepare_payload();
    auto [wec, wn] = co_await http::async_write(s, req, kTuple);
    CO_ASSERT(!wec);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(s, buf, res, kTuple);
    CO_ASSERT(!rec);
    EXPECT_EQ(res.result_int(), 200u);
    protocol::LoginResponse out;
    CO_ASSERT(!json::unmarshal(res.body(), out));

    // WebSocket over TLS over TCP, brought up from the bottom: next_layer() is the TLS stream, the
    // lowest layer the TCP one.
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ex, ctx);
    beast::get_lowest_layer(ws).expires_after(10s);
    ws.next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    auto [wcec] = co_await beast::get_lowest_layer(ws).async_connect(ep, kTuple);
    CO_ASSERT(!wcec);
    auto [whec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, kTuple);
    CO_ASSERT(!whec);
    // The 10 s deadline was for TCP and TLS; left on, it would cut off the WebSocket, which has
    // timeouts of its own.
    beast::get_lowest_layer(ws).expires_never();
    auto [uec] = co_await ws.async_handshake("127.0.0.1", "/connect", kTuple);
    CO_ASSERT(!uec);
    // The device registered over HTTPS says hello over WSS, so both paths must see the same
    // devices.
    std::string hello = json::marshal(protocol::Hello{2, out.DeviceID, "secure"}) + "\n";
    ws.text(true);
    auto [hwec, hwn] = co_await ws.async_write(asio::buffer(hello), kTuple);
    CO_ASSERT(!hwec);
    beast::flat_buffer msg;
    auto [mec, mn] = co_await ws.async_read(msg, kTuple);
    CO_ASSERT(!mec);
    protocol::Challenge ch;
    CO_ASSERT(!json::unmarshal(beast::buffers_to_string(msg.data()), ch));
    // The test stops at the challenge: getting one shows that records pass both ways over TLS.
    EXPECT_EQ(ch.Nonce.size(), 32u);
  });
}

}  // namespace
}  // namespace pellowbank::devserver::test
