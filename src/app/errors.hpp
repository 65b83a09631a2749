// Failures as the page receives them.
#pragma once

#include "base/error.hpp"

namespace pellowbank::app {

// No error stays none; any other becomes an error whose text is its code
// (client::errorCode). An "unknown" one is written to the standard log first.
Error uiError(const Error& err);

}  // namespace pellowbank::app
