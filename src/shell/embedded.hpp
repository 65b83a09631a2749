// The page's files, compiled into the program, and how a request for one is
// answered.
#pragma once

#include <cstddef>
#include <string_view>

#include "shell/page.hpp"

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

// The headers every answer to the web view carries besides its type. The
// page may run only its own script and style (the shell's bridge script
// comes in through the web view's API, which the policy does not govern),
// load nothing from elsewhere, and hold no objects or frames; no type is
// guessed from the bytes; nothing is cached.
struct PageHeader {
  std::string_view name, value;
};
inline constexpr PageHeader kPageHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'none'; "
     "object-src 'none'; frame-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Cache-Control", "no-store"},
};

// The answer to a request from the web view for `uri`: a page file (200), or
// an empty 404 (no such file, or not the page's origin), or 405 for a method
// other than GET.
struct PageAnswer {
  int status;
  std::string_view reason;
  std::string_view contentType;  // empty without a body
  std::string_view body;
};
PageAnswer answerPageRequest(PageHost host, std::string_view method, std::string_view uri);

}  // namespace pellowbank::shell
