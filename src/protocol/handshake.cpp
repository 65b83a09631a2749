/*
 * Builds the byte string a device signs during the handshake by copying four parts into one
 * buffer, sized and zeroed up front.
 */
#include "protocol/handshake.hpp"

#include <cstring>

namespace pellowbank::protocol {

namespace {
constexpr std::string_view kConnectPrefix = "pellowbank-connect-v2";
}

json::Bytes ConnectMessage(std::string_view deviceId, std::string_view name, crypto::ByteView nonce) {
  // The zero bytes between the parts come from the initialisation.
  json::Bytes out(kConnectPrefix.size() + 1 + deviceId.size() + 1 + name.size() + 1 + nonce.size());
  std::uint8_t* p = out.data();
  auto put = [&p](const void* data, std::size_t n, std::size_t gap) {
    // An empty part may have a null data pointer, so memcpy is skipped, but the gap still moves p
    // forward.
    if (n) std::memcpy(p, data, n);
    p += n + gap;
  };
  put(kConnectPrefix.data(), kConnectPrefix.size(), 1);
  put(deviceId.data(), deviceId.size(), 1);
  put(name.data(), name.size(), 1);
  put(nonce.data(), nonce.size(), 0);
  return out;
}

}  // namespace pellowbank::protocol
