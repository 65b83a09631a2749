/*
 * Wraps libsodium's pointer-and-length calls in functions that take views and return owned values.
 * The library is started once, on first use, through a shared guard. One pair of helpers does the
 * base64 work for both alphabets, with the variant passed in.
 */
#include "crypto/crypto.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstdio>

namespace pellowbank::crypto {

void init() {
  // The static's initialiser runs once even when threads race. sodium_init returns 1 if the
  // library was already started, so only a negative value is a failure. It aborts because callers
  // such as randomBytes have no way to return an error.
  static const bool ok = [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium could not be initialised\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ok;
}

namespace {

std::string encode(ByteView data, int variant) {
  init();
  // The length counts a terminating zero: 32 bytes in the unpadded variant need 44, cut to 43
  // below.
  std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

Result<Bytes> decode(std::string_view text, int variant) {
  init();
  // Leaves room for a partial last group: 43 characters give 10 * 3 + 3 = 33, enough for 32 bytes.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at a foreign character and still reports success, so the
  // end must be compared to refuse trailing text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end, variant) != 0 ||
      end != text.data() + text.size())
    return Error::New("illegal base64 data");
  out.resize(len);
  return out;
}

}  // namespace

void SecretBytes::wipe() {
  // Unlike a plain memset before a free, sodium_memzero is not optimised away.
  if (!b_.empty()) sodium_memzero(b_.data(), b_.size());
}

Result<KeyPair> generateKey() {
  init();
  KeyPair kp{Bytes(kPublicKeySize), SecretBytes(kPrivateKeySize)};
  if (crypto_sign_keypair(kp.publicKey.data(), kp.privateKey.data()) != 0)
    return Error::New("ed25519: key generation failed");
  return kp;
}

Result<KeyPair> keyFromSeed(ByteView seed) {
  init();
  if (seed.size() != kSeedSize) return Error::New("ed25519: bad seed length");
  KeyPair kp{Bytes(kPublicKeySize), SecretBytes(kPrivateKeySize)};
  if (crypto_sign_seed_keypair(kp.publicKey.data(), kp.privateKey.data(), seed.data()) != 0)
    return Error::New("ed25519: key derivation failed");
  return kp;
}

std::array<std::uint8_t, kSignatureSize> sign(const SecretBytes& privateKey, ByteView message) {
  init();
  std::array<std::uint8_t, kSignatureSize> sig{};
  if (privateKey.size() == kPrivateKeySize)
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), privateKey.data());
  return sig;
}

bool verify(ByteView publicKey, ByteView message, ByteView signature) {
  init();
  // libsodium reads exactly 32 and 64 bytes through bare pointers, so other lengths must be turned
  // away first.
  if (publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), publicKey.data()) == 0;
}

std::array<std::uint8_t, 32> sha256(ByteView data) {
  init();
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

void randomBytes(std::span<std::uint8_t> out) {
  init();
  randombytes_buf(out.data(), out.size());
}

Bytes randomBytes(std::size_t n) {
  Bytes b(n);
  randomBytes(b);
  return b;
}

std::string hex(ByteView data) {
  std::string out(data.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data.data(), data.size());
  out.pop_back();
  return out;
}

std::string base64(ByteView data) { return encode(data, sodium_base64_VARIANT_ORIGINAL); }
Result<Bytes> base64Decode(std::string_view text) { return decode(text, sodium_base64_VARIANT_ORIGINAL); }
std::string base64url(ByteView data) { return encode(data, sodium_base64_VARIANT_URLSAFE_NO_PADDING); }
Result<Bytes> base64urlDecode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  init();
  if (a.size() != b.size()) return false;
  // Two empty texts are equal; answering here keeps possibly null pointers out of libsodium.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace pellowbank::crypto
