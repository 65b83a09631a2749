// A throw-away user profile for one test: %AppData% and %LocalAppData% point
// into a fresh folder (its name has non-ASCII letters, as many Windows user
// names do), removed afterwards.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto.hpp"
#include "platform/windows.hpp"

namespace pellowbank::testing {

// Redirects the two profile variables of the running process for one test and puts them back
// afterwards. An empty optional stands for an unset variable in both directions: getEnv() returns
// it and setEnv() deletes the variable for it, so TearDown() restores the exact earlier state.
inline void setEnv(const wchar_t* name, const std::optional<std::string>& value) {
  SetEnvironmentVariableW(name, value ? platform::win::widen(*value).c_str() : nullptr);
}

// The size asked for includes the terminating null, so a variable set to an empty text gives 1 and
// only a missing one gives 0.
inline std::optional<std::string> getEnv(const wchar_t* name) {
  if (GetEnvironmentVariableW(name, nullptr, 0) == 0) return std::nullopt;
  return platform::win::getEnv(name);
}

class TempProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    crypto::Bytes r(6);
    crypto::randomBytes({r.data(), r.size()});
    std::string tag;
    for (auto b : r) tag += "0123456789abcdef"[b & 15];
    // UTF-8 bytes; each hex escape ends at the first character that is not a hex digit.
    root = platform::win::narrow(std::filesystem::temp_directory_path().wstring()) + "\\pb-T\xc3\xabst-\xc3\xbc-" + tag;
    std::filesystem::create_directories(wide(root));
    // Must come before the overrides below.
    for (const wchar_t* var : {L"AppData", L"LocalAppData"}) saved.emplace_back(var, getEnv(var));
    roaming = root + "\\Roaming";
    local = root + "\\Local";
    setEnv(L"AppData", roaming);
    setEnv(L"LocalAppData", local);
  }
  void TearDown() override {
    for (auto& [var, val] : saved) setEnv(var, val);
    std::error_code ec;
    std::filesystem::remove_all(wide(root), ec);
  }
  static std::filesystem::path wide(const std::string& utf8) { return platform::win::widen(utf8); }

  std::string root, roaming, local;
  std::vector<std::pair<const wchar_t*, std::optional<std::string>>> saved;
};

}  // namespace pellowbank::testing
