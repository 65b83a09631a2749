// A throw-away home for one test: XDG folders point into a fresh temporary
// directory, removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace pellowbank::testing {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pb-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "HOME"}) {
      const char* old = std::getenv(var);
      saved.emplace_back(var, old ? std::optional<std::string>(old) : std::nullopt);
    }
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    setenv("HOME", root.c_str(), 1);
  }
  void TearDown() override {
    for (auto& [var, val] : saved) {
      if (val) setenv(var.c_str(), val->c_str(), 1);
      else unsetenv(var.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

}  // namespace pellowbank::testing
