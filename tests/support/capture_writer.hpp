// A Writer that keeps everything it is given, for tests that read a log.
// Any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/writer.hpp"

namespace pellowbank::testing {

class CaptureWriter : public Writer {
 public:
  Error write(std::string_view data) override {
    std::lock_guard lk(mu_);
    text_ += data;
    return {};
  }
  std::string text() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace pellowbank::testing
