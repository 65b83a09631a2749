// Running the downloaded WebView2 runtime installer only when it is the one
// its publisher signed. Windows only; used by the runtime offer.
#pragma once

#include <windows.h>

#include <string>

#include "base/result.hpp"

namespace pellowbank::shell::webview2 {

// Whether the installer may be fetched from `url`: https, or http to this
// computer (a test's server).
Error checkInstallerUrl(const std::string& url);

// Saves `bytes` in a folder made for this run, holds the file open for
// reading only (nobody can change it from then on), checks its Authenticode
// signature and that the signer's organisation is `publisher`, and runs it
// for the current user (no elevation), waiting for it. Gives its exit code;
// the folder is removed afterwards.
Result<DWORD> runSignedInstaller(const std::string& bytes, const std::string& publisher);

}  // namespace pellowbank::shell::webview2
