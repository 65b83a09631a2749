/*
 * Writes JSON text piece by piece and converts the text forms of times, bytes and whole documents
 * back. Writer appends to one output string, and its depth and first-element flag carry the layout
 * from call to call, so each open needs its close and a key comes before its value. Strings, byte
 * arrays and times all end in appendEscaped, which keeps the output valid UTF-8. Times are whole
 * seconds plus a non-negative nanosecond part, and both fromSystem and parseRFC3339 keep to that.
 */
#include "protocol/json.hpp"

#include <boost/json/parse.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "crypto/crypto.hpp"

namespace pellowbank::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms and 0xF5 upwards lies past U+10FFFF, so these
  // lead bytes are refused, as is a stray continuation byte.
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The lead byte does not rule out overlong forms or surrogates: E0 80 80 decodes to 0 and ED A0
  // 80 to U+D800, and both are refused here.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

void appendEscaped(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";  // invalid UTF-8 becomes the replacement character
      // Only one byte is skipped, so a valid character right after a broken sequence survives: E2
      // 82 41 gives two replacement characters and then "A".
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

const char* kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

// Reads exactly n digits at pos. On false, out may be untouched or hold a partial value.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

// ---- time ----

Time Time::now() { return fromSystem(std::chrono::system_clock::now()); }

Time Time::fromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  std::int64_t sec = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  // Division truncates towards zero, so a time before 1970 can leave a negative remainder.
  // Borrowing a second fixes that: -1.5 s first gives -1 and -500000000, then -2 and 500000000.
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  return Time{sec, static_cast<std::int32_t>(rem)};
}

std::chrono::system_clock::time_point Time::toSystem() const {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(unixSeconds) + nanoseconds(nanos)));
}

// Since nanos is never negative, adding it also works before 1970: -2 s and 500000000 ns give
// -1500.
std::int64_t Time::unixMillis() const { return unixSeconds * 1000 + nanos / 1000000; }

std::string formatRFC3339(const Time& t) {
  using namespace std::chrono;
  std::int64_t days = t.unixSeconds / 86400;
  std::int64_t secs = t.unixSeconds % 86400;
  // The same borrowing for days: second -1 becomes day -1 and 86399, which is
  // 1969-12-31T23:59:59Z.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  std::string out = buf;
  // With nanos nonzero, the trimming loop stops at a nonzero digit before it can reach the dot;
  // 500000000 ends as ".5".
  if (t.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nanos);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += 'Z';
  return out;
}

Result<Time> parseRFC3339(std::string_view s) {
  auto bad = [&] { return Error::New("parsing time \"" + std::string(s) + "\": not RFC 3339"); };
  int y, mo, d, h, mi, se;
  // The length test has to precede the fixed-index reads. 20 is the shortest form: 19 characters
  // of date and time, then "Z".
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return bad();
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    int scale = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are consumed but dropped, so longer fractions are truncated. For
      // ".5" the loop leaves 5 at scale 1, and the padding below makes it 500000000.
      if (scale < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++scale;
      }
      ++i;
    }
    if (i == start) return bad();
    for (; scale < 9; ++scale) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates such as 30 February. A leap second written as 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad();
  std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  // Subtracting the offset turns local time into UTC: 12:00:00+02:00 becomes 10:00:00Z.
  return Time{days * 86400 + h * 3600 + mi * 60 + se - offset, static_cast<std::int32_t>(nanos)};
}

// ---- writer ----

namespace detail {

void Writer::string(std::string_view s) { appendEscaped(out_, s); }

void Writer::number(double v) {
  // JSON has no spelling for NaN or infinity.
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  char buf[32];
  // Without a precision, to_chars gives the shortest text that reads back as the same double,
  // whatever the locale. It writes no NUL, so r.ptr marks the end.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::bytes(const Bytes& b) { appendEscaped(out_, crypto::base64(b)); }

void Writer::time(const Time& t) { appendEscaped(out_, formatRFC3339(t)); }

void Writer::newline() {
  if (!indent_) return;
  out_ += '\n';
  out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void Writer::open(char c) {
  out_ += c;
  ++depth_;
  first_ = true;
}

// The depth drops before the line break, so the bracket lines up with the line that opened it. An
// empty container gets no break and stays "[]" or "{}". Clearing first_ makes the finished
// container count as an element of its parent, so the next sibling gets a comma.
void Writer::close(char c) {
  --depth_;
  if (!first_) newline();
  out_ += c;
  first_ = false;
}

// The comma goes in front of an element, so none is left trailing before the closing bracket.
void Writer::element() {
  if (!first_) out_ += ',';
  first_ = false;
  newline();
}

void Writer::key(std::string_view k) {
  element();
  appendEscaped(out_, k);
  out_ += indent_ ? ": " : ":";
}

// An empty key means the value has no member name to report, as at the top level.
Error typeError(const boost::json::value& v, std::string_view want, std::string_view key) {
  std::string t = "json: cannot read ";
  t += kindName(v);
  t += " as ";
  t += want;
  if (!key.empty()) {
    t += " for member \"";
    t += key;
    t += '"';
  }
  return Error::New(std::move(t));
}

Result<Bytes> decodeBytes(std::string_view s) {
  auto b = crypto::base64Decode(s);
  if (!b) return Error::New("json: illegal base64 data");
  return b;
}

Result<boost::json::value> parse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec) return Error::New("json: invalid JSON: " + ec.message());
  return v;
}

}  // namespace detail

std::string quote(std::string_view s) {
  std::string out;
  appendEscaped(out, s);
  return out;
}

}  // namespace pellowbank::json
