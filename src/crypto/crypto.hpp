// Ed25519, SHA-256, base64 and random bytes on libsodium. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace pellowbank::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Bytes that are wiped when they go (private keys, seeds).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : b_(n) {}
  explicit SecretBytes(ByteView v) : b_(v.begin(), v.end()) {}
  SecretBytes(const SecretBytes& o) : b_(o.b_) {}
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) {}
  SecretBytes& operator=(SecretBytes o) noexcept {
    wipe();
    b_ = std::move(o.b_);
    return *this;
  }
  ~SecretBytes() { wipe(); }

  std::uint8_t* data() { return b_.data(); }
  const std::uint8_t* data() const { return b_.data(); }
  std::size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  ByteView view() const { return {b_.data(), b_.size()}; }
  bool operator==(const SecretBytes& o) const { return b_ == o.b_; }

 private:
  void wipe();
  std::vector<std::uint8_t> b_;
};

// Readies libsodium; every function here calls it. Call it before using
// libsodium directly.
void init();

constexpr std::size_t kSeedSize = 32;
constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kPrivateKeySize = 64;  // seed followed by the public key
constexpr std::size_t kSignatureSize = 64;

struct KeyPair {
  Bytes publicKey;         // 32 bytes
  SecretBytes privateKey;  // 64 bytes
};

// A new key pair from the system's random source.
Result<KeyPair> generateKey();
// The key pair of a 32-byte seed (RFC 8032).
Result<KeyPair> keyFromSeed(ByteView seed);
// Pure Ed25519 over the message itself.
std::array<std::uint8_t, kSignatureSize> sign(const SecretBytes& privateKey, ByteView message);
bool verify(ByteView publicKey, ByteView message, ByteView signature);

std::array<std::uint8_t, 32> sha256(ByteView data);

void randomBytes(std::span<std::uint8_t> out);
Bytes randomBytes(std::size_t n);

// Lower-case hexadecimal.
std::string hex(ByteView data);

// Standard base64 with padding (RFC 4648 section 4).
std::string base64(ByteView data);
Result<Bytes> base64Decode(std::string_view text);
// base64url without padding (RFC 4648 section 5).
std::string base64url(ByteView data);
Result<Bytes> base64urlDecode(std::string_view text);

// Constant-time comparison of equal-length texts; false when lengths differ.
bool equalConstantTime(std::string_view a, std::string_view b);

}  // namespace pellowbank::crypto
