// The command table read back: command lines and what they parse to, the
// refusals in the user's words, and --help built from the same table.
#include <gtest/gtest.h>

#include "cli/commands.hpp"

namespace pellowbank::cli {
namespace {

// Cuts at each single space, with no quoting: two spaces in a row give an empty word, a trailing
// one adds nothing. An empty line gives no words, which is the "a command is needed" case below.
std::vector<std::string> split(std::string_view line) {
  std::vector<std::string> out;
  while (!line.empty()) {
    auto sp = line.find(' ');
    out.emplace_back(line.substr(0, sp));
    // At the last word sp is npos, and npos + 1 wraps to 0. Without this test, line would stay as
    // it is and the loop would never end.
    line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  }
  return out;
}

// The parse as one line: words, [server], <operand>, flags=values.
std::string describe(const Parsed& p) {
  std::string out(p.command->words);
  if (!p.server.empty()) out += " server=" + p.server;
  if (!p.operand.empty()) out += " <" + p.operand + ">";
  // A flag without a value prints as its name alone. The order is that of p.values, not of typing:
  // "--port 8080 --name site" reads back with --name first.
  for (const auto& [k, v] : p.values) out += " " + k + (v.empty() ? "" : "=" + v);
  return out;
}

// The spellings "--port 8080" and "--port=8080" must give the same value, and a flag may stand
// before or after the operand.
TEST(CliCommands, LinesParseToTheirCommand) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"login", "login"},
      {"--server http://h:1 login", "login server=http://h:1"},
      {"--server=http://h:1 login", "login server=http://h:1"},
      {"status --json", "status --json"},
      {"check-name my-site --json", "check-name <my-site> --json"},
      {"check-name --json my-site", "check-name <my-site> --json"},
      {"tunnel --port 8080 --name site --qr", "tunnel --name=site --port=8080 --qr"},
      {"tunnel --port=8080 --name=site", "tunnel --name=site --port=8080"},
      {"service install --port 80 --name site", "service install --name=site --port=80"},
      {"service status", "service status"},
      {"completion powershell", "completion <powershell>"},
  };
  for (const auto& c : cases) {
    auto p = parse(split(c.line));
    // Stops the test here on a refusal, because the next line dereferences p.
    ASSERT_TRUE(p) << c.line << ": " << p.error().text();
    EXPECT_EQ(describe(*p), c.want) << c.line;
  }
}

// A flag that other commands take is refused with the list of those commands, as in "logout
// --json"; one like --verbose is only an unexpected argument. Messages are compared whole, so a
// change to such a list has to be made here too.
TEST(CliCommands, WrongLinesAreNamedInTheUsersWords) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"", "a command is needed"},
      {"frobnicate", "unknown command: frobnicate"},
      {"service", "service takes install, uninstall or status"},
      {"service restart --name x", "service takes install, uninstall or status"},
      {"--server http://h:1 status", "--server applies to login only"},
      {"service status --port 80", "--port applies to tunnel, service install and doctor only"},
      {"logout --json", "--json applies to status, me, check-name, tunnel and doctor only"},
      {"tunnel --verbose", "unexpected argument: --verbose"},
      {"tunnel --port", "--port needs PORT"},
      {"status --json=yes", "--json takes no value"},
      {"check-name", "check-name needs NAME"},
      {"check-name a b", "unexpected argument: b"},
      {"logout now", "unexpected argument: now"},
      {"completion tcsh", "completion does not know tcsh"},
  };
  for (const auto& c : cases) {
    auto p = parse(split(c.line));
    ASSERT_FALSE(p) << c.line;
    EXPECT_EQ(p.error().text(), c.want) << c.line;
  }
}

TEST(CliCommands, HelpShowsEveryCommandAndFlagOfTheTable) {
  const std::string help = usageText();
  EXPECT_NE(help.find("  pellowbank-cli [--server URL] login\n"), std::string::npos) << help;
  EXPECT_NE(help.find("  pellowbank-cli tunnel --port PORT --name NAME [--json | --qr] [--inspect]\n"), std::string::npos) << help;
  EXPECT_NE(help.find("  pellowbank-cli service status [--name NAME]\n"), std::string::npos) << help;
  EXPECT_NE(help.find("  pellowbank-cli completion bash|zsh|fish|powershell\n"), std::string::npos) << help;
  // The lines above pin the exact layout for four commands; this loop goes through the table
  // itself, so a command added there but absent from the help fails without a new case.
  for (const auto& c : commands()) {
    // The help puts the server option between the program name and the command's words, so the
    // text searched for must include it where leadingServer is set.
    EXPECT_NE(help.find("pellowbank-cli " + std::string(c.leadingServer ? "[--server URL] " : "") + std::string(c.words)),
              std::string::npos)
        << c.words;
    for (const auto& f : c.flags) EXPECT_NE(help.find(f.name), std::string::npos) << f.name;
  }
}

}  // namespace
}  // namespace pellowbank::cli
