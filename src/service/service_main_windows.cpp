// pellowbank-service.exe: what the task of a tunnel service starts at the
// user's sign-in. A program without a console, so that no window opens:
//   pellowbank-service run --name NAME --port PORT --cli PATH
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/windows.hpp"
#include "service/service.hpp"
#include "service/service_run.hpp"
#include "service/unit.hpp"

namespace svc = pellowbank::service;
namespace win = pellowbank::platform::win;

int main() {
  int argc = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; wargv && i < argc; ++i) args.push_back(win::narrow(wargv[i]));
  if (wargv) LocalFree(wargv);
  std::string name, cli;
  int port = 0;
  bool run = !args.empty() && args[0] == "run";
  for (std::size_t i = 1; run && i + 1 < args.size(); i += 2) {
    if (args[i] == "--name") name = args[i + 1];
    else if (args[i] == "--cli") cli = args[i + 1];
    else if (args[i] == "--port") port = std::atoi(args[i + 1].c_str());
    else run = false;
  }
  if (!run || !svc::validName(name) || port < 1 || port > 65535 || cli.empty()) return 2;
  auto setup = svc::defaultSetup(cli);
  if (!setup) return 1;
  return svc::runService(cli, setup->logDir, port, name);
}
