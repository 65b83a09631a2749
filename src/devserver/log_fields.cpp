/*
 * Builds one log field with a leading space, so that fields can be appended to a line one after
 * another.
 */
#include "devserver/detail/log_fields.hpp"

#include "protocol/json.hpp"

namespace pellowbank::devserver::detail {

namespace {

// Control bytes force quotes as well as spaces do, and an empty value counts too, so it shows as
// quoted rather than missing.
bool needsQuotes(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '"' || c == '=' || c == '\\') return true;
  }
  return false;
}

}  // namespace

std::string kv(std::string_view key, std::string_view value) {
  std::string out = " ";
  out += key;
  out += '=';
  out += needsQuotes(value) ? json::quote(value) : std::string(value);
  return out;
}

std::string kv(std::string_view key, std::int64_t value) { return kv(key, std::to_string(value)); }

}  // namespace pellowbank::devserver::detail
