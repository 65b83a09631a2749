// Sealing small secrets to this user on this computer.
//
// Protect gives an opaque blob that reveals nothing without the current
// user's credentials on this computer; Unprotect gives the sealed bytes back
// for a blob sealed by the same user on the same computer and fails
// otherwise. Stateless; any thread.
#pragma once

#include "crypto/crypto.hpp"

namespace pellowbank::secret {

Result<crypto::Bytes> Protect(crypto::ByteView data);
Result<crypto::SecretBytes> Unprotect(crypto::ByteView blob);

}  // namespace pellowbank::secret
