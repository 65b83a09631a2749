// The system's trusted root certificates for the TLS verifier.
#pragma once

#include <openssl/ssl.h>

namespace pellowbank::transport::detail {

// Makes `ctx` trust the system's roots: OpenSSL's default paths on POSIX, the
// ROOT certificate store on Windows. Returns how many
// certificates were added, or -1 when only default paths were set.
int addSystemRoots(SSL_CTX* ctx);

}  // namespace pellowbank::transport::detail
