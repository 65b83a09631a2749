/*
 * Checks the human-readable side of tunnel events: how durations are worded and which log lines
 * logEvent prints. The two duration formats are tested as plain functions. The log test redirects
 * the process-wide stdlog output into a capture writer, so it has to put the output back before it
 * ends.
 */
#include "tunnel/events.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "logfile/logfile.hpp"
#include "support/capture_writer.hpp"

namespace pellowbank::tunnel {
namespace {

using namespace std::chrono;

// Anything below 1ms, negatives included, is "<1ms", decided before rounding: 999999ns does not
// become "1ms". From there on values round to the nearest millisecond, halves up, so 1499999ns
// gives "1ms", 1500000ns gives "2ms" and 999500us carries over into "1s".
TEST(Events, FmtDuration) {
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "<1ms"},           {-5s, "<1ms"},          {999999ns, "<1ms"},        {1ms, "1ms"},
      {1499999ns, "1ms"},      {1500000ns, "2ms"},     {15ms, "15ms"},            {999ms, "999ms"},
      {999500us, "1s"},        {1s, "1s"},             {1500ms, "1.5s"},          {1234ms, "1.234s"},
      {61500ms, "1m1.5s"},     {62500ms, "1m2.5s"},    {1h, "1h0m0s"},            {3723s, "1h2m3s"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtDuration(c.d), c.text) << c.d.count();
}

// Unlike fmtDuration, this form keeps fractions of a millisecond, zero and the sign.
TEST(Events, DurationText) {
  EXPECT_EQ(durationText(0ns), "0s");
  EXPECT_EQ(durationText(1s), "1s");
  EXPECT_EQ(durationText(30s), "30s");
  EXPECT_EQ(durationText(1500us), "1.5ms");
  EXPECT_EQ(durationText(-2s), "-2s");
}

TEST(Events, LogEventLines) {
  auto cap = std::make_shared<pellowbank::testing::CaptureWriter>();
  logfile::stdlog::setOutput(cap);
  logEvent(Event{.Kind = EventConnecting});
  logEvent(Event{.Kind = EventOnline, .URL = "http://site.localhost:8081"});
  logEvent(Event{.Kind = EventOffline, .Err = Error::New("boom"), .RetryIn = 2s});
  logEvent(Event{.Kind = EventRequest, .Method = "GET", .Path = "/a", .Status = "200 OK", .Duration = 15ms});
  // A visitor's path with terminal escapes reaches the screen escaped.
  logEvent(Event{.Kind = EventRequest, .Method = "GET\x7f", .Path = "/\x1b]0;owned\x07\x1b[2J\r\n\xc3\xa9",
                 .Status = "200 OK", .Duration = 15ms});
  // A kind outside the enum must print nothing, just like EventConnecting above.
  logEvent(Event{.Kind = static_cast<EventKind>(9)});
  logfile::stdlog::setOutput(nullptr);
  std::regex want(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d tunnel ready: http://site.localhost:8081
\d{4}/\d\d/\d\d \d\d:\d\d:\d\d connection lost: boom; reconnecting in 2s
\d{4}/\d\d/\d\d \d\d:\d\d:\d\d GET /a -> 200 OK \(15ms\)
\d{4}/\d\d/\d\d \d\d:\d\d:\d\d GET\\x7f /\\x1b\]0;owned\\x07\\x1b\[2J\\x0d\\x0a\xc3\xa9 -> 200 OK \(15ms\)
)");
  // regex_match has to cover the whole text, so the four expected lines also prove that the first
  // and last events logged nothing. In the escaped line, control bytes turn into \x07 and the like
  // while the UTF-8 letter passes through as it is.
  EXPECT_TRUE(std::regex_match(cap->text(), want)) << cap->text();
}

}  // namespace
}  // namespace pellowbank::tunnel
