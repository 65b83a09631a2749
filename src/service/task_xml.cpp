/*
 * Builds the XML that registers a tunnel as a Windows scheduled task, and finds the port again in
 * such XML. taskXml puts the port in two places, the runner's arguments and the description, and
 * portFromTaskXml searches for the words that precede it there. The wording on the writing and
 * reading sides must therefore change together. Reading is a plain text search between tags, not
 * XML parsing.
 */
#include "service/task_xml.hpp"

namespace pellowbank::service {

namespace {

// Goes over the input once, so the ampersands it writes are not escaped again.
std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string runnerArguments(const TaskSpec& spec) {
  // Names and ports are plain words (the name rule); the path is quoted, as
  // Windows splits a command line ('"' cannot be in a Windows path).
  return "run --name " + spec.name + " --port " + std::to_string(spec.port) + " --cli \"" + spec.cliPath + "\"";
}

std::string taskXml(const TaskSpec& spec) {
  const std::string user = escaped(spec.user);
  // PT0S means no time limit; left out, Task Scheduler's default would stop the tunnel after three
  // days. IgnoreNew drops a second start while the runner is still running.
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
         "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
         "  <RegistrationInfo>\n"
         "    <Description>Pellowbank: keeps localhost:" + std::to_string(spec.port) + " published as " +
         escaped(spec.name) + " while you are signed in</Description>\n"
         "  </RegistrationInfo>\n"
         "  <Triggers>\n"
         "    <LogonTrigger><Enabled>true</Enabled><UserId>" + user + "</UserId></LogonTrigger>\n"
         "  </Triggers>\n"
         "  <Principals>\n"
         "    <Principal><UserId>" + user +
         "</UserId><LogonType>InteractiveToken</LogonType><RunLevel>LeastPrivilege</RunLevel></Principal>\n"
         "  </Principals>\n"
         "  <Settings>\n"
         "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
         "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
         "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
         "    <StartWhenAvailable>true</StartWhenAvailable>\n"
         "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
         "    <Enabled>true</Enabled>\n"
         "  </Settings>\n"
         "  <Actions>\n"
         "    <Exec>\n"
         "      <Command>" + escaped(spec.program) + "</Command>\n"
         "      <Arguments>" + escaped(runnerArguments(spec)) + "</Arguments>\n"
         "    </Exec>\n"
         "  </Actions>\n"
         "</Task>\n";
}

namespace {

// The port after `key` within [from, to) of the text.
std::optional<int> portAfter(std::string_view text, std::string_view key, std::size_t from, std::size_t to) {
  auto at = text.find(key, from);
  if (at == std::string_view::npos || at >= to) return std::nullopt;
  int port = 0;
  std::size_t i = at + key.size(), digits = 0;
  // Six digits at most keep the int far from overflow: 70000 is read whole and then refused by the
  // range test.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 6; ++i, ++digits)
    port = port * 10 + (text[i] - '0');
  if (digits == 0 || port < 1 || port > 65535) return std::nullopt;
  return port;
}

// Looks only in the first such element, and only if its opening tag has no attributes. Without a
// closing tag the search runs to the end of the text.
std::optional<int> portIn(std::string_view xml, std::string_view element, std::string_view key) {
  auto open = xml.find("<" + std::string(element) + ">");
  if (open == std::string_view::npos) return std::nullopt;
  auto close = xml.find("</" + std::string(element) + ">", open);
  return portAfter(xml, key, open, close == std::string_view::npos ? xml.size() : close);
}

}  // namespace

std::optional<int> portFromTaskXml(std::string_view xml) {
  // The runner's arguments say it; the description says it too, for a
  // scheduler that keeps no action it cannot run itself (wine's).
  if (auto port = portIn(xml, "Arguments", "--port ")) return port;
  return portIn(xml, "Description", "keeps localhost:");
}

}  // namespace pellowbank::service
