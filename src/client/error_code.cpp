#include "client/error_code.hpp"

#include "base/context.hpp"
#include "client/api.hpp"
#include "client/google.hpp"
#include "client/tunnel_errors.hpp"
#include "transport/http.hpp"

namespace pellowbank::client {

std::string errorCode(const Error& err) {
  if (!err) return "";
  if (const auto* api = err.find<APIError>()) {
    // A change sent twice within a second (a double click) is refused as a
    // replay; for the user that is "wait and try again", not a lost sign-in.
    if (api->Code == "replayed") return "rate_limited";
    return api->Code;
  }
  if (const auto* rej = err.find<RejectedError>()) return rej->Code;
  if (err.is(ErrNotLoggedIn)) return "not_logged_in";
  if (err.is(ErrGoogleNotConfigured)) return "google_not_configured";
  if (err.is(ErrCanceled)) return "cancelled";
  if (err.find<SignInCancelled>()) return "login_cancelled";
  if (err.find<transport::RequestError>() || err.find<NetError>()) return "network";
  return "unknown";
}

}  // namespace pellowbank::client
