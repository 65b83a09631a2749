// What the task of a tunnel service runs on Windows: the tunnel as a child
// without a window, its output in the tunnel's log, started again by the
// restart rule. Windows only.
#pragma once

#include <string>

namespace pellowbank::service {

// Runs `cliPath tunnel --port P --name N` until an exit that is not
// restarted, and gives that exit. The tunnel ends with this process.
int runService(const std::string& cliPath, const std::string& logDir, int port, const std::string& name);

}  // namespace pellowbank::service
