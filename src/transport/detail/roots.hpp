// How the TLS verifier trusts the system: OpenSSL's default paths on POSIX,
// the system's chain engine on Windows.
#pragma once

#include <openssl/ssl.h>

namespace pellowbank::transport::detail {

// Makes `ctx` judge server chains the way the system does. The server's name
// is checked by OpenSSL on every platform (set it with X509_VERIFY_PARAM).
void useSystemTrust(SSL_CTX* ctx);

}  // namespace pellowbank::transport::detail
