/*
 * Checks how errors become the short codes shown in the UI: a client API error keeps its code and
 * logs nothing, while an unrecognised one becomes "unknown" and its own text goes to the log.
 */
#include "app/errors.hpp"

#include <gtest/gtest.h>

#include "client/api.hpp"
#include "logfile/logfile.hpp"
#include "support/capture_writer.hpp"

namespace pellowbank::app {
namespace {

TEST(ErrorCodes, UiErrorLogsOnlyUnknown) {
  auto cap = std::make_shared<pellowbank::testing::CaptureWriter>();
  logfile::stdlog::setOutput(cap);
  EXPECT_FALSE(uiError(Error()));
  EXPECT_EQ(uiError(client::apiError({500, "internal", "x"})).text(), "internal");
  EXPECT_EQ(cap->text(), "");
  EXPECT_EQ(uiError(Error::New("strange")).text(), "unknown");
  EXPECT_EQ(uiError(Error::New("strange")).text(), "unknown");
  logfile::stdlog::setOutput(nullptr);
  std::string text = cap->text();
  EXPECT_NE(text.find("error: strange\n"), std::string::npos);
  // The same error came in twice and must give one log line each time.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

}  // namespace
}  // namespace pellowbank::app
