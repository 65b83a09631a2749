// Undoing a body's Content-Encoding for the inspector: gzip and deflate
// (Beast's inflate, the gzip header and the zlib wrapper read here), br
// where the build has libbrotli. Output is bounded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellowbank::tunnel::detail {

struct Decoded {
  std::string bytes;
  // "" when whole; "truncated" (the input or the output limit ended it
  // early), "decode_failed", "encoding_unsupported".
  std::string note;
};

// `content` coded by the comma-separated `codings` (applied in order, so
// undone from the last), at most `limit` bytes out. `complete`: the content
// is whole, so its end and gzip's checksum are checked.
Decoded decodeContent(std::string_view content, std::string_view codings, bool complete, std::size_t limit);

// Whether `codings` names nothing to undo ("" or "identity").
bool isIdentity(std::string_view codings);

}  // namespace pellowbank::tunnel::detail
