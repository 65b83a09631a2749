// The short codes in which failures reach the user: the page's error codes
// and the CLI's "error: CODE: text" lines.
#pragma once

#include <string>

#include "base/error.hpp"

namespace pellowbank::client {

// The code of an error; "" for no error. Read from payloads and sentinels
// only, never from texts; the first that matches decides: APIError (its code;
// "replayed" reads "rate_limited"), RejectedError (its code), Google not
// configured, a cancelled context ("cancelled"), a sign-in the user did not
// finish ("login_cancelled"), a request or network failure ("network"),
// else "unknown".
std::string errorCode(const Error& err);

}  // namespace pellowbank::client
