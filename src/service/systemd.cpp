/*
 * Installs, removes and reports tunnels as systemd user units, by changing files in the user's
 * unit folder and running systemctl and journalctl. The port drop-in is the record that a tunnel
 * is installed: install writes it, uninstall and status look for it, and status reads the port
 * back from it. All three commands go through reachManager before any file changes, and a
 * daemon-reload follows the file changes so that the manager sees them. Unit names, unit text and
 * the decision about the template come from service/unit.hpp; the code here carries them out.
 */
#include "service/systemd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/ascii.hpp"
#include "platform/platform.hpp"
#include "service/command.hpp"
#include "service/service_log.hpp"
#include "service/unit.hpp"

namespace pellowbank::service {

namespace {

namespace fs = std::filesystem;

Error noUserManager(const std::string& why) {
  return Error::Typed(NoUserManager{}, "systemd's user manager is not running for this user (" + why +
                                           "); it runs in a login session, not in most containers");
}

// Only ENOENT, no such program, is turned into NoUserManager; other errors pass through as they
// are. The exit status is not judged here, so each caller has to look at it.
Result<CommandOutput> systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), {"systemctl", "--user"});
  auto out = runCommand(args);
  if (!out) {
    const auto* se = out.error().find<SysError>();
    if (se && se->code == ENOENT) return noUserManager("systemctl is not installed");
  }
  return out;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The lines are views into the text, which must outlive them. A newline at the end adds no empty
// line, while an empty line in the middle is kept.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // Without a newline find gives npos, and the two caps keep the last line in range: for "ab"
    // eol becomes 2 and 2 characters are removed, not 3.
    std::size_t eol = std::min(text.find('\n'), text.size());
    lines.push_back(text.substr(0, eol));
    text.remove_prefix(std::min(eol + 1, text.size()));
  }
  return lines;
}

// systemctl's own words when it fails, else what it was asked.
Error failed(const std::string& what, const CommandOutput& out) {
  std::string why = firstLine(out.err);
  return Error::New("systemctl --user " + what + ": " + (why.empty() ? "exit " + std::to_string(out.status) : why));
}

// For commands whose output does not matter. The first argument names the command in the error, so
// args must not be empty.
Error call(const std::vector<std::string>& args) {
  auto out = systemctl(args);
  if (!out) return out.error();
  if (out->status != 0) return failed(args.front(), *out);
  return {};
}

// Every command starts here: without a manager nothing is written.
Error reachManager() {
  auto out = systemctl({"show-environment"});
  if (!out) return out.error();
  if (out->status != 0) {
    std::string why = firstLine(out->err);
    return noUserManager(why.empty() ? "no answer" : why);
  }
  return {};
}

// Any read error gives nullopt, so callers treat an unreadable file like one that is not there.
std::optional<std::string> readIfThere(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A path that is already gone is no error: remove_all then removes nothing and leaves ec clear.
Error removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return sysError("remove", path, ec.value());
  return {};
}

std::string dropInDir(const Setup& setup, const std::string& name) {
  return platform::joinPath(setup.unitDir, dropInFolder(name));
}

std::string dropInPath(const Setup& setup, const std::string& name) {
  return platform::joinPath(dropInDir(setup, name), std::string(kPortDropIn));
}

