// The error of a tunnel that the server refused.
#pragma once

#include <string>

#include "base/error.hpp"
#include "protocol/json.hpp"

namespace pellowbank::client {

// Found anywhere in an error's chain; its text is Message alone.
struct RejectedError {
  std::string Code;
  std::string Message;
  json::List<std::string> Suggestions;
};

inline Error rejected(RejectedError r) {
  std::string text = r.Message;
  return Error::Typed(std::move(r), std::move(text));
}

}  // namespace pellowbank::client
