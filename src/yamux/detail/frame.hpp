// The frame codec: the 12-byte header every frame starts with, and the
// protocol's numbers. Internal to the multiplexer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "yamux/yamux.hpp"

namespace pellowbank::yamux::detail {

constexpr std::uint8_t kVersion = 0;
enum : std::uint8_t { kTypeData = 0, kTypeWindowUpdate = 1, kTypePing = 2, kTypeGoAway = 3 };
enum : std::uint16_t { kFlagSYN = 0x1, kFlagACK = 0x2, kFlagFIN = 0x4, kFlagRST = 0x8 };
enum : std::uint32_t { kGoAwayNormal = 0, kGoAwayProtocolError = 1, kGoAwayInternalError = 2 };
constexpr std::size_t kHeaderSize = 12;
// One data frame carries at most one initial window, whatever a peer grants:
// the WebSocket adapter promises messages of at most that size.
constexpr std::uint32_t kMaxFramePayload = kStreamWindow;
// The frames we send are smaller still: a receiver that hands a frame's
// bytes on only once the whole frame is in (the reference multiplexer does)
// grants no window meanwhile, so on a long or lossy path one big frame stalls
// the stream for its whole transfer.
constexpr std::uint32_t kMaxSentPayload = 64 * 1024;

using Header = std::array<std::uint8_t, kHeaderSize>;

inline Header encode(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
  return Header{kVersion,
                type,
                static_cast<std::uint8_t>(flags >> 8),
                static_cast<std::uint8_t>(flags),
                static_cast<std::uint8_t>(id >> 24),
                static_cast<std::uint8_t>(id >> 16),
                static_cast<std::uint8_t>(id >> 8),
                static_cast<std::uint8_t>(id),
                static_cast<std::uint8_t>(length >> 24),
                static_cast<std::uint8_t>(length >> 16),
                static_cast<std::uint8_t>(length >> 8),
                static_cast<std::uint8_t>(length)};
}

struct FrameHeader {
  std::uint8_t version;
  std::uint8_t type;
  std::uint16_t flags;
  std::uint32_t id;
  std::uint32_t length;  // payload bytes (data), window delta, ping value or go-away code
};

inline std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Reads the kHeaderSize bytes at `h`.
inline FrameHeader decode(const std::uint8_t* h) {
  return {h[0], h[1], static_cast<std::uint16_t>(h[2] << 8 | h[3]), be32(h + 4), be32(h + 8)};
}

}  // namespace pellowbank::yamux::detail
