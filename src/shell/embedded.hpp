// The page's files, compiled into the program.
#pragma once

#include <cstddef>
#include <string_view>

namespace pellowbank::shell {

struct EmbeddedFile {
  const char* path;  // "/index.html"
  const unsigned char* data;
  std::size_t size;
};

// Ends with an entry whose path is null.
extern const EmbeddedFile kEmbeddedFiles[];

// The file for a request path ("/" gives index.html), or nullptr.
const EmbeddedFile* findEmbedded(std::string_view path);
// The MIME type for a file name.
const char* mimeType(std::string_view path);

}  // namespace pellowbank::shell
