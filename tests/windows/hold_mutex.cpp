// Holds a named mutex the way a running copy of the program does, without a
// window to hand over to (for one, a copy still at its runtime offer), for
// the seconds given:  pb_hold_mutex NAME SECONDS
#include <windows.h>

#include <cstdlib>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  HANDLE m = CreateMutexW(nullptr, TRUE, (std::wstring(L"Local\\") + argv[1]).c_str());
  if (!m) return 1;
  Sleep(static_cast<DWORD>(std::wcstol(argv[2], nullptr, 10)) * 1000);
  CloseHandle(m);
  return 0;
}
