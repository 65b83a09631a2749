// The WebView2 runtime as the Windows shell finds it: the loader's entry
// points from WebView2Loader.dll beside the program, and the check (with the
// offer to install) that runs before the window is made. Windows only.
#pragma once

#include <windows.h>

#include <string>

#include "WebView2.h"
#include "base/result.hpp"

namespace pellowbank::shell::webview2 {

// The system's text for an HRESULT with its code: "text (0x80070002)".
std::string hresultText(HRESULT hr);

struct Loader {
  HRESULT(STDAPICALLTYPE* createEnvironment)
  (PCWSTR browserFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* options,
   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) = nullptr;
  HRESULT(STDAPICALLTYPE* availableVersion)(PCWSTR browserFolder, LPWSTR* version) = nullptr;
  HRESULT(STDAPICALLTYPE* compareVersions)(PCWSTR a, PCWSTR b, int* result) = nullptr;
};

// Loads WebView2Loader.dll from the program's own folder, never from the
// search path (a planted copy elsewhere must not run in our process).
Result<Loader> loadLoader();

// The oldest runtime that has every interface the shell uses.
inline constexpr const wchar_t* kMinimumRuntime = L"101.0.1210.39";

// The installed runtime's version, or an error when there is none or it is
// older than kMinimumRuntime.
Result<std::string> installedRuntime(const Loader& loader);

// The payload of the error the user chose: the offer was answered "No", or
// the download was cancelled.
struct RuntimeDeclined {};

// Makes sure a runtime is there. When it is not, asks the user; on "Yes"
// downloads the installer from `installerUrl` (verified TLS; bounded by a
// stall limit, not by its length), runs it when `publisher` signed it, and
// checks again, while a small window shows how far it is. An error says why
// there is still no runtime.
Error ensureRuntime(const Loader& loader, const std::string& installerUrl, const std::string& publisher);

}  // namespace pellowbank::shell::webview2
