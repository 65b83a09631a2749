/*
 * Checks the texts and decisions behind running the tunnel client as a systemd service: instance
 * names, the unit template and its quoting, the port drop-in, the client paths that are accepted,
 * the journal command and the address found in the log. Most tests send a table of cases through
 * one function and compare the result. Unit texts are picked apart with a small reader of
 * key=value lines. The test for replaceable clients is the one that builds its own files, in a
 * fresh folder under /tmp.
 */
#include "service/unit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "service/systemd.hpp"

namespace svc = pellowbank::service;

namespace {

// The value of `key=` in a unit's text ("" when absent; the last one wins,
// as for systemd).
std::string setting(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line, value;
  // The equals sign is part of the prefix, so looking for Restart skips the RestartSec line.
  // Sections are not told apart.
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0) value = line.substr(key.size() + 1);
  return value;
}

}  // namespace

// The rows put the length at 3 to 32 characters: ab is too short, and the last two rows have 32
// and 33. A hyphen may stand inside but not at either end, and a doubled one is fine in a--b
// though not in xn--abc. A percent sign would start a specifier in a unit, and the row with a
// newline shows that the whole string is judged.
TEST(ServiceUnit, NamesFollowThePublicNameRule) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"abc", true},      {"a-b", true},        {"a--b", true},   {"site-2", true},
      {"ab", false},      {"-ab", false},       {"ab-", false},   {"Abc", false},
      {"a_b", false},     {"a b", false},       {"xn--abc", false}, {"a.bc", false},
      {"a%ib", false},    {"abc\n", false},     {"", false},
      {"abcdefghijklmnopqrstuvwxyz012345", true}, {"abcdefghijklmnopqrstuvwxyz0123456", false},
  };
  for (const auto& c : cases) EXPECT_EQ(svc::validName(c.name), c.valid) << c.name;
  EXPECT_EQ(svc::instanceUnit("my-site"), "pellowbank-tunnel@my-site.service");
  EXPECT_EQ(svc::dropInFolder("my-site"), "pellowbank-tunnel@my-site.service.d");
}

TEST(ServiceUnit, TemplateRunsTheClientAndEndsOnRefusal) {
  std::string text = svc::templateText("/usr/bin/pellowbank-cli");
  EXPECT_TRUE(svc::isOurTemplate(text));
  // Both placeholders must reach the unit unexpanded. systemd replaces %i with the instance name,
  // the part between @ and .service, and takes the port from the environment that the drop-in
  // sets.
  EXPECT_EQ(setting(text, "ExecStart"), "/usr/bin/pellowbank-cli tunnel --name %i --port ${PELLOWBANK_PORT}");
  EXPECT_EQ(setting(text, "Restart"), "on-failure");
  EXPECT_EQ(setting(text, "RestartSec"), "10");
  EXPECT_EQ(setting(text, "WantedBy"), "default.target");

  // The client's exit statuses and what systemd makes of them with this unit.
  std::set<int> prevented;
  // The value is a list separated by spaces, and the loop reads numbers until one can't be read.
  std::istringstream statuses(setting(text, "RestartPreventExitStatus"));
  for (int s; statuses >> s;) prevented.insert(s);
  struct Case {
    int status;
    const char* meaning;
    bool restarts;
  } cases[] = {
      {0, "stopped by a signal it handles (SIGTERM, SIGINT)", false},
      {1, "failed (a corrupt identity, a crash of the setup)", true},
      {2, "usage error (no port in the drop-in)", false},
      {3, "refused by the server (name taken, device revoked)", false},
  };
  for (const auto& c : cases) {
    // Restart=on-failure restarts on a non-zero status unless it is prevented.
    bool restarts = c.status != 0 && !prevented.count(c.status);
    EXPECT_EQ(restarts, c.restarts) << c.meaning;
  }
}

// What systemd reads back (systemd-analyze verify): "%%" as "%", but "$$"
// in the program word as "$$".
TEST(ServiceUnit, TheProgramWordIsQuotedForSystemd) {
  // A plain word stays bare. A space, percent sign, dollar sign or semicolon puts the whole word
  // in double quotes, and of these only the percent sign is doubled.
  struct Case {
    const char* word;
    const char* quoted;
  } cases[] = {
      {"/usr/bin/pellowbank-cli", "/usr/bin/pellowbank-cli"},
      {"/home/a b/pellowbank-cli", "\"/home/a b/pellowbank-cli\""},
      {"/opt/100%/cli", "\"/opt/100%%/cli\""},
      {"/opt/$HOME/cli", "\"/opt/$HOME/cli\""},
      {"/opt/a;b/cli", "\"/opt/a;b/cli\""},
  };
  for (const auto& c : cases) EXPECT_EQ(svc::quoteExecutable(c.word), c.quoted) << c.word;
  // The template must apply the same quoting to the program word alone, leaving the arguments
  // outside the quotes.
  EXPECT_EQ(setting(svc::templateText("/home/a b/cli"), "ExecStart"),
            "\"/home/a b/cli\" tunnel --name %i --port ${PELLOWBANK_PORT}");
}

