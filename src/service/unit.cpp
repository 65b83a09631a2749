/*
 * Makes the names and text of a tunnel's systemd units and reads them back, without touching files
 * or processes. One template serves all tunnels: the instance name fills its %i, and the drop-in
 * from portDropInText sets the variable its command line uses. isOurTemplate and portFromDropIn
 * recognise this text by kHeader and kPortVariable, so a change to either constant would make them
 * miss units already on disk.
 */
#include "service/unit.hpp"

#include "base/ascii.hpp"

#include <charconv>

namespace pellowbank::service {

namespace {

constexpr std::string_view kHeader = "# A Pellowbank tunnel kept running for this user";
constexpr std::string_view kPortVariable = "Environment=PELLOWBANK_PORT=";

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string instanceUnit(std::string_view name) { return "pellowbank-tunnel@" + std::string(name) + ".service"; }

std::string dropInFolder(std::string_view name) { return instanceUnit(name) + ".d"; }

bool validName(std::string_view name) {
  // The length is tested first, so front and back are never called on an empty name.
  if (name.size() < 3 || name.size() > 32 || !alnum(name.front()) || !alnum(name.back())) return false;
  if (name.substr(0, 4) == "xn--") return false;
  for (char c : name)
    if (!alnum(c) && c != '-') return false;
  return true;
}

// The text must depend on nothing but the path, because templateStep and the search for a packaged
// copy compare it whole.
std::string templateText(std::string_view cliPath) {
  std::string out(kHeader);
  out += R"(.
# The instance is the public name; a drop-in beside it sets the port.
# `pellowbank-cli service install --port P --name N` writes that drop-in and
# starts the instance, `pellowbank-cli service uninstall --name N` ends it.

[Unit]
Description=Pellowbank tunnel %i

[Service]
Type=exec
ExecStart=)";
  out += quoteExecutable(cliPath);
  out += R"( tunnel --name %i --port ${PELLOWBANK_PORT}
# A crash or another failure comes back after a pause. A refusal (exit 3:
# the name is taken, the device revoked) and a usage error (exit 2) need the
# user, so they end it.
Restart=on-failure
RestartSec=10
RestartPreventExitStatus=2 3

[Install]
WantedBy=default.target
)";
  return out;
}

bool isOurTemplate(std::string_view text) { return text.substr(0, kHeader.size()) == kHeader; }

TemplateStep templateStep(bool packagedServes, const std::optional<std::string>& userTemplate,
                          std::string_view wanted) {
  bool ours = userTemplate && isOurTemplate(*userTemplate);
  // systemd prefers a unit in the user's folder to a packaged one of the same name, so our own
  // copy would hide the package's and is removed. A copy the user wrote is kept in either case.
  if (packagedServes) return ours ? TemplateStep::Remove : TemplateStep::Keep;
  if (!userTemplate || (ours && *userTemplate != wanted)) return TemplateStep::Write;
  return TemplateStep::Keep;
}

std::string portDropInText(int port) {
  return "# Written by pellowbank-cli service install.\n[Service]\n" + std::string(kPortVariable) +
         std::to_string(port) + "\n";
}

std::optional<int> portFromDropIn(std::string_view text) {
  std::optional<int> port;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.substr(0, kPortVariable.size()) != kPortVariable) continue;
    line.remove_prefix(kPortVariable.size());
    int value = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    // The whole rest of the line must be a number in range, so "8080x" is skipped. The last valid
    // line wins, as with repeated assignments in systemd.
    if (ec == std::errc() && end == line.data() + line.size() && value >= 1 && value <= 65535) port = value;
  }
  return port;
}

// Quotes and backslashes are not escaped, so the path must have passed fitsUnitCommand. For
// example, /opt/50% off/cli becomes "/opt/50%% off/cli", quotes included.
std::string quoteExecutable(std::string_view path) {
  bool plain = !path.empty();
  for (char c : path)
    if (c == ' ' || c == '\t' || c == ';' || c == '%' || c == '$') plain = false;
  if (plain) return std::string(path);
  // A "%" would start a specifier, so it is doubled. systemd expands no
  // variable in the program word: a "$" stays single.
  std::string out = "\"";
  for (char c : path) {
    if (c == '%') out += c;
    out += c;
  }
  return out + "\"";
}

std::string lastAddress(std::string_view log) {
  constexpr std::string_view kReady = "tunnel ready: ";
  // Searches from the end, because each restart may announce a new address.
  std::size_t at = log.rfind(kReady);
  if (at == std::string_view::npos) return "";
  log.remove_prefix(at + kReady.size());
  return std::string(log.substr(0, log.find_first_of("\r\n \t")));
}

std::vector<std::string> journalCommand(const std::string& unit, bool asSystemUnit, unsigned uid) {
  std::vector<std::string> cmd{"journalctl", (asSystemUnit ? "--unit=" : "--user-unit=") + unit};
  if (asSystemUnit) cmd.push_back("_UID=" + std::to_string(uid));
  // The cat format prints bare messages without time or host, which is what lastAddress searches.
  // An announcement older than the newest 200 lines is not found.
  for (const char* arg : {"-n", "200", "-o", "cat", "--no-pager", "-q"}) cmd.emplace_back(arg);
  return cmd;
}

bool fitsUnitCommand(std::string_view path) {
  return !path.empty() && ascii::printable(path) == path && path.find_first_of("\"'\\") == std::string_view::npos;
}

}  // namespace pellowbank::service
