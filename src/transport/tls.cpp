/*
 * Runs the client side of TLS over a connected socket and hands back the encrypted stream. One
 * context, shared by the whole process, holds the trust settings; the expected server name or
 * address is set on the connection before the handshake starts. Ending the Context closes the
 * socket, which makes the pending handshake return.
 */
#include "transport/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/await.hpp"
#include "transport/detail/roots.hpp"
#include "transport/dialer.hpp"
#include "transport/detail/url.hpp"

namespace pellowbank::transport {

namespace asio = boost::asio;

namespace ssl = asio::ssl;
using boost::system::error_code;

namespace {
ssl::context& sslContext() {
  // Built on first use and never freed, so streams may refer to it until the process ends.
  static ssl::context* ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    detail::useSystemTrust(c->native_handle());
    c->set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    return c;
  }();
  return *ctx;
}

}  // namespace

asio::awaitable<Result<TlsStream>> tlsHandshake(Context ctx, tcp::socket sock, const std::string& host) {
  auto ex = co_await asio::this_coro::executor;
  TlsStream tls(std::move(sock), sslContext());
  SSL* ssl = tls.native_handle();
  bool ip = parseIP(host).has_value();
  // SNI carries host names, not address literals, so a literal is left out.
  if (!ip) SSL_set_tlsext_host_name(ssl, host.c_str());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // This makes the verifier compare the certificate with the host; trusting the chain alone would
  // accept another site's valid certificate.
  int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
               : X509_VERIFY_PARAM_set1_host(param, host.data(), host.size());
  if (set != 1) co_return Error::New("tls: cannot check the server's name " + quoted(host));
  tls.set_verify_mode(ssl::verify_peer);

  error_code ec;
  {
    // The block ends stop before tls is moved out below, since its callback refers to the local
    // tls.
    OnCancel stop(ctx, ex, [&tls] {
      error_code ignored;
      tls.next_layer().close(ignored);
    });
    std::tie(ec) = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
  }
  // Tested before ec: a cancelled handshake fails with a socket error that would hide the reason.
  if (ctx.done()) co_return contextEnded(ctx, "tls: handshake");
  if (ec) {
    // The verifier's own result says more than ec; X509_V_OK here means the handshake failed for
    // another reason.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
      co_return Error::New(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify));
    co_return netError("tls: handshake", ec);
  }
  co_return std::move(tls);
}

#ifndef _WIN32
Error trustRootForTesting(std::string_view pem) {
  error_code ec;
  sslContext().add_certificate_authority(asio::buffer(pem.data(), pem.size()), ec);
  if (ec) return Error::New("add test root: " + ec.message());
  return {};
}
#endif

}  // namespace pellowbank::transport
