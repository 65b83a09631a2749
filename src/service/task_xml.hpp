// The Task Scheduler definition of a tunnel service, as the XML that
// registers it, and what status reads back from it. Pure text, so that it
// is tested on every system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellowbank::service {

struct TaskSpec {
  std::string user;         // DOMAIN\user: the task starts at their sign-in, as them
  std::string program;      // pellowbank-service.exe
  std::string name;         // the public name
  int port = 0;
  std::string cliPath;      // the client the runner starts
};

// The task: a sign-in trigger of the user, their own interactive logon at
// the least privilege, no time limit, batteries no reason to stop, one
// instance, and the runner's command line.
std::string taskXml(const TaskSpec& spec);
// The runner's arguments in a task's XML: "run --name N --port P --cli PATH".
std::string runnerArguments(const TaskSpec& spec);
// The port a task's XML gives the runner (or, failing that, names in its
// description); nullopt when none.
std::optional<int> portFromTaskXml(std::string_view xml);

}  // namespace pellowbank::service
