// The JSON codec shared by every record of the program.
//
// A record is described once, by specialising Fields<T> with its members in
// field order; writing and reading both follow that description:
//   template <> struct json::Fields<Hello> {
//     static constexpr auto list = std::tuple{json::field("version", &Hello::Version), ...};
//   };
// Writing: members in field order; "<", ">", "&" escaped; bytes as padded
// base64; times as RFC 3339; an unset list (std::nullopt) as null; members
// marked omitEmpty() are left out when "", empty, false or 0.
// Reading: member names match without regard to ASCII case (an exact match is
// preferred), unknown members are ignored, missing members keep their value,
// null leaves a plain member alone and unsets an optional one.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "base/ascii.hpp"
#include "base/result.hpp"

namespace pellowbank::json {

using Bytes = std::vector<std::uint8_t>;
// A list that can also be unset (written as null).
template <class T>
using List = std::optional<std::vector<T>>;

// A point in time, UTC, with nanoseconds. The zero value is 0001-01-01.
struct Time {
  static constexpr std::int64_t kZeroUnix = -62135596800;
  std::int64_t unixSeconds = kZeroUnix;
  std::int32_t nanos = 0;

  static Time now();
  static Time fromSystem(std::chrono::system_clock::time_point tp);
  std::chrono::system_clock::time_point toSystem() const;
  std::int64_t unixMillis() const;  // floor of the sub-second part
  bool isZero() const { return unixSeconds == kZeroUnix && nanos == 0; }
  bool operator==(const Time&) const = default;
};
// RFC 3339 with the fraction's trailing zeros removed ("...05.5Z").
std::string formatRFC3339(const Time& t);
Result<Time> parseRFC3339(std::string_view text);

template <class C, class M>
struct FieldDesc {
  std::string_view key;
  M C::*member;
  bool omitEmpty;
};
template <class C, class M>
constexpr FieldDesc<C, M> field(std::string_view key, M C::*member) {
  return {key, member, false};
}
template <class C, class M>
constexpr FieldDesc<C, M> omitEmpty(std::string_view key, M C::*member) {
  return {key, member, true};
}

template <class T>
struct Fields;  // specialise per record

}  // namespace pellowbank::json

// How records are written and read: template machinery, not for callers.
#include "protocol/detail/json_walk.hpp"

namespace pellowbank::json {

// Compact text.
template <class T>
std::string marshal(const T& v) {
  detail::Writer w(false);
  detail::write(w, v);
  return w.take();
}

// Indented by two spaces, no trailing line break.
template <class T>
std::string marshalIndent(const T& v) {
  detail::Writer w(true);
  detail::write(w, v);
  return w.take();
}

// Reads one JSON text into `out`. Invalid JSON or a member of the wrong type
// is an error; `out` may then be partly filled.
template <class T>
Error unmarshal(std::string_view text, T& out) {
  auto v = detail::parse(text);
  if (!v) return v.error();
  return detail::read(*v, out, {});
}

template <class T>
Error fromValue(const boost::json::value& v, T& out) {
  return detail::read(v, out, {});
}

// A JSON string literal for `s`, escaped as records are.
std::string quote(std::string_view s);

}  // namespace pellowbank::json
