/*
 * Keeps the device's login on disk and brings it back ready to sign. Saving writes the seed in
 * sealed form; loading unseals it and derives the private key again, so that key itself is held in
 * memory only. Load, save and delete take the path from one helper and so agree on the file.
 */
#include "client/identity.hpp"

#include <cerrno>

#include "platform/platform.hpp"
#include "secret/secret.hpp"

namespace pellowbank::client {

const char* const kCannotUseSavedLogin = "saved login cannot be used on this computer; log in again";

namespace {

Result<std::string> identityDir() {
  auto base = platform::userConfigDir();
  if (!base) return base.error();
  return platform::joinPath(*base, "pellowbank");
}

}  // namespace

Result<std::string> IdentityPath() {
  auto dir = identityDir();
  if (!dir) return dir.error();
  return platform::joinPath(*dir, "identity.json");
}

Result<IdentityPtr> LoadIdentity() {
  auto path = IdentityPath();
  if (!path) return path.error();
  auto text = platform::readFile(*path);
  if (!text) {
    // Only ENOENT means "not logged in"; other read failures, such as a denied permission, keep
    // their own error.
    const SysError* se = text.error().find<SysError>();
    if (se && se->code == ENOENT) return ErrNotLoggedIn;
    return text.error();
  }
  auto id = std::make_shared<Identity>();
  if (auto e = json::unmarshal(*text, *id)) return e.wrap("read " + *path);
  // The JSON fields leave out priv_, so it is still empty here and must be set before the object
  // is shared as const.
  auto seed = secret::Unprotect(id->Key);
  if (!seed || seed->size() != crypto::kSeedSize) return Error::New(kCannotUseSavedLogin);
  auto kp = crypto::keyFromSeed(seed->view());
  if (!kp) return Error::New(kCannotUseSavedLogin);
  id->priv_ = std::move(kp->privateKey);
  return IdentityPtr(std::move(id));
}

Error Identity::Save() const {
  auto path = IdentityPath();
  if (!path) return path.error();
  auto dir = identityDir();
  if (auto e = platform::mkdirAll(*dir, 0700)) return e;
  return platform::atomicWriteFile(*path, json::marshalIndent(*this), 0600);
}

Error DeleteIdentity() {
  auto path = IdentityPath();
  if (!path) return path.error();
  Error err = platform::removeFile(*path);
  const SysError* se = err.find<SysError>();
  if (se && se->code == ENOENT) return {};
  return err;
}

Result<NewIdentityKey> newIdentityKey() {
  auto kp = crypto::generateKey();
  if (!kp) return kp.error();
  // The 64-byte private key begins with its seed, so sealing the first 32 bytes is enough:
  // keyFromSeed rebuilds the rest. This must come before the key is moved out of kp.
  auto sealed = secret::Protect(kp->privateKey.view().first(crypto::kSeedSize));
  if (!sealed) return sealed.error().wrap("protect device key");
  return NewIdentityKey{std::move(kp->publicKey), std::move(kp->privateKey), std::move(*sealed)};
}

}  // namespace pellowbank::client
