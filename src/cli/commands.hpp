// The CLI's commands and flags: one table that the parser, --help and the
// shell completions are all built from, so that they cannot drift apart.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace pellowbank::cli {

struct Flag {
  std::string_view name;   // "--port"
  std::string_view value;  // what it takes, "PORT"; empty for a switch
  bool required = false;   // shown without brackets (the command checks it)
  int oneOf = 0;           // flags of one command with the same number exclude each other
};

struct Command {
  std::string_view words;                   // "tunnel", "service install"
  std::string_view operand;                 // "NAME", or empty for none
  std::vector<std::string_view> choices;    // the operand's only values, when fixed
  std::vector<Flag> flags;
  bool leadingServer = false;               // takes [--server URL] before its words
};

// Every command, in the order --help lists them.
const std::vector<Command>& commands();

// A command line read against the table.
struct Parsed {
  const Command* command = nullptr;
  std::string server;   // --server URL, before the command
  std::string operand;
  std::map<std::string, std::string, std::less<>> values;  // flags given, with values ("" for a switch)

  bool has(std::string_view flag) const { return values.contains(flag); }
  std::string value(std::string_view flag) const;
};

// The command line (without the program's name), or what is wrong with it
// in the user's words. --help, -h, help and --version are left to the caller.
Result<Parsed> parse(const std::vector<std::string>& args);

// --help's text.
std::string usageText();

// The completion script for "bash", "zsh", "fish" or "powershell"; empty for
// another shell.
std::string completionScript(std::string_view shell);
// The shells completionScript knows, as the completion command lists them.
inline constexpr std::string_view kShells[] = {"bash", "zsh", "fish", "powershell"};

}  // namespace pellowbank::cli
