// The short codes in which failures reach the page.
#pragma once

#include <string>

#include "base/error.hpp"

namespace pellowbank::app {

// The code of an error; "" for no error. The first matching test decides:
// APIError, RejectedError, Google not configured, cancellation, the texts
// "sign-in timed out" / "cancelled", network failures (or "dial" in the
// text), else "unknown".
std::string errorCode(const Error& err);

// No error stays none; any other becomes an error whose text is its code. An
// "unknown" one is written to the standard log first.
Error uiError(const Error& err);

}  // namespace pellowbank::app
