/*
 * Runs one table of errors through errorCode and compares the short code that comes back. Rows
 * carry their meaning as typed payloads, often beneath layers added by wrap or requestFailed, so
 * the lookup has to search the whole chain. Rows that have only a text must come out as "unknown",
 * however telling the words are.
 */
#include "client/error_code.hpp"

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "client/api.hpp"
#include "client/google.hpp"
#include "client/tunnel_errors.hpp"
#include "transport/http.hpp"

namespace pellowbank::client {
namespace {

// Puts `cause` under a RequestError, so one error carries two payloads. This is how the table
// tests precedence: with ErrCanceled inside the code is "cancelled", with ErrDeadlineExceeded it
// is "network".
Error requestFailed(Error cause) {
  return Error::TypedWrap(transport::RequestError{"GET", "http://x/api"}, "Get \"http://x/api\": " + cause.text(), cause);
}

// An empty Error gives an empty code. API codes in the table pass through unchanged, except
// "replayed", which becomes "rate_limited".
TEST(ErrorCodes, PayloadsDecideInOrder) {
  const Error declined = Error::Typed(SignInCancelled{}, "Google sign-in was cancelled (access_denied)");
  struct Case {
    const char* what;
    Error err;
    std::string code;
  } cases[] = {
      {"none", Error(), ""},
      {"api error", apiError({400, "name_taken", ""}).wrap("check"), "name_taken"},
      {"api internal", apiError({502, "internal", "server answered 502"}), "internal"},
      {"replayed change is not a lost sign-in", apiError({409, "replayed", "made before"}), "rate_limited"},
      {"refusal", rejected({"replaced", "again", {}}).wrap("run"), "replaced"},
      {"google not configured", ErrGoogleNotConfigured.wrap("login"), "google_not_configured"},
      {"cancelled request", requestFailed(ErrCanceled), "cancelled"},
      {"sign-in timed out", Error::Typed(SignInCancelled{}, "sign-in timed out").wrap("login"), "login_cancelled"},
      {"declined sign-in beats the request around it", requestFailed(declined), "login_cancelled"},
      {"deadline is network", requestFailed(ErrDeadlineExceeded), "network"},
      {"net error", Error::Typed(NetError{false}, "read: connection reset").wrap("handshake"), "network"},
      // Texts decide nothing: only what the error carries.
      {"a cancelled text without its payload", Error::New("sign-in was cancelled"), "unknown"},
      {"a dial text without a network payload", Error::New("dial tcp: strange"), "unknown"},
      {"other", Error::New("saved login cannot be used on this computer; log in again"), "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorCode(c.err), c.code) << c.what;
}

}  // namespace
}  // namespace pellowbank::client
