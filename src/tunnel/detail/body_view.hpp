// How the inspector shows a body's bytes: its kind (JSON pretty-printed,
// form fields, text, or a hex preview of binary).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pellowbank::tunnel::detail {

inline constexpr std::size_t kShownLimit = 1024 * 1024;  // text shown, decoded output
inline constexpr std::size_t kHexLimit = 4096;           // binary previewed
inline constexpr std::size_t kMaxFormFields = 1000;

struct Shown {
  std::string kind;  // "empty", "json", "form", "text", "binary"
  std::string text, hex;
  std::vector<std::vector<std::string>> fields;
  bool cut = false;  // the text was cut to kShownLimit
};

// `bytes` (decoded content) as shown, by its media type and by sniffing.
Shown showBody(std::string_view bytes, std::string_view contentType);

// JSON text re-indented by two spaces, tokens kept as written; nothing when
// it does not parse.
bool prettyJSON(std::string_view in, std::string& out);

// `hexdump -C` lines for the first kHexLimit bytes.
std::string hexPreview(std::string_view bytes);

// Whether `s` is UTF-8 throughout.
bool validUTF8(std::string_view s);

}  // namespace pellowbank::tunnel::detail
