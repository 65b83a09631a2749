// The command that sends a kept request again to the local site with curl,
// quoted for a POSIX shell or for PowerShell (curl.exe). Exact bytes where
// a shell can carry them: PowerShell gets bodies, and headers it would
// mangle (quotes, non-ASCII), through files it writes first.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tunnel/local_dialer.hpp"

namespace pellowbank::tunnel {

enum class CurlShell { Posix, PowerShell };
#ifdef _WIN32
inline constexpr CurlShell kPlatformShell = CurlShell::PowerShell;
#else
inline constexpr CurlShell kPlatformShell = CurlShell::Posix;
#endif

struct CurlRequest {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length and Transfer-Encoding are left to curl
  std::string body;        // the content (de-chunked)
  bool bodyWhole = true;   // false: only its start was kept (the command says so)
};

std::string curlCommand(const CurlRequest& r, const LocalSite& site, CurlShell shell);

}  // namespace pellowbank::tunnel
