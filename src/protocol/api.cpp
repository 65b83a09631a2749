/*
 * Builds the byte string that is signed for an API request, with zero bytes between its parts and
 * the body present only as its SHA-256 digest.
 */
#include "protocol/api.hpp"

#include "crypto/crypto.hpp"

namespace pellowbank::protocol {

json::Bytes APIMessage(std::string_view method, std::string_view target, std::int64_t timestamp,
                       std::string_view body) {
  // The explicit length 18 keeps the final zero byte, which a plain literal would lose.
  static constexpr std::string_view kDomain("pellowbank-api-v1\0", 18);
  std::string ts = std::to_string(timestamp);
  auto digest = crypto::sha256(crypto::asBytes(body));
  json::Bytes m;
  m.reserve(kDomain.size() + method.size() + target.size() + ts.size() + 3 + digest.size());
  auto put = [&](std::string_view s) { m.insert(m.end(), s.begin(), s.end()); };
  put(kDomain);
  put(method);
  m.push_back(0);
  put(target);
  m.push_back(0);
  put(ts);
  m.push_back(0);
  m.insert(m.end(), digest.begin(), digest.end());
  return m;
}

}  // namespace pellowbank::protocol
