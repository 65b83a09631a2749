// The saved device identity: identity.json in the user's configuration
// folder, with the device key's seed sealed to this user on this computer.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "crypto/crypto.hpp"
#include "protocol/json.hpp"

namespace pellowbank::client {

// Immutable once built; shared read-only by pointer between tasks.
class Identity {
 public:
  std::string Server;    // control server as given at registration
  std::string DeviceID;  // issued by the server
  std::string Email;
  crypto::Bytes Key;     // the sealed 32-byte seed

  Identity() = default;
  Identity(std::string server, std::string deviceId, std::string email, crypto::Bytes key, crypto::SecretBytes priv)
      : Server(std::move(server)),
        DeviceID(std::move(deviceId)),
        Email(std::move(email)),
        Key(std::move(key)),
        priv_(std::move(priv)) {}

  // Ed25519 signature of the message under the device key.
  std::array<std::uint8_t, crypto::kSignatureSize> Sign(crypto::ByteView message) const {
    return crypto::sign(priv_, message);
  }
  // Writes identity.json atomically (folder 0700, file 0600).
  Error Save() const;

  const crypto::SecretBytes& privateKeyForTesting() const { return priv_; }

 private:
  friend Result<std::shared_ptr<const Identity>> LoadIdentity();
  crypto::SecretBytes priv_;  // never stored, never sent
};

using IdentityPtr = std::shared_ptr<const Identity>;

// The full path of identity.json, or the folder look-up's error.
Result<std::string> IdentityPath();
// ErrNotLoggedIn when there is no file.
Result<IdentityPtr> LoadIdentity();
// Success when there was no file.
Error DeleteIdentity();

struct NewIdentityKey {
  crypto::Bytes publicKey;
  crypto::SecretBytes privateKey;
  crypto::Bytes sealedSeed;
};
Result<NewIdentityKey> newIdentityKey();

extern const char* const kCannotUseSavedLogin;

}  // namespace pellowbank::client

template <>
struct pellowbank::json::Fields<pellowbank::client::Identity> {
  using I = pellowbank::client::Identity;
  static constexpr auto list = std::tuple{field("server", &I::Server), field("device_id", &I::DeviceID),
                                          field("email", &I::Email), field("key", &I::Key)};
};
