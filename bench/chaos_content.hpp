// What the chaos run's site and visitors agree on without talking: the
// bytes of a body are a function of its seed and their offset, so either
// side can produce or check any part of it; and SHA-256 over streamed
// pieces.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace pellowbank::bench {

inline std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Bytes [offset, offset + n) of the body with this seed.
inline void bodyBytes(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t n) {
  std::uint64_t word = offset / 8;
  std::size_t skip = offset % 8, done = 0;
  while (done < n) {
    std::uint64_t v = splitmix(seed ^ (word * 0xd1b54a32d192ed03ULL));
    char w[8];
    std::memcpy(w, &v, 8);
    std::size_t take = std::min<std::size_t>(8 - skip, n - done);
    std::memcpy(out + done, w + skip, take);
    done += take;
    skip = 0;
    ++word;
  }
}

class Sha256 {
 public:
  Sha256() { crypto_hash_sha256_init(&st_); }
  void add(const void* p, std::size_t n) {
    crypto_hash_sha256_update(&st_, static_cast<const unsigned char*>(p), n);
  }
  std::string hex() {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&st_, d);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }

 private:
  crypto_hash_sha256_state st_;
};

}  // namespace pellowbank::bench
