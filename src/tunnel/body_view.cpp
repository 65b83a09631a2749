/*
 * Prepares a message body for display. showBody() tries the kinds in a fixed order: empty, form,
 * JSON, text, binary, going by the media type first and by the bytes where that does not settle
 * it. A body that fails to parse as JSON falls through to text and then to a hex dump. Each form
 * of output has its own limit, so a huge body cannot produce a huge view.
 */
#include "tunnel/detail/body_view.hpp"

#include <boost/json/parse.hpp>

#include "base/ascii.hpp"

namespace pellowbank::tunnel::detail {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text cut to `limit` where a UTF-8 character begins.
std::string cutText(std::string_view s, std::size_t limit, bool* cut) {
  // `cut` is written only when text is dropped, so the caller must have it false beforehand.
  if (s.size() <= limit) return std::string(s);
  *cut = true;
  // Steps back over continuation bytes. With limit 4, "abc" plus a two-byte character has its
  // second byte at index 4, so the cut moves to 3 and leaves "abc".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string formDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. A '%' without two hex digits after it is kept
      // as written.
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::vector<std::string>> formFields(std::string_view s) {
  std::vector<std::vector<std::string>> out;
  while (!s.empty() && out.size() < kMaxFormFields) {
    auto amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (pair.empty()) continue;
    // Split before decoding, so an encoded '=' or '&' stays inside its name or value. Only the
    // first '=' separates: "a=b=c" gives "a" and "b=c".
    auto eq = pair.find('=');
    out.push_back({formDecode(pair.substr(0, eq)),
                   eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1))});
  }
  return out;
}

// Text a person reads: UTF-8 without control bytes other than layout.
bool looksLikeText(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7F) return false;
  }
  return validUTF8(s);
}

bool isTextType(std::string_view media) {
  if (media.starts_with("text/") || media.ends_with("+xml") || media.ends_with("+json") || media.ends_with("/json"))
    return true;
  for (std::string_view t : {"application/xml", "application/javascript", "application/ecmascript",
                             "application/x-javascript", "application/graphql"})
    if (media == t) return true;
  return false;
}

}  // namespace

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length, 0 meaning invalid. 0xC0 and 0xC1 are refused because they
    // could only begin overlong forms, and bytes above 0xF4 because they lie beyond Unicode's
    // range.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 && c >= 0xC2 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    if (n == 3) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0)) return false;  // overlong, surrogates
    }
    if (n == 4) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      // After 0xF0 a second byte below 0x90 is overlong; after 0xF4 one from 0x90 up would pass
      // U+10FFFF.
      if ((c == 0xF0 && d < 0x90) || (c == 0xF4 && d >= 0x90)) return false;
    }
    i += n;
  }
  return true;
}

// The parse only validates; the output is the original text with new spacing, so numbers, escapes,
// key order and repeated keys stay as sent. The loop relies on that check for closed strings and
// balanced brackets. On failure `out` is left untouched.
bool prettyJSON(std::string_view in, std::string& out) {
  boost::json::parse_options opts;
  // Also bounds the indentation, to 256 * 2 = 512 spaces a line.
  opts.max_depth = 256;
  boost::system::error_code ec;
  (void)boost::json::parse(in, ec, {}, opts);
  if (ec) return false;
  out.clear();
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  // Stops only once `out` is longer than the limit, so that the caller's cutText() still sees an
  // excess and sets the cut flag.
  for (std::size_t i = 0; i < in.size() && out.size() <= kShownLimit; ++i) {
    const char c = in[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"': {
        // Copied as written, escapes included.
        std::size_t j = i + 1;
        while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
        out.append(in.substr(i, j + 1 - i));
        // `j` is at the closing quote, which the loop's own ++i then steps over.
        i = j;
        break;
      }
      case '{':
      case '[': {
        // Looks ahead past blanks so that an empty container stays on one line: "[ ]" becomes
        // "[]".
        std::size_t j = i + 1;
        while (j < in.size() && isSpace(in[j])) ++j;
        out += c;
        if (j < in.size() && in[j] == (c == '{' ? '}' : ']')) {
          out += in[j];
          i = j;
        } else {
          ++depth;
          newline();
        }
        break;
      }
      case '}':
      case ']':
        // Lowered before the newline, so the bracket lines up with the line that opened it.
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return true;
}

std::string hexPreview(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  bytes = bytes.substr(0, kHexLimit);
  std::string out;
  for (std::size_t line = 0; line < bytes.size(); line += 16) {
    char offset[9];
    // Writes eight hex digits, highest first: the second row, at 16, starts with 00000010.
    for (int k = 7; k >= 0; --k) offset[7 - k] = kHex[(line >> (k * 4)) & 0xF];
    out.append(offset, 8);
    out += "  ";
    std::string ascii;
    for (std::size_t k = 0; k < 16; ++k) {
      if (k == 8) out += ' ';
      if (line + k < bytes.size()) {
        unsigned char c = static_cast<unsigned char>(bytes[line + k]);
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        out += ' ';
        ascii += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
      } else {
        // Pads a short last row so that its text column lines up with the others.
        out += "   ";
      }
    }
    out += " |" + ascii + "|\n";
  }
  return out;
}

Shown showBody(std::string_view bytes, std::string_view contentType) {
  Shown s;
  if (bytes.empty()) {
    s.kind = "empty";
    return s;
  }
  std::string media = ascii::lower(contentType.substr(0, contentType.find(';')));
  media.erase(0, media.find_first_not_of(" \t"));
  // For a blank type find_last_not_of() gives npos, and npos + 1 wraps to 0, which leaves `media`
  // empty.
  media.erase(media.find_last_not_of(" \t") + 1);
  if (media == "application/x-www-form-urlencoded") {
    s.kind = "form";
    s.text = cutText(bytes, kShownLimit, &s.cut);
    // Parsed from the whole body, not from the cut text, so a field is not broken at the display
    // limit.
    s.fields = formFields(bytes);
    return s;
  }
  const bool jsonType = media.ends_with("/json") || media.ends_with("+json");
  const auto first = bytes.find_first_not_of(" \t\r\n");
  const bool jsonShape = first != std::string_view::npos && (bytes[first] == '{' || bytes[first] == '[');
  // The shape of the bytes counts only when the declared type is not a text one: text/plain
  // starting with '[' stays as sent.
  if ((jsonType || (jsonShape && !isTextType(media))) && prettyJSON(bytes, s.text)) {
    s.kind = "json";
    s.text = cutText(s.text, kShownLimit, &s.cut);
    return s;
  }
  // A declared text type is enough here, even if the bytes are not valid UTF-8.
  if (isTextType(media) || looksLikeText(bytes)) {
    s.kind = "text";
    s.text = cutText(bytes, kShownLimit, &s.cut);
    return s;
  }
  s.kind = "binary";
  s.hex = hexPreview(bytes);
  return s;
}

}  // namespace pellowbank::tunnel::detail
