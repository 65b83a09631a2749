/*
 * Leaves chain checking to OpenSSL, pointed at its default certificate locations.
 */
#include "transport/detail/roots.hpp"

namespace pellowbank::transport::detail {

void useSystemTrust(SSL_CTX* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

}  // namespace pellowbank::transport::detail
