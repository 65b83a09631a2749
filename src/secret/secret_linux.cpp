// Linux sealing. A random 32-byte key per user lives in its own owner-only
// file under the user's data folder, apart from the configuration folder that
// holds the sealed blobs, so a copied configuration folder reveals nothing.
// Blobs are XChaCha20-Poly1305 with a version byte; the associated data binds
// the machine id and the user id, so a blob and key copied to another
// computer or read by another user do not open. Without a machine id (some
// containers have neither /etc/machine-id nor /var/lib/dbus/machine-id) the
// host name stands in for it.
//
// Blob: 0x01 | nonce (24) | ciphertext with tag (len + 16).
#include <sodium.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.hpp"
#include "secret/secret.hpp"

namespace pellowbank::secret {

namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;

std::string associatedData() {
  std::string machine = platform::machineId();
  if (machine.empty()) {
    auto host = platform::hostName();
    machine = "host:" + (host ? *host : std::string());
  }
  std::string ad = "pellowbank-seal-v1";
  ad += '\0';
  ad += machine;
  ad += '\0';
  ad += platform::userId();
  return ad;
}

Result<std::string> keyPath() {
  auto dir = platform::userDataDir();
  if (!dir) return dir.error();
  return platform::joinPath(platform::joinPath(*dir, "pellowbank"), "seal.key");
}

Result<crypto::SecretBytes> readKey(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) return text.error();
  crypto::SecretBytes key(crypto::asBytes(*text));
  sodium_memzero(text->data(), text->size());
  if (key.size() != kKeySize) return Error::New("sealing key " + path + " is damaged");
  return key;
}

// The user's key, made on first use. O_EXCL keeps two processes that start
// together from making two different keys.
Result<crypto::SecretBytes> loadOrCreateKey() {
  auto path = keyPath();
  if (!path) return path.error();
  auto key = readKey(*path);
  if (key) return key;
  const SysError* se = key.error().find<SysError>();
  if (!se || se->code != ENOENT) return key.error();

  auto dir = path->substr(0, path->find_last_of('/'));
  if (auto e = platform::mkdirAll(dir, 0700)) return e;
  crypto::SecretBytes fresh(kKeySize);
  crypto::randomBytes({fresh.data(), fresh.size()});
  std::string tmp = *path + ".new." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", tmp, errno);
  bool ok = ::write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) && ::fsync(fd) == 0;
  int werr = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return sysError("write", tmp, werr);
  }
  // link() fails if another process won the race; then its key counts.
  int rc = ::link(tmp.c_str(), path->c_str());
  int lerr = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && lerr != EEXIST) return sysError("link", *path, lerr);
  return readKey(*path);
}

}  // namespace

Result<crypto::Bytes> Protect(crypto::ByteView data) {
  auto key = loadOrCreateKey();
  if (!key) return key.error();
  std::string ad = associatedData();
  crypto::Bytes blob(1 + kNonceSize + data.size() + kTagSize);
  blob[0] = kVersion;
  crypto::randomBytes({blob.data() + 1, kNonceSize});
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + 1 + kNonceSize, &clen, data.data(), data.size(),
                                             reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr,
                                             blob.data() + 1, key->data());
  return blob;
}

Result<crypto::SecretBytes> Unprotect(crypto::ByteView blob) {
  crypto::init();
  if (blob.size() < 1 + kNonceSize + kTagSize || blob[0] != kVersion) return Error::New("sealed data is not valid");
  auto path = keyPath();
  if (!path) return path.error();
  auto key = readKey(*path);
  if (!key) return key.error();
  std::string ad = associatedData();
  crypto::SecretBytes out(blob.size() - 1 - kNonceSize - kTagSize);
  unsigned long long mlen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &mlen, nullptr, blob.data() + 1 + kNonceSize,
                                                 blob.size() - 1 - kNonceSize,
                                                 reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
                                                 blob.data() + 1, key->data()) != 0)
    return Error::New("sealed data cannot be opened by this user on this computer");
  return out;
}

}  // namespace pellowbank::secret
