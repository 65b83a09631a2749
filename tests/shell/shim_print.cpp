// Prints what the shells give the page, so the page tests can use the same:
//   shell_shim_print webkit|webview2 METHOD...   the bridge script for a host
//   shell_shim_print headers                     the headers of every page file,
//                                                one "Name: value" a line
#include <cstdio>
#include <string>
#include <vector>

#include "shell/embedded.hpp"
#include "shell/page.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string host = argv[1];
  if (host == "headers") {
    for (const auto& h : pellowbank::shell::kPageHeaders)
      std::printf("%.*s: %.*s\n", static_cast<int>(h.name.size()), h.name.data(), static_cast<int>(h.value.size()),
                  h.value.data());
    return 0;
  }
  if (host != "webkit" && host != "webview2") return 2;
  std::vector<std::string> methods(argv + 2, argv + argc);
  auto shim = pellowbank::shell::shimSource(
      host == "webkit" ? pellowbank::shell::PageHost::webkit : pellowbank::shell::PageHost::webview2, methods);
  std::fwrite(shim.data(), 1, shim.size(), stdout);
  return 0;
}
