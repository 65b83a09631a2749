// When the desktop shell lets a WebDriver session drive its window.
#pragma once

#include <cstdlib>
#include <string_view>

namespace pellowbank::shell {

// WebKitWebDriver launches the program with WEBKIT_INSPECTOR_SERVER=HOST:PORT,
// and that variable alone already makes WebKit open its remote inspector
// there. Automation is allowed only then, and only on a loopback host, so a
// normal run never hands the window to a driver. `inspectorServer` is the
// variable's value, null when it is unset.
inline bool automationAllowed(const char* inspectorServer) {
  if (!inspectorServer) return false;
  std::string_view addr(inspectorServer);
  for (std::string_view host : {"127.0.0.1:", "localhost:", "[::1]:"}) {
    if (addr.substr(0, host.size()) != host) continue;
    std::string_view port = addr.substr(host.size());
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
      if (c < '0' || c > '9') return false;
    return true;
  }
  return false;
}

// Reads WEBKIT_INSPECTOR_SERVER once, before the web view starts, and gives
// whether automation is allowed. A value that is not allowed is removed from
// the environment: left there, WebKit would open its inspector on it anyway.
inline bool takeAutomationSetting() {
  const char* value = std::getenv("WEBKIT_INSPECTOR_SERVER");
  bool allowed = automationAllowed(value);
  if (value && !allowed) ::unsetenv("WEBKIT_INSPECTOR_SERVER");
  return allowed;
}

}  // namespace pellowbank::shell
