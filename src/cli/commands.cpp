/*
 * Reads a command line against one static table and renders the help text from that same table.
 * parse takes a leading --server, picks the command whose words match, then walks the remaining
 * arguments as flags and an operand, stopping at the first one that does not fit. Failures come
 * back as an Error and nothing is printed here. A Parsed points into the table, which is built on
 * first use and lives until the program exits, so it can be kept after the arguments are gone.
 */
#include "cli/commands.hpp"

#include <algorithm>

namespace pellowbank::cli {

namespace {

constexpr Flag kJson{"--json", ""};
constexpr Flag kPortNeeded{"--port", "PORT", true};
constexpr Flag kNameNeeded{"--name", "NAME", true};

// The literal opens with a newline, which leaves a blank line between the usage lines and these
// notes.
constexpr const char* kNotes = R"(
tunnel --json prints each event as one JSON object per line on standard
output (fields in the README) instead of the log lines; --qr draws the
public address as a QR code once the tunnel is ready, for a phone's camera.
With --json, --inspect keeps the last exchanges in memory: each request
line gains its headers, and an "exchange" line follows when it has ended
(sizes and the answer's headers).

The service commands keep a tunnel running (a systemd user service on
Linux, a task started at sign-in on Windows): it starts with the session
and comes back after a failure, but not after a refusal.

doctor checks the saved sign-in, the server (through the proxy in force),
the clock against the server's, the account, the local site's port (--port,
and those of installed services) and, on Linux, systemd's user manager: a
line each with what to do; it exits 0 only when every check passes.

completion prints a script that completes these commands and flags in the
shell named (the README says where each one goes).

Environment: PELLOWBANK_SERVER (control server for a new sign-in),
PELLOWBANK_DEV_EMAIL (sign in with a development address, no browser).
Exit status: 0 done, 1 failed, 2 usage, 3 the server refused the tunnel.
)";

// Splits at single spaces. The pieces are views into s, so the text behind s must outlive them;
// here it is the table's literals.
std::vector<std::string_view> wordsOf(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto sp = s.find(' ');
    out.push_back(s.substr(0, sp));
    s = sp == std::string_view::npos ? std::string_view() : s.substr(sp + 1);
  }
  return out;
}

const Flag* findFlag(const Command& c, std::string_view name) {
  for (const auto& f : c.flags)
    if (f.name == name) return &f;
  return nullptr;
}

// "--port applies to service install only": for a flag that another command takes.
std::string misplaced(std::string_view flag) {
  std::vector<std::string_view> takers;
  for (const auto& c : commands())
    if (findFlag(c, flag)) takers.push_back(c.words);
  if (takers.empty()) return "unexpected argument: " + std::string(flag);
  std::string out = std::string(flag) + " applies to ";
  // The first name gets no separator, the last " and ", those between a comma. For --port given to
  // status that makes "--port applies to tunnel, service install and doctor only".
  for (std::size_t i = 0; i < takers.size(); ++i)
    out += std::string(i == 0 ? "" : i + 1 == takers.size() ? " and " : ", ") + std::string(takers[i]);
  return out + " only";
}

}  // namespace

const std::vector<Command>& commands() {
  // Flags that share a oneOf number must stand next to each other, because usageText finds the
  // ends of such a group by looking at the neighbouring flags.
  static const std::vector<Command> kCommands = {
      {.words = "login", .leadingServer = true},
      {.words = "logout"},
      {.words = "status", .flags = {kJson}},
      {.words = "me", .flags = {kJson}},
      {.words = "check-name", .operand = "NAME", .flags = {kJson}},
      {.words = "release-name", .operand = "NAME"},
      {.words = "revoke-device", .operand = "ID"},
      {.words = "tunnel", .flags = {kPortNeeded, kNameNeeded, {"--json", "", false, 1}, {"--qr", "", false, 1}, {"--inspect", ""}}},
      {.words = "service install", .flags = {kPortNeeded, kNameNeeded}},
      {.words = "service uninstall", .flags = {kNameNeeded}},
      {.words = "service status", .flags = {{"--name", "NAME"}}},
      {.words = "doctor", .flags = {{"--port", "PORT"}, kJson}},
      {.words = "completion", .operand = "SHELL", .choices = {std::begin(kShells), std::end(kShells)}},
  };
  return kCommands;
}

std::string Parsed::value(std::string_view flag) const {
  auto it = values.find(flag);
  return it == values.end() ? std::string() : it->second;
}

