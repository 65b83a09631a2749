// The systemd user units that keep a tunnel running: their names, their text
// and what their logs say. Pure functions; systemd.hpp acts on them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellowbank::service {

// One template unit; its instance is the public name and a drop-in beside
// each instance holds the port.
inline constexpr std::string_view kTemplateUnit = "pellowbank-tunnel@.service";

// "pellowbank-tunnel@NAME.service"
std::string instanceUnit(std::string_view name);
// The instance's drop-in folder name ("pellowbank-tunnel@NAME.service.d").
std::string dropInFolder(std::string_view name);
inline constexpr std::string_view kPortDropIn = "port.conf";

// The public-name rule (3 to 32 of a-z, 0-9 and "-", a letter or digit at
// both ends, not "xn--"): such a name is a unit instance and a command-line
// word as it stands.
bool validName(std::string_view name);

// The template unit, running the client at `cliPath` (absolute).
std::string templateText(std::string_view cliPath);
// Whether a unit file is a template this program wrote (and may remove).
bool isOurTemplate(std::string_view text);

std::string portDropInText(int port);
// The port a drop-in sets; nullopt when it sets none.
std::optional<int> portFromDropIn(std::string_view text);

// What to do with the user's copy of the template when installing a tunnel.
// `packagedServes`: the installed package's template runs this very client.
// `userTemplate`: the user's copy, when there is one. A copy the user wrote
// is never touched.
enum class TemplateStep { Keep, Write, Remove };
TemplateStep templateStep(bool packagedServes, const std::optional<std::string>& userTemplate,
                          std::string_view wanted);

// A path that fitsUnitCommand as the program word of a unit's command line,
// quoted so that systemd reads it back as it is.
std::string quoteExecutable(std::string_view path);

// Whether a path may be the program of a unit's command line: UTF-8 with no
// control bytes (a newline would start a line of its own in the unit,
// written by whoever named the folder), nothing a terminal shows out of
// order, and no quote or backslash (systemd refuses a program named so).
bool fitsUnitCommand(std::string_view path);

// The public address the log announced last ("tunnel ready: URL"), or "".
std::string lastAddress(std::string_view log);

// The journalctl command that reads the unit's newest lines: as the user's
// unit, or (where the user manager runs at a container's cgroup root and the
// journal files its units as the system's) as a system unit, then only the
// lines of processes of `uid`, never another user's.
std::vector<std::string> journalCommand(const std::string& unit, bool asSystemUnit, unsigned uid);

}  // namespace pellowbank::service
