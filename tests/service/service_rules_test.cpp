// What a tunnel service shares on every system: when the tunnel is started
// again, and the bounded log the Windows runner keeps.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "platform/platform.hpp"
#include "service/restart_rule.hpp"
#include "service/service_log.hpp"
#include "service/task_xml.hpp"

namespace pellowbank::service {
namespace {

// runWithRestarts takes one callback that runs the tunnel and returns its exit status, and one
// called between runs with the number of restarts so far and the last status. In these rows 0, 2
// and 3 end the loop, and the other statuses lead to another run.
TEST(ServiceRules, RestartsAfterFailuresOnly) {
  struct Case {
    std::vector<int> exits;  // what each run of the tunnel gives, in order
    int want;                // what the runs give in the end
    int runs;
  } cases[] = {
      {{0}, 0, 1},             // stopped cleanly
      {{1, 1, 3}, 3, 3},       // failures, then a refusal
      {{1, 2}, 2, 2},          // a usage error needs the user
      {{-1073741819, 0}, 0, 2},  // a crash (an access violation's status) is a failure
      {{255, 1, 0}, 0, 3},
  };
  for (const auto& c : cases) {
    int runs = 0;
    std::vector<std::pair<int, int>> pauses;
    // The counter hands out the row's statuses in order. at() throws when the loop asks for a run
    // the row doesn't list, so one restart too many fails the test instead of reading past the
    // end.
    int got = runWithRestarts([&] { return c.exits.at(static_cast<std::size_t>(runs++)); },
                              [&](int restarts, int last) {
                                pauses.emplace_back(restarts, last);
                                return true;
                              });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(runs, c.runs);
    // A pause lies between two runs, so three runs give two pauses. For {255, 1, 0} they are (0,
    // 255) and (1, 1).
    ASSERT_EQ(pauses.size(), static_cast<std::size_t>(c.runs - 1));
    for (std::size_t i = 0; i < pauses.size(); ++i) {
      EXPECT_EQ(pauses[i].first, static_cast<int>(i));
      EXPECT_EQ(pauses[i].second, c.exits[i]);
    }
  }
  int runs = 0;
  // The comma expression counts the run and then yields status 1. The pause answers false, so that
  // status is returned after a single run.
  EXPECT_EQ(runWithRestarts([&] { return ++runs, 1; }, [](int, int) { return false; }), 1)
      << "a pause that is stopped ends the runs";
  EXPECT_EQ(runs, 1);
}

TEST(ServiceRules, TheLogStaysBoundedAndIsReadBack) {
  auto dir = std::filesystem::temp_directory_path() / ("pb-service-log-" + platform::userId());
  // A file left by an earlier run could satisfy or upset the checks below, so the folder starts
  // empty.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = logPath(dir.string(), "my-site");
  {
    // The inner scope destroys the log before its files are read back.
    ServiceLog log(path, 1000);
    // These lines add up to 3090 bytes, about three times the limit of 1000, so the two files
    // together can't hold them all and the oldest must go.
    for (int i = 0; i < 100; ++i) log.append("line " + std::to_string(i) + " of the tunnel's output\n");
    log.append(restartLine(1, 1, 10));
    log.append("2026/12/16 20:00:00 tunnel ready: http://my-site.example\n");
  }
  auto now = platform::readFile(path);
  auto before = platform::readFile(path + ".1");
  ASSERT_TRUE(now && before);
  EXPECT_LE(now->size(), 1000u);
  EXPECT_LE(before->size(), 1000u);
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));
  EXPECT_EQ(countRestarts(*now), 1);
  auto tail = lastLines(*now, 3);
  ASSERT_EQ(tail.size(), 3u);
  EXPECT_EQ(tail[1], "pellowbank-service: the tunnel ended with exit status 1; starting it again in 10 s (restart 1)");
  EXPECT_EQ(tail[2], "2026/12/16 20:00:00 tunnel ready: http://my-site.example");
  // A carriage return before the newline is dropped, an empty line counts as a line, the last line
  // needs no newline, and asking for five lines of three gives three.
  EXPECT_EQ(lastLines("a\r\n\r\nb", 5), (std::vector<std::string>{"a", "", "b"}));
  std::filesystem::remove_all(dir);
}

TEST(ServiceRules, TheTaskDefinitionAndWhatStatusReadsBack) {
  TaskSpec spec{.user = "PC\\Ann & Bob",
                .program = "C:\\Program Files\\Pellowbank\\pellowbank-service.exe",
                .name = "my-site",
                .port = 3000,
                .cliPath = "C:\\Program Files\\Pellowbank\\pellowbank-cli.exe"};
  std::string xml = taskXml(spec);
  // The ampersand in the user's name must be escaped for XML. The client path contains a space, so
  // it is quoted inside the arguments, and those quotes are escaped too.
  for (const char* part : {"<LogonTrigger><Enabled>true</Enabled><UserId>PC\\Ann &amp; Bob</UserId></LogonTrigger>",
                           "<LogonType>InteractiveToken</LogonType><RunLevel>LeastPrivilege</RunLevel>",
                           "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>",
                           "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>",
                           "<Command>C:\\Program Files\\Pellowbank\\pellowbank-service.exe</Command>",
                           "<Arguments>run --name my-site --port 3000 --cli &quot;C:\\Program "
                           "Files\\Pellowbank\\pellowbank-cli.exe&quot;</Arguments>"})
    EXPECT_NE(xml.find(part), std::string::npos) << part << "\n" << xml;
  EXPECT_EQ(portFromTaskXml(xml), 3000);
  // The port comes from --port inside Arguments, or else from localhost:8080 in the description,
  // as in the last row. A --port in the description doesn't count, and 65536 is past the highest
  // port.
  struct Case {
    const char* xml;
    std::optional<int> port;
  } cases[] = {
      {"<Arguments>run --name a --port 65535 --cli x</Arguments>", 65535},
      {"<Arguments>run --name a --port 65536</Arguments>", std::nullopt},
      {"<Arguments>run --name a --port x</Arguments>", std::nullopt},
      {"<Arguments>run --name a</Arguments><Description>--port 80</Description>", std::nullopt},
      {"<Description>--port 80</Description>", std::nullopt},
      {"<Description>Pellowbank: keeps localhost:8080 published as a</Description><Exec/>", 8080},
  };
  for (const auto& c : cases) EXPECT_EQ(portFromTaskXml(c.xml), c.port) << c.xml;
}

}  // namespace
}  // namespace pellowbank::service
