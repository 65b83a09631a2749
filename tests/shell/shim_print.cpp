// Prints the page's shim for a host, so the page tests can run it:
//   shell_shim_print webkit|webview2 METHOD...
#include <cstdio>
#include <string>
#include <vector>

#include "shell/page.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string host = argv[1];
  if (host != "webkit" && host != "webview2") return 2;
  std::vector<std::string> methods(argv + 2, argv + argc);
  auto shim = pellowbank::shell::shimSource(
      host == "webkit" ? pellowbank::shell::PageHost::webkit : pellowbank::shell::PageHost::webview2, methods);
  std::fwrite(shim.data(), 1, shim.size(), stdout);
  return 0;
}
