// The fields of the server's log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellowbank::devserver::detail {

// ` key=value`, the value quoted when it needs to be.
std::string kv(std::string_view key, std::string_view value);
std::string kv(std::string_view key, std::int64_t value);

// Milliseconds since `start`, for the "ms" field.
inline std::int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace pellowbank::devserver::detail
