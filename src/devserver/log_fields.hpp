// The fields of the server's log lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pellowbank::devserver::detail {

// ` key=value`, the value quoted when it needs to be.
std::string kv(std::string_view key, std::string_view value);
std::string kv(std::string_view key, std::int64_t value);

}  // namespace pellowbank::devserver::detail
