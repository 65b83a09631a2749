// Windows helpers shared by the Windows implementations: text conversion and
// the system's error texts. Windows builds only; no <windows.h> here.
#pragma once

#ifdef _WIN32

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace pellowbank::platform::win {

// A system error code (GetLastError), kept with its text.
struct WinError {
  unsigned long code = 0;
};

// UTF-8 <-> UTF-16. Invalid input is replaced, never rejected.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's text for an error code, without the trailing line break.
std::string systemMessage(unsigned long code);

// The system's text for `code` alone, typed WinError.
Error fromCode(unsigned long code);
// Same for GetLastError().
Error lastError();

// "op path: <system text>", typed SysError with the nearest errno value (so
// callers can test for ENOENT on every platform) and WinError with the code.
Error fileError(std::string_view op, std::string_view path, unsigned long code);

// An environment variable read as UTF-16 and given as UTF-8; empty when unset.
std::string getEnv(const wchar_t* name);

}  // namespace pellowbank::platform::win

#endif