// The names with a port drop-in in the user's unit folder, sorted.
std::vector<std::string> installedNames(const Setup& setup) {
  const std::string prefix = "pellowbank-tunnel@", suffix = ".service.d";
  std::vector<std::string> names;
  std::error_code ec;
  // When the unit folder does not exist, ec is set and the iterator is at its end, so the list
  // comes back empty instead of an exception being thrown.
  for (const auto& entry : fs::directory_iterator(setup.unitDir, ec)) {
    std::string folder = entry.path().filename().string();
    // The size test comes first so that the subtraction in the suffix test cannot wrap below zero.
    // It also drops a folder with nothing between prefix and suffix.
    if (folder.size() <= prefix.size() + suffix.size() || folder.rfind(prefix, 0) != 0 ||
        folder.compare(folder.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::string name = folder.substr(prefix.size(), folder.size() - prefix.size() - suffix.size());
    // The folder alone proves nothing, as users may keep drop-ins of their own for an instance;
    // the port file has to be there too.
    if (validName(name) && exists(dropInPath(setup, name))) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Brings the user's copy of the template in line with this client. A packaged template counts only
// if its whole text equals the wanted one, so a package built for another client path does not
// serve and the user's folder gets its own copy.
Error applyTemplateStep(const Setup& setup) {
  std::string path = platform::joinPath(setup.unitDir, std::string(kTemplateUnit));
  std::string wanted = templateText(setup.cliPath);
  bool packagedServes = std::any_of(setup.packageUnitDirs.begin(), setup.packageUnitDirs.end(), [&](const auto& dir) {
    return readIfThere(platform::joinPath(dir, std::string(kTemplateUnit))) == wanted;
  });
  switch (templateStep(packagedServes, readIfThere(path), wanted)) {
    case TemplateStep::Keep:
      return {};
    case TemplateStep::Write:
      return platform::atomicWriteFile(path, wanted, 0644);
    case TemplateStep::Remove:
      return platform::removeFile(path);
  }
  return {};
}

// Takes systemctl show's KEY=VALUE lines in any order. A key that is absent leaves its field as it
// was, and unknown keys are ignored.
void parseShow(const std::string& text, TunnelState& state) {
  for (std::string_view line : splitLines(text)) {
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    // Copied to a string because atoi needs a terminating null, which a view into the text does
    // not have. The split is at the first "=", so a value may contain more of them.
    std::string value(line.substr(eq + 1));
    if (key == "ActiveState") state.activeState = value;
    if (key == "SubState") state.subState = value;
    if (key == "NRestarts") state.restarts = std::atoi(value.c_str());
    if (key == "ExecMainStatus") state.lastExit = std::atoi(value.c_str());
  }
}

// The unit's lines: a user unit's own, or (where the user manager runs at
// a container's cgroup root and the journal files its units as the
// system's) the same unit's as a system unit.
std::optional<std::string> journalLines(const std::string& unit) {
  // Stays nullopt only if neither query succeeds. An empty string means that the journal answered
  // but had no lines for the unit, which readJournal does not count as a failure.
  std::optional<std::string> lines;
  for (bool asSystemUnit : {false, true}) {
    auto out = runCommand(journalCommand(unit, asSystemUnit, ::getuid()));
    if (!out || out->status != 0) continue;
    lines = std::move(out->out);
    if (!lines->empty()) break;
  }
  return lines;
}

void readJournal(const std::string& unit, TunnelState& state) {
  auto text = journalLines(unit);
  if (!text) {
    state.journal = false;
    return;
  }
  state.address = lastAddress(*text);
  state.logTail = lastLines(*text, kLogTail);
}

// One entry of the client's path, checked by replaceableByOthers.
std::optional<std::string> replaceable(const fs::path& entry, bool isFile, unsigned uid, unsigned gid) {
  struct stat st {};
  // lstat looks at a link itself, not at its target; the target gets its turn when
  // replaceableByOthers walks the resolved path.
  if (::lstat(entry.c_str(), &st) != 0) return entry.string() + " cannot be read (" + std::strerror(errno) + ")";
  if (st.st_uid != uid && st.st_uid != 0) return entry.string() + " belongs to another user";
  if (S_ISLNK(st.st_mode)) return std::nullopt;  // its own mode means nothing; its folder is checked
  // A folder of mode 0775 is writable by others unless its group is gid. Mode 1777 is too, but the
  // sticky bit excuses it below; a file gets no such excuse.
  const bool othersWrite = (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != gid);
  // In a sticky folder (/tmp) only an entry's owner may replace it, and
  // every entry below has been found the user's or root's.
  if (othersWrite && (isFile || !(st.st_mode & S_ISVTX))) return entry.string() + " is writable by other users";
  return std::nullopt;
}

// Walks from the file up to the root, since whoever can write a folder can rename what is in it.
// For /usr/bin/x it checks /usr/bin/x, /usr/bin, /usr and /, and only the first counts as the
// file.
std::optional<std::string> replaceableAlong(const fs::path& path, unsigned uid, unsigned gid) {
  bool isFile = true;
  for (fs::path entry = path;; entry = entry.parent_path(), isFile = false) {
    if (auto why = replaceable(entry, isFile, uid, gid)) return why;
    if (entry == entry.root_path() || !entry.has_relative_path()) return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> replaceableByOthers(const std::string& path, unsigned uid, unsigned gid) {
  // The path as the unit names it, and where its links lead.
  if (auto why = replaceableAlong(fs::path(path), uid, gid)) return why;
  std::error_code ec;
  // A dangling link gets through the first walk, which sees only the link, and is caught here.
  auto real = fs::canonical(path, ec);
  if (ec) return path + " cannot be resolved (" + ec.message() + ")";
  // Without links both paths are the same, and a second walk would only repeat the first.
  return real == fs::path(path) ? std::nullopt : replaceableAlong(real, uid, gid);
}

std::string describe(std::string_view name) { return instanceUnit(name); }

Result<Setup> defaultSetup(std::string cliPath) {
  auto config = platform::userConfigDir();
  if (!config) return config.error();
  return Setup{.cliPath = std::move(cliPath),
               .unitDir = platform::joinPath(platform::joinPath(*config, "systemd"), "user"),
               .packageUnitDirs = {"/usr/lib/systemd/user", "/usr/local/lib/systemd/user"}};
}

// The client's path is checked before any command runs, and the manager before any file is
// written. A later step that fails leaves the files of the earlier ones in place; another install
// goes over the same steps again.
Result<std::string> install(const Setup& setup, int port, const std::string& name) {
  if (!fitsUnitCommand(setup.cliPath))
    return Error::New("the client's path " + ascii::printable(setup.cliPath) +
                      " has control bytes, quotes or backslashes, or is not UTF-8, so a unit cannot run it: install "
                      "pellowbank-cli in "
                      "/usr/bin or ~/.local/bin");
  if (auto why = replaceableByOthers(setup.cliPath, ::getuid(), ::getgid()))
    return Error::New("another user could replace the client the unit would run (" + ascii::printable(*why) +
                      "): install pellowbank-cli in /usr/bin or ~/.local/bin");
  if (auto err = reachManager()) return err;
  if (auto err = platform::mkdirAll(dropInDir(setup, name), 0755)) return err;
  if (auto err = applyTemplateStep(setup)) return err;
  if (auto err = platform::atomicWriteFile(dropInPath(setup, name), portDropInText(port), 0644)) return err;
  // Has to come after both files are written and before the restart, or the manager would start
  // the instance from the units it has loaded, with the old port.
  if (auto err = call({"daemon-reload"})) return err;
  std::string unit = instanceUnit(name);
  if (auto err = call({"enable", unit})) return err;
  // A restart, so that a new port of an installed tunnel takes effect.
  if (auto err = call({"restart", unit})) return err;
  return std::string();
}

Error uninstall(const Setup& setup, const std::string& name) {
  if (auto err = reachManager()) return err;
  if (!exists(dropInPath(setup, name))) return Error::New("no tunnel service is installed for " + name);
  std::string unit = instanceUnit(name);
  // Stops and disables the instance while its unit files still exist. If this fails the drop-in is
  // still there, so the tunnel stays listed and uninstall can be run again.
  if (auto err = call({"disable", "--now", unit})) return err;
  if (auto err = removeAll(dropInDir(setup, name))) return err;
  std::string templatePath = platform::joinPath(setup.unitDir, std::string(kTemplateUnit));
  // All instances share the template, so it goes only with the last of them. This tunnel's own
  // drop-in was removed just above and no longer counts. A template without our header stays.
  if (installedNames(setup).empty()) {
    auto text = readIfThere(templatePath);
    if (text && isOurTemplate(*text))
      if (auto err = platform::removeFile(templatePath)) return err;
  }
  // A failed instance stays listed until its failure is forgotten.
  (void)systemctl({"reset-failed", unit});
  return call({"daemon-reload"});
}

// Reports one tunnel or all of them. A systemctl failure for one tunnel ends the whole report,
// while an unreadable journal only clears that tunnel's journal flag.
Result<std::vector<TunnelState>> status(const Setup& setup, const std::optional<std::string>& name) {
  if (auto err = reachManager()) return err;
  std::vector<std::string> names = installedNames(setup);
  if (name) {
    if (std::find(names.begin(), names.end(), *name) == names.end())
      return Error::New("no tunnel service is installed for " + *name);
    names = {*name};
  }
  std::vector<TunnelState> states;
  for (const auto& n : names) {
    TunnelState state;
    state.name = n;
    // The port comes from the file, not from the running process, so a drop-in edited by hand
    // shows here before the tunnel is restarted.
    if (auto text = readIfThere(dropInPath(setup, n))) state.port = portFromDropIn(*text);
    std::string unit = instanceUnit(n);
    auto show = systemctl({"show", unit, "-p", "ActiveState", "-p", "SubState", "-p", "NRestarts", "-p",
                           "ExecMainStatus"});
    if (!show) return show.error();
    if (show->status != 0) return failed("show", *show);
    parseShow(show->out, state);
    readJournal(unit, state);
    states.push_back(std::move(state));
  }
  return states;
}

}  // namespace pellowbank::service
