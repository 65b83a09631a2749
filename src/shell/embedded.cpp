/*
 * Answers the web view's requests from the table of files compiled into the program. The method is
 * checked first, then the origin, and only then is the address cut down to a path and looked up.
 */
#include "shell/embedded.hpp"

namespace pellowbank::shell {

const EmbeddedFile* findEmbedded(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const EmbeddedFile* f = kEmbeddedFiles; f->path; ++f)
    if (path == f->path) return f;
  return nullptr;
}

const char* mimeType(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

PageAnswer answerPageRequest(PageHost host, std::string_view method, std::string_view uri) {
  if (method != "GET") return {405, "Method Not Allowed", {}, {}};
  if (!isPageAddress(host, uri)) return {404, "Not Found", {}, {}};
  std::string_view path = uri.substr(pageHome(host).size() - 1);  // from the home's last '/'
  path = path.substr(0, path.find_first_of("?#"));
  const EmbeddedFile* f = findEmbedded(path);
  if (!f) return {404, "Not Found", {}, {}};
  // The type follows the table's path, so a request for "/" gets index.html's.
  return {200, "OK", mimeType(f->path), {reinterpret_cast<const char*>(f->data), f->size}};
}

}  // namespace pellowbank::shell
