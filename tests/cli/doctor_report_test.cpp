// doctor's report: the clock judged from the server's Date header, and the
// lines and the JSON it prints.
#include <gtest/gtest.h>

#include "cli/doctor_report.hpp"

namespace pellowbank::cli {
namespace {

using namespace std::chrono;
using Status = Finding::Status;

// The server's date stays fixed while the local clock moves. The verdict changes around five
// minutes: 299 s behind is still ok, 301 s ahead fails. Larger units are cut, not rounded, so 299
// s reads "4 min". With a missing or unreadable date there is nothing to compare, and the check is
// skipped; the older dashed form, 31 February and hour 24 all count as unreadable.
TEST(DoctorReport, TheClockAgainstTheServersDate) {
  // 2026-12-16 20:30:00 UTC
  const auto now = sys_days(year(2026) / December / 16) + hours(20) + minutes(30);
  struct Case {
    const char* date;
    seconds localAhead;  // how far our clock is ahead of the header's time
    Status want;
    // A fragment that the detail must contain, not its whole text.
    const char* says;
  } cases[] = {
      {"Wed, 16 Dec 2026 20:30:00 GMT", 0s, Status::ok, "within a second"},
      {"Wed, 16 Dec 2026 20:30:00 GMT", 90s, Status::ok, "90 s ahead of the server's"},
      {"Wed, 16 Dec 2026 20:30:00 GMT", -299s, Status::ok, "4 min behind the server's"},
      {"Wed, 16 Dec 2026 20:30:00 GMT", 301s, Status::failed, "5 min ahead of the server's: the server refuses"},
      {"Wed, 16 Dec 2026 20:30:00 GMT", -3h, Status::failed, "3 h behind"},
      {"", 0s, Status::skipped, "no Date header"},
      {"Wednesday, 16-Dec-26 20:30:00 GMT", 0s, Status::skipped, "not an HTTP date"},
      {"Wed, 31 Feb 2026 20:30:00 GMT", 0s, Status::skipped, "not an HTTP date"},
      {"Wed, 16 Dec 2026 24:30:00 GMT", 0s, Status::skipped, "not an HTTP date"},
  };
  for (const auto& c : cases) {
    Finding f = clockFinding(c.date, now + c.localAhead);
    EXPECT_EQ(f.status, c.want) << c.date << " " << c.localAhead.count();
    EXPECT_NE(f.detail.find(c.says), std::string::npos) << f.detail;
    // A suggestion goes with a failure and with nothing else: ok and skipped findings must leave
    // it empty.
    EXPECT_EQ(f.suggestion.empty(), c.want != Status::failed) << f.detail;
  }
}

TEST(DoctorReport, LinesAndJSON) {
  std::vector<Finding> all = {
      {"identity", Status::ok, "signed in as a@example.test (device d1)", ""},
      {"clock", Status::skipped, "the server sent no Date header to compare with", ""},
      {"port 3000", Status::failed, "nothing answers on localhost:3000: connection refused", "start the site"},
  };
  EXPECT_EQ(findingText(all[0]), "ok      identity: signed in as a@example.test (device d1)\n");
  // The status word is padded to eight columns, "failed" with two spaces and "ok" with six, and
  // the suggestion is indented by the same eight to line up.
  EXPECT_EQ(findingText(all[2]),
            "failed  port 3000: nothing answers on localhost:3000: connection refused\n        start the site\n");
  EXPECT_FALSE(allPassed(all));
  // An empty suggestion leaves its key out of the JSON. The leading ok is false because the port
  // check failed.
  EXPECT_EQ(findingsJSON(all),
            R"j({"ok":false,"checks":[{"check":"identity","status":"ok","detail":"signed in as a@example.test (device d1)"},)j"
            R"j({"check":"clock","status":"skipped","detail":"the server sent no Date header to compare with"},)j"
            R"j({"check":"port 3000","status":"failed","detail":"nothing answers on localhost:3000: connection refused",)j"
            R"j("suggestion":"start the site"}]})j");
  // Removes the one failed finding, leaving an ok and a skipped one.
  all.pop_back();
  EXPECT_TRUE(allPassed(all)) << "a skipped check is no failure";
}

}  // namespace
}  // namespace pellowbank::cli
