// The JSON codec's machinery: walking a record's Fields<T> to write it and
// to read it. Included by json.hpp after the declarations it needs; callers
// use json.hpp.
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

namespace detail {

// A type counts as a record once Fields<T> has a `list`, so specialising Fields is all that a new
// record needs. The specialisation must come before the first use, because the answer is fixed
// then.
template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(Fields<T>::list)>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Appends JSON text piece by piece and keeps no tree. The caller supplies the order: key() before
// each value in an object, element() before each value in an array, and a matching end for every
// begin.
class Writer {
 public:
  explicit Writer(bool indent) : indent_(indent) {}
  // Moves the text out, so call it last.
  std::string take() { return std::move(out_); }

  void null() { out_ += "null"; }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void integer(std::int64_t v) { out_ += std::to_string(v); }
  void unsignedInteger(std::uint64_t v) { out_ += std::to_string(v); }
  void number(double v);  // the shortest form that reads back the same; null when not finite
  void string(std::string_view s);
  void bytes(const Bytes& b);
  void time(const Time& t);

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  void key(std::string_view k);  // also places the comma and the line break
  void element();                // before each array element

 private:
  void open(char c);
  void close(char c);
  void newline();
  bool indent_;
  int depth_ = 0;
  bool first_ = true;
  std::string out_;
};

template <class T>
bool isEmpty(const T& v) {
  // Decides what omitEmpty leaves out: "", false, 0, an empty vector, an unset optional, and an
  // optional holding an empty vector. An optional that holds 0 or "" is kept, and a record is
  // never empty.
  if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (IsOptional<T>::value) {
    if (!v) return true;
    if constexpr (IsVector<typename T::value_type>::value) return v->empty();
    else return false;
  } else return false;
}

template <class T>
void write(Writer& w, const T& v) {
  // The order of the tests matters: bool is an integral type and has to be caught before the
  // integers, and Bytes comes before the vector case so that it takes its own form.
  if constexpr (std::is_same_v<T, std::string>) w.string(v);
  else if constexpr (std::is_same_v<T, bool>) w.boolean(v);
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) w.integer(v);
  else if constexpr (std::is_integral_v<T>) w.unsignedInteger(v);
  else if constexpr (std::is_same_v<T, double>) w.number(v);
  else if constexpr (std::is_same_v<T, Bytes>) w.bytes(v);
  else if constexpr (std::is_same_v<T, Time>) w.time(v);
  else if constexpr (IsOptional<T>::value) {
    if (v) write(w, *v);
    else w.null();
  } else if constexpr (IsVector<T>::value) {
    w.beginArray();
    for (const auto& e : v) {
      w.element();
      write(w, e);
    }
    w.endArray();
  } else if constexpr (IsRecord<T>::value) {
    w.beginObject();
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            const auto& m = v.*(fd.member);
            // Checked before key(), which already writes the comma; skipping later would leave a
            // key without a value.
            if (fd.omitEmpty && isEmpty(m)) return;
            w.key(fd.key);
            write(w, m);
          };
          (one(f), ...);
        },
        Fields<T>::list);
    w.endObject();
  } else {
    // The condition depends on T, so the build stops only when an unsupported type is really used.
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

Error typeError(const boost::json::value& v, std::string_view want, std::string_view key);
Result<Bytes> decodeBytes(std::string_view s);

template <class T>
Error read(const boost::json::value& v, T& out, std::string_view key) {
  if constexpr (IsOptional<T>::value) {
    // Null and an empty array stay distinct for an optional vector: null clears it, while [] sets
    // it to an empty vector.
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (auto e = read(v, inner, key)) return e;
    out = std::move(inner);
    return {};
  } else {
    // Null leaves any other type untouched, so a field of a fresh record keeps its default.
    if (v.is_null()) return {};
    if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return typeError(v, "string", key);
      out.assign(v.get_string().data(), v.get_string().size());
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) return typeError(v, "bool", key);
      out = v.get_bool();
    } else if constexpr (std::is_integral_v<T>) {
      // The number must fit T, or it is a type error: 300 is refused for an 8-bit field and -1 for
      // an unsigned one. A value parsed as a double is refused as well, even 1.0.
      if (v.is_int64()) {
        auto x = v.get_int64();
        if ((std::is_signed_v<T> && (x < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                                     x > static_cast<std::int64_t>(std::numeric_limits<T>::max()))) ||
            (!std::is_signed_v<T> && (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<T>::max())))
          return typeError(v, "integer", key);
        out = static_cast<T>(x);
      } else if (v.is_uint64()) {
        auto x = v.get_uint64();
        if (x > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return typeError(v, "integer", key);
        out = static_cast<T>(x);
      } else {
        return typeError(v, "integer", key);
      }
    } else if constexpr (std::is_same_v<T, double>) {
      // Whole numbers are parsed as integers, so 5 has to be accepted here beside 5.0. Integers
      // beyond 53 bits may be rounded.
      if (v.is_double()) out = v.get_double();
      else if (v.is_int64()) out = static_cast<double>(v.get_int64());
      else if (v.is_uint64()) out = static_cast<double>(v.get_uint64());
      else return typeError(v, "number", key);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      if (!v.is_string()) return typeError(v, "base64 string", key);
      auto b = decodeBytes(std::string_view(v.get_string().data(), v.get_string().size()));
      if (!b) return b.error();
      out = std::move(*b);
    } else if constexpr (std::is_same_v<T, Time>) {
      if (!v.is_string()) return typeError(v, "time", key);
      auto t = parseRFC3339(std::string_view(v.get_string().data(), v.get_string().size()));
      if (!t) return t.error();
      out = *t;
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return typeError(v, "array", key);
      // Collected aside, so that a bad element leaves `out` as it was. Each element starts from a
      // fresh item and reports errors under the array's key.
      T items;
      items.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) {
        typename T::value_type item{};
        if (auto err = read(e, item, key)) return err;
        items.push_back(std::move(item));
      }
      out = std::move(items);
    } else if constexpr (IsRecord<T>::value) {
      if (!v.is_object()) return typeError(v, "object", key);
      // Fields are read straight into `out`: absent ones keep their value, and after an error
      // those already read keep the new one. Keys that match no field are ignored.
      for (const auto& kv : v.get_object()) {
        std::string_view k(kv.key().data(), kv.key().size());
        Error err;
        bool matched = false;
        // `matched` lets one key fill at most one field. Errors name the key from Fields, not the
        // spelling in the input.
        auto tryField = [&](const auto& fd, bool exact) {
          if (matched) return;
          if (exact ? fd.key == k : ascii::equalFold(fd.key, k)) {
            matched = true;
            err = read(kv.value(), out.*(fd.member), fd.key);
          }
        };
        // An exact match is tried over all the fields before a match that ignores case, so "Name"
        // goes to a field "Name" even if "name" is listed first. Both "name" and "NAME" in one
        // object reach the same field, and the later one wins unless it is null.
        std::apply([&](const auto&... f) { (tryField(f, true), ...); }, Fields<T>::list);
        std::apply([&](const auto&... f) { (tryField(f, false), ...); }, Fields<T>::list);
        if (err) return err;
      }
    } else {
      static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
    return {};
  }
}

Result<boost::json::value> parse(std::string_view text);

}  // namespace detail

}  // namespace pellowbank::json