TEST(ServiceUnit, PortDropInReadsBack) {
  EXPECT_EQ(svc::portFromDropIn(svc::portDropInText(8080)), 8080);
  // Ports run from 1 to 65535, and the whole value has to be a number, so 80x gives nothing rather
  // than 80. The last newline may be missing.
  struct Case {
    const char* text;
    std::optional<int> port;
  } cases[] = {
      {"[Service]\nEnvironment=PELLOWBANK_PORT=1\n", 1},
      {"[Service]\nEnvironment=PELLOWBANK_PORT=65535", 65535},
      {"[Service]\nEnvironment=PELLOWBANK_PORT=65536\n", std::nullopt},
      {"[Service]\nEnvironment=PELLOWBANK_PORT=0\n", std::nullopt},
      {"[Service]\nEnvironment=PELLOWBANK_PORT=80x\n", std::nullopt},
      {"[Service]\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(svc::portFromDropIn(c.text), c.port) << c.text;
}

// A crafted folder name must not write lines of its own into the unit, and
// a name systemd would refuse to run is refused before anything is written.
TEST(ServiceUnit, OnlyAPathWithoutControlsGoesIntoTheUnit) {
  // Spaces, percent and dollar signs are accepted because quoting can carry them, while quotes,
  // backslashes and line breaks are not. Letters outside ASCII are no reason for refusal, as the
  // third row shows.
  struct Case {
    std::string path;
    bool fits;
  } cases[] = {
      {"/usr/bin/pellowbank-cli", true},
      {"/home/ali/My Tools/50% $HOME/pellowbank-cli", true},  // quoted by quoteExecutable
      {"/home/ali/\xd1\x82\xd0\xb5\xd1\x81\xd1\x82/pellowbank-cli", true},
      {"/home/ali/o'zbek/pellowbank-cli", false},  // systemd refuses the program
      {"/home/ali/\"x\"/pellowbank-cli", false},
      {"/home/ali/a\\b/pellowbank-cli", false},
      {"", false},
      {"/tmp/x\nExecStartPre=/bin/sh -c evil\n/pellowbank-cli", false},
      {"/tmp/x\r/pellowbank-cli", false},
      {"/tmp/\x1b[2J/pellowbank-cli", false},
      {"/tmp/\xff\xfe/pellowbank-cli", false},
      {"/tmp/\xe2\x80\xae" "ilc-knabwollep", false},
  };
  for (const auto& c : cases) EXPECT_EQ(svc::fitsUnitCommand(c.path), c.fits) << c.path;
}

// A unit runs the client at every sign-in: nobody else may be able to swap
// it, or a folder on its way, for a program of their own.
TEST(ServiceUnit, AClientOthersCouldReplaceIsRefused) {
  namespace fs = std::filesystem;
  // mkdtemp writes the final name over the X characters, so this must be an array of its own and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/pb-perm-XXXXXX";  // /tmp: sticky and everyone's
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path base = tmpl;
  const unsigned uid = ::getuid(), gid = ::getgid();
  // The uid and gid are handed to the check as the user to judge for, so no second account is
  // needed: passing gid + 1 turns the folder's real group into a foreign one.
  struct Case {
    const char* what;
    fs::perms folder, file;
    unsigned uid, gid;
    const char* refused;  // the entry named, or nullptr
  } cases[] = {
      {"the user's own folder", fs::perms(0755), fs::perms(0755), uid, gid, nullptr},
      {"a folder anyone can write", fs::perms(0777), fs::perms(0755), uid, gid, "dir is writable by other users"},
      {"a sticky folder anyone can write", fs::perms(01777), fs::perms(0755), uid, gid, nullptr},
      {"a client anyone can write", fs::perms(0755), fs::perms(0757), uid, gid, "cli is writable by other users"},
      {"a folder the user's own group can write", fs::perms(0775), fs::perms(0755), uid, gid, nullptr},
      {"a folder another group can write", fs::perms(0775), fs::perms(0755), uid, gid + 1,
       "dir is writable by other users"},
  };
  const fs::path dir = base / "dir", cli = dir / "cli";
  fs::create_directory(dir);
  std::ofstream(cli) << "#!/bin/sh\n";
  for (const auto& c : cases) {
    // This sets the mode exactly and the umask plays no part, so 0777 and 01777 arrive on disk as
    // written, and nothing carries over from the row before.
    fs::permissions(dir, c.folder);
    fs::permissions(cli, c.file);
    auto why = svc::replaceableByOthers(cli.string(), c.uid, c.gid);
    // An accepted client gives no reason at all. For a refused one, value_or turns a missing
    // reason into an empty text, so the search fails the test instead of throwing.
    if (!c.refused) EXPECT_EQ(why, std::nullopt) << c.what;
    else EXPECT_NE(why.value_or("").find(c.refused), std::string::npos) << c.what << ": " << why.value_or("kept");
  }
  if (uid == 0) {  // only root can give a file away
    fs::permissions(dir, fs::perms(0755));
    // The folder is back at 0755 and the last row left the file at 0755 too, so the owner is the
    // only thing left to object to.
    ASSERT_EQ(::chown(cli.c_str(), 54321, 54321), 0);
    auto why = svc::replaceableByOthers(cli.string(), uid, gid);
    EXPECT_NE(why.value_or("").find("cli belongs to another user"), std::string::npos) << why.value_or("kept");
    // Ownership is restored so that the link check below can't be refused on account of the owner.
    ASSERT_EQ(::chown(cli.c_str(), uid, gid), 0);
  }
  // A link is judged by where it leads as well.
  fs::permissions(dir, fs::perms(0777));
  fs::create_directory(base / "safe");
  fs::create_symlink(dir, base / "safe" / "link");
  // The path names safe and link, and only the link's target is open to everyone. A refusal that
  // names dir shows that the target was examined.
  auto why = svc::replaceableByOthers((base / "safe" / "link" / "cli").string(), uid, gid);
  EXPECT_NE(why.value_or("").find("dir is writable by other users"), std::string::npos) << why.value_or("kept");
  fs::remove_all(base);
}

// Read as a system unit, the journal holds every user's units of that name.
TEST(ServiceUnit, TheJournalIsReadForThisUserOnly) {
  using V = std::vector<std::string>;
  // The flag chooses between the user's journal and the system's. The uid appears in the command
  // only for the system journal, as a _UID match; with --user-unit it is left out.
  EXPECT_EQ(svc::journalCommand("pellowbank-tunnel@a.service", false, 1000),
            (V{"journalctl", "--user-unit=pellowbank-tunnel@a.service", "-n", "200", "-o", "cat", "--no-pager", "-q"}));
  EXPECT_EQ(svc::journalCommand("pellowbank-tunnel@a.service", true, 1000),
            (V{"journalctl", "--unit=pellowbank-tunnel@a.service", "_UID=1000", "-n", "200", "-o", "cat", "--no-pager",
               "-q"}));
}

TEST(ServiceUnit, LastAnnouncedAddress) {
  // The last announcement wins, so a reconnect under a new address replaces the old one. The text
  // before the marker may be a timestamp or nothing, a carriage return at the end is cut off, and
  // a log without an announcement gives an empty string.
  struct Case {
    const char* log;
    const char* address;
  } cases[] = {
      {"", ""},
      {"2026/12/15 10:00:00 tunnel ready: http://a.example.test:8081\n", "http://a.example.test:8081"},
      {"2026/12/15 10:00:00 tunnel ready: http://old.example.test\nGET / -> 200 OK\n"
       "2026/12/15 10:05:00 tunnel ready: https://new.example.test\n",
       "https://new.example.test"},
      {"tunnel ready: http://a.example.test\r\n", "http://a.example.test"},
      {"offline, retrying in 2s\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(svc::lastAddress(c.log), c.address) << c.log;
}

TEST(ServiceUnit, UserTemplateIsWrittenOnlyWhereNeeded) {
  using Step = svc::TemplateStep;
  const std::string wanted = svc::templateText("/home/u/bin/pellowbank-cli");
  // This differs from the wanted text only in the client's path, so it is still recognised as ours
  // but is out of date.
  const std::string oursOld = svc::templateText("/home/u/old/pellowbank-cli");
  const std::string usersOwn = "[Service]\nExecStart=/home/u/my-wrapper\n";
  // An absent optional means the user has no copy. Only a copy recognised as ours is rewritten or
  // removed; a text the user wrote is kept in both rows that have one. Where the package serves,
  // our copy has to go, because systemd prefers a user's unit file to a packaged one of the same
  // name.
  struct Case {
    const char* what;
    bool packagedServes;
    std::optional<std::string> user;
    Step step;
  } cases[] = {
      {"no copy, no package", false, std::nullopt, Step::Write},
      {"our copy, same client", false, wanted, Step::Keep},
      {"our copy, the client moved", false, oursOld, Step::Write},
      {"the user's own copy", false, usersOwn, Step::Keep},
      {"the package serves, no copy", true, std::nullopt, Step::Keep},
      {"the package serves, our copy shadows it", true, oursOld, Step::Remove},
      {"the package serves, the user's own copy", true, usersOwn, Step::Keep},
  };
  for (const auto& c : cases) EXPECT_EQ(svc::templateStep(c.packagedServes, c.user, wanted), c.step) << c.what;
}
