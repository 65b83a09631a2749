// Stands in for the WebView2 runtime's installer in tests: writes the
// arguments it was started with to the file named by PB_FAKE_INSTALLER_RECORD
// and exits with PB_FAKE_INSTALLER_EXIT (0 when unset). It installs nothing.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main() {
  const char* record = std::getenv("PB_FAKE_INSTALLER_RECORD");
  if (record) {
    if (FILE* f = std::fopen(record, "ab")) {
      std::fprintf(f, "%s\n", GetCommandLineA());
      std::fclose(f);
    }
  }
  const char* exitCode = std::getenv("PB_FAKE_INSTALLER_EXIT");
  return exitCode ? std::atoi(exitCode) : 0;
}
