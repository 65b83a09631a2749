#include "app/errors.hpp"

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "client/api.hpp"
#include "client/google.hpp"
#include "client/tunnel_errors.hpp"
#include "logfile/logfile.hpp"
#include "transport/http.hpp"

namespace pellowbank::app {
namespace {

Error requestFailed(Error cause) {
  return Error::TypedWrap(transport::RequestError{"GET", "http://x/api"}, "Get \"http://x/api\": " + cause.text(), cause);
}

TEST(ErrorCodes, TestOrder) {
  struct Case {
    const char* what;
    Error err;
    std::string code;
  } cases[] = {
      {"none", Error(), ""},
      {"api error", client::apiError({400, "name_taken", ""}).wrap("check"), "name_taken"},
      {"api internal", client::apiError({502, "internal", "server answered 502"}), "internal"},
      {"replayed change is not a lost sign-in", client::apiError({409, "replayed", "made before"}), "rate_limited"},
      {"refusal", client::rejected({"replaced", "again", {}}).wrap("run"), "replaced"},
      {"google not configured", client::ErrGoogleNotConfigured.wrap("login"), "google_not_configured"},
      {"cancelled request", requestFailed(ErrCanceled), "cancelled"},
      {"sign-in timed out", Error::New("sign-in timed out"), "login_cancelled"},
      {"cancelled text beats network", requestFailed(Error::New("Google sign-in was cancelled (access_denied)")),
       "login_cancelled"},
      {"canceled with one l is network", requestFailed(Error::New("operation canceled")), "network"},
      {"deadline is network", requestFailed(ErrDeadlineExceeded), "network"},
      {"net error", Error::Typed(NetError{false}, "read: connection reset").wrap("handshake"), "network"},
      {"dial inside a word", Error::New("redialing failed"), "network"},
      {"other", Error::New("saved login cannot be used on this computer; log in again"), "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorCode(c.err), c.code) << c.what;
}

class Capture : public Writer {
 public:
  Error write(std::string_view d) override {
    text += d;
    return {};
  }
  std::string text;
};

TEST(ErrorCodes, UiErrorLogsOnlyUnknown) {
  auto cap = std::make_shared<Capture>();
  logfile::stdlog::setOutput(cap);
  EXPECT_FALSE(uiError(Error()));
  EXPECT_EQ(uiError(client::apiError({500, "internal", "x"})).text(), "internal");
  EXPECT_EQ(cap->text, "");
  EXPECT_EQ(uiError(Error::New("strange")).text(), "unknown");
  EXPECT_EQ(uiError(Error::New("strange")).text(), "unknown");
  logfile::stdlog::setOutput(nullptr);
  EXPECT_NE(cap->text.find("error: strange\n"), std::string::npos);
  EXPECT_EQ(std::count(cap->text.begin(), cap->text.end(), '\n'), 2);
}

}  // namespace
}  // namespace pellowbank::app
