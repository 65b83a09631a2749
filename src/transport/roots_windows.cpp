// Windows judges the server's chain with its own chain engine. A copy of the
// ROOT store would not do: Windows fills that store on demand, so a fresh
// computer lacks roots it has not needed yet, which the chain engine fetches.
// OpenSSL keeps checking the name, with the same rules and texts as on every
// other platform.
#include <windows.h>
#include <wincrypt.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "platform/windows.hpp"
#include "transport/detail/roots.hpp"

namespace pellowbank::transport::detail {

namespace {

std::vector<unsigned char> der(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::vector<unsigned char> out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}


// OpenSSL's code for what the chain engine found, so errors read alike on
// every platform.
int openSslError(DWORD trust, DWORD policy) {
  if (trust & CERT_TRUST_IS_NOT_TIME_VALID || policy == static_cast<DWORD>(CERT_E_EXPIRED))
    return X509_V_ERR_CERT_HAS_EXPIRED;
  if (trust & CERT_TRUST_IS_PARTIAL_CHAIN || policy == static_cast<DWORD>(CERT_E_CHAINING))
    return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
  if (trust & CERT_TRUST_IS_UNTRUSTED_ROOT || policy == static_cast<DWORD>(CERT_E_UNTRUSTEDROOT))
    return X509_V_ERR_CERT_UNTRUSTED;
  if (trust & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return X509_V_ERR_CERT_SIGNATURE_FAILURE;
  if (trust & CERT_TRUST_IS_REVOKED || policy == static_cast<DWORD>(CRYPT_E_REVOKED)) return X509_V_ERR_CERT_REVOKED;
  if (trust & CERT_TRUST_IS_NOT_VALID_FOR_USAGE || policy == static_cast<DWORD>(CERT_E_WRONG_USAGE))
    return X509_V_ERR_INVALID_PURPOSE;
  if (policy == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) return X509_V_ERR_HOSTNAME_MISMATCH;
  return X509_V_ERR_CERT_REJECTED;
}

// SECURITY_FLAG_IGNORE_CERT_CN_INVALID, from wininet.h.
constexpr DWORD kIgnoreName = 0x00001000;

struct OpenSslFreer {
  void operator()(char* p) const { OPENSSL_free(p); }
};
struct StoreCloser {
  void operator()(void* s) const { CertCloseStore(s, 0); }
};
struct CertFreer {
  void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
struct ChainFreer {
  void operator()(const CERT_CHAIN_CONTEXT* c) const { CertFreeCertificateChain(c); }
};

// The whole of OpenSSL's chain verification, replaced: the name by OpenSSL,
// the chain by Windows. 1 accepts; 0 refuses with the error set on `sctx`.
int verifyChain(X509_STORE_CTX* sctx, void*) {
  auto refuse = [sctx](int error) {
    X509_STORE_CTX_set_error(sctx, error);
    return 0;
  };
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(sctx);
  if (!leaf || !param) return refuse(X509_V_ERR_UNSPECIFIED);
  const char* host = X509_VERIFY_PARAM_get0_host(param, 0);
  std::unique_ptr<char, OpenSslFreer> ip(X509_VERIFY_PARAM_get1_ip_asc(param));
  if (host) {
    if (X509_check_host(leaf, host, 0, X509_VERIFY_PARAM_get_hostflags(param), nullptr) != 1)
      return refuse(X509_V_ERR_HOSTNAME_MISMATCH);
  } else if (ip) {
    if (X509_check_ip_asc(leaf, ip.get(), 0) != 1) return refuse(X509_V_ERR_IP_ADDRESS_MISMATCH);
  } else {
    return refuse(X509_V_ERR_HOSTNAME_MISMATCH);  // every dial names its server
  }

  std::vector<unsigned char> leafDer = der(leaf);
  std::unique_ptr<const CERT_CONTEXT, CertFreer> leafCtx(
      CertCreateCertificateContext(X509_ASN_ENCODING, leafDer.data(), static_cast<DWORD>(leafDer.size())));
  std::unique_ptr<void, StoreCloser> sent(
      CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!leafCtx || !sent) return refuse(X509_V_ERR_UNSPECIFIED);
  // The intermediates the server sent, for the engine to build with.
  STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(sctx);
  for (int i = 0; untrusted && i < sk_X509_num(untrusted); ++i) {
    std::vector<unsigned char> d = der(sk_X509_value(untrusted, i));
    CertAddEncodedCertificateToStore(sent.get(), X509_ASN_ENCODING, d.data(), static_cast<DWORD>(d.size()),
                                     CERT_STORE_ADD_ALWAYS, nullptr);
  }

  LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA chainPara{};
  chainPara.cbSize = sizeof chainPara;
  chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
  chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
  PCCERT_CHAIN_CONTEXT raw = nullptr;
  if (!CertGetCertificateChain(nullptr, leafCtx.get(), nullptr, sent.get(), &chainPara, 0, nullptr, &raw))
    return refuse(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer> chain(raw);

  std::wstring name = host ? platform::win::widen(host) : std::wstring();
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = host ? name.data() : nullptr;
  if (!host) ssl.fdwChecks = kIgnoreName;  // OpenSSL checked the address
  CERT_CHAIN_POLICY_PARA policyPara{};
  policyPara.cbSize = sizeof policyPara;
  policyPara.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policyPara, &status))
    return refuse(X509_V_ERR_CERT_REJECTED);
  // Both must be clean: some engines pass the policy on a partial chain.
  DWORD trust = chain->TrustStatus.dwErrorStatus;
  if (status.dwError != 0 || trust != CERT_TRUST_NO_ERROR) return refuse(openSslError(trust, status.dwError));
  return 1;
}

}  // namespace

void useSystemTrust(SSL_CTX* ctx) { SSL_CTX_set_cert_verify_callback(ctx, verifyChain, nullptr); }

}  // namespace pellowbank::transport::detail