// A flag's required and oneOf marks are not enforced here: "tunnel" alone parses, and so does
// "tunnel --json --qr". The caller has to check them through has() and value().
Result<Parsed> parse(const std::vector<std::string>& args) {
  Parsed p;
  std::size_t i = 0;
  // The value must be present for this branch; a lone "--server" falls through and is reported
  // below as an unknown command.
  if (i < args.size() && args[i] == "--server" && i + 1 < args.size()) {
    p.server = args[i + 1];
    i += 2;
  } else if (i < args.size() && args[i].starts_with("--server=")) {
    // 9 is the length of "--server=".
    p.server = args[i].substr(9);
    ++i;
  }
  if (i == args.size()) return Error::New("a command is needed");

  // The longest command whose words start the line.
  std::size_t taken = 0;
  for (const auto& c : commands()) {
    auto words = wordsOf(c.words);
    // A candidate needs more words than the best one so far, so the table's order does not decide
    // between a short command and a longer one that starts with it. The second test keeps
    // std::equal from reading past the end of args.
    if (words.size() <= taken || i + words.size() > args.size()) continue;
    if (std::equal(words.begin(), words.end(), args.begin() + static_cast<long>(i))) {
      p.command = &c;
      taken = words.size();
    }
  }
  if (!p.command) {
    // A group's first word with a wrong second one: name what it takes.
    std::vector<std::string_view> next;
    for (const auto& c : commands()) {
      auto words = wordsOf(c.words);
      // "service" alone, or "service start", collects the second words and ends as "service takes
      // install, uninstall or status".
      if (words.size() > 1 && words[0] == args[i]) next.push_back(words[1]);
    }
    if (next.empty()) return Error::New("unknown command: " + args[i]);
    std::string list;
    for (std::size_t k = 0; k < next.size(); ++k)
      list += std::string(k == 0 ? "" : k + 1 == next.size() ? " or " : ", ") + std::string(next[k]);
    return Error::New(args[i] + " takes " + list);
  }
  const Command& c = *p.command;
  // This has to wait until the command is known, since --server is read before it.
  if (!p.server.empty() && !c.leadingServer) return Error::New("--server applies to login only");

  bool operandSeen = false;
  for (i += taken; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Only a double dash marks a flag; an argument such as "-x" is handled as an operand.
    if (a.starts_with("--")) {
      auto eq = a.find('=');
      std::string name = a.substr(0, eq);
      const Flag* f = findFlag(c, name);
      if (!f) return Error::New(misplaced(name));
      if (f->value.empty()) {
        if (eq != std::string::npos) return Error::New(name + " takes no value");
        // operator[] inserts an empty string, which is enough for has() to see the switch.
        p.values[name];
      } else if (eq != std::string::npos) {
        // When a flag is repeated, the last value replaces the earlier one. "--port=" stores an
        // empty value and still counts as given.
        p.values[name] = a.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        // The next argument is consumed whatever it looks like, and advancing i keeps the loop
        // from reading it again as a flag or operand.
        p.values[name] = args[++i];
      } else {
        return Error::New(name + " needs " + std::string(f->value));
      }
      continue;
    }
    if (c.operand.empty() || operandSeen) return Error::New("unexpected argument: " + a);
    if (!c.choices.empty() && std::find(c.choices.begin(), c.choices.end(), a) == c.choices.end())
      return Error::New(std::string(c.words) + " does not know " + a);
    p.operand = a;
    operandSeen = true;
  }
  if (!c.operand.empty() && !operandSeen)
    return Error::New(std::string(c.words) + " needs " + std::string(c.operand));
  return p;
}

std::string usageText() {
  std::string out = "usage:\n";
  for (const auto& c : commands()) {
    out += "  pellowbank-cli ";
    if (c.leadingServer) out += "[--server URL] ";
    out += c.words;
    if (!c.operand.empty()) {
      out += ' ';
      if (c.choices.empty()) {
        out += c.operand;
      } else {
        for (std::size_t k = 0; k < c.choices.size(); ++k) out += std::string(k ? "|" : "") + std::string(c.choices[k]);
      }
    }
    for (std::size_t k = 0; k < c.flags.size(); ++k) {
      const Flag& f = c.flags[k];
      auto text = std::string(f.name) + (f.value.empty() ? "" : " " + std::string(f.value));
      // Brackets open at the first flag of a oneOf group and close at its last; a flag with oneOf
      // 0 is a group by itself. For tunnel, --json opens, --qr closes and --inspect stands alone:
      // " [--json | --qr] [--inspect]".
      const bool first = k == 0 || f.oneOf == 0 || c.flags[k - 1].oneOf != f.oneOf;
      const bool last = k + 1 == c.flags.size() || f.oneOf == 0 || c.flags[k + 1].oneOf != f.oneOf;
      if (f.required) out += " " + text;
      else out += (first ? " [" : " | ") + text + (last ? "]" : "");
    }
    out += '\n';
  }
  out += "  pellowbank-cli --help | --version\n";
  return out + kNotes;
}

}  // namespace pellowbank::cli
