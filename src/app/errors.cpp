#include "app/errors.hpp"

#include "base/context.hpp"
#include "client/api.hpp"
#include "client/google.hpp"
#include "client/tunnel_errors.hpp"
#include "logfile/logfile.hpp"
#include "transport/http.hpp"

namespace pellowbank::app {

std::string errorCode(const Error& err) {
  if (!err) return "";
  if (const auto* api = err.find<client::APIError>()) {
    // A change sent twice within a second (a double click) is refused as a
    // replay; for the page that is "wait and try again", not a lost sign-in.
    if (api->Code == "replayed") return "rate_limited";
    return api->Code;
  }
  if (const auto* rej = err.find<client::RejectedError>()) return rej->Code;
  if (err.is(client::ErrGoogleNotConfigured)) return "google_not_configured";
  if (err.is(ErrCanceled)) return "cancelled";
  const std::string& text = err.text();
  if (text.find("sign-in timed out") != std::string::npos || text.find("cancelled") != std::string::npos)
    return "login_cancelled";
  if (err.find<transport::RequestError>() || err.find<NetError>() || text.find("dial") != std::string::npos)
    return "network";
  return "unknown";
}

Error uiError(const Error& err) {
  if (!err) return {};
  std::string code = errorCode(err);
  if (code == "unknown") logfile::stdlog::print("error: " + err.text());
  return Error::New(code);
}

}  // namespace pellowbank::app
