/*
 * Strips an error to its bare code, so an "unknown" one is logged before its text is lost.
 */
#include "app/errors.hpp"

#include "client/error_code.hpp"
#include "logfile/logfile.hpp"

namespace pellowbank::app {

Error uiError(const Error& err) {
  if (!err) return {};
  std::string code = client::errorCode(err);
  if (code == "unknown") logfile::stdlog::print("error: " + err.text());
  return Error::New(code);
}

}  // namespace pellowbank::app
