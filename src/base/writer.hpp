// A byte sink (the debug log, standard error, a test buffer). Implementations
// say whether they are safe from several threads.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace pellowbank {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error write(std::string_view data) = 0;
};

}  // namespace pellowbank
