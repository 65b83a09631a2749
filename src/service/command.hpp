// Running a program and collecting what it prints.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace pellowbank::service {

struct CommandOutput {
  int status = -1;  // the exit status; -1 when a signal ended it
  std::string out;
  std::string err;
};

// Runs argv[0] (found on PATH) without a shell, standard input from
// /dev/null. Each output is kept up to 1 MiB; a program still running after
// 60 s is killed. A program that cannot be started is an error with ENOENT.
Result<CommandOutput> runCommand(const std::vector<std::string>& argv);

}  // namespace pellowbank::service
