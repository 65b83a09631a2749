// Stands in for the WebView2 runtime's installer in tests: writes to the file
// named by PB_FAKE_INSTALLER_RECORD the arguments it was started with,
// whether it could open its own file for writing (it must not: the program
// holds it against changes while it runs) and what its folder holds, then
// waits PB_FAKE_INSTALLER_SLEEP_MS (as a real installer takes its time) and
// exits with PB_FAKE_INSTALLER_EXIT (0 when unset). It installs nothing.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  const char* record = std::getenv("PB_FAKE_INSTALLER_RECORD");
  if (record) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    HANDLE w = CreateFileW(self, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    bool writable = w != INVALID_HANDLE_VALUE;
    if (writable) CloseHandle(w);
    std::wstring folder(self);
    folder.resize(folder.find_last_of(L'\\') + 1);
    std::string names;
    WIN32_FIND_DATAW found;
    HANDLE f = FindFirstFileW((folder + L"*").c_str(), &found);
    if (f != INVALID_HANDLE_VALUE) {
      do {
        if (found.cFileName[0] == L'.') continue;
        char name[MAX_PATH * 3];
        WideCharToMultiByte(CP_UTF8, 0, found.cFileName, -1, name, sizeof name, nullptr, nullptr);
        names += std::string(names.empty() ? "" : " ") + name;
      } while (FindNextFileW(f, &found));
      FindClose(f);
    }
    if (FILE* out = std::fopen(record, "ab")) {
      std::fprintf(out, "args: %s\nself: %s\nfolder: %s\n", GetCommandLineA(), writable ? "writable" : "locked",
                   names.c_str());
      std::fclose(out);
    }
  }
  if (const char* sleep = std::getenv("PB_FAKE_INSTALLER_SLEEP_MS")) Sleep(static_cast<DWORD>(std::atoi(sleep)));
  const char* exitCode = std::getenv("PB_FAKE_INSTALLER_EXIT");
  return exitCode ? std::atoi(exitCode) : 0;
}
