#include "transport/roots.hpp"

namespace pellowbank::transport::detail {

int addSystemRoots(SSL_CTX* ctx) {
  SSL_CTX_set_default_verify_paths(ctx);
  return -1;
}

}  // namespace pellowbank::transport::detail
