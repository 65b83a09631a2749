/*
 * Checks that the shell accepts automation only for an inspector address on loopback with a port.
 * automationAllowed judges a given string, while takeAutomationSetting reads
 * WEBKIT_INSPECTOR_SERVER and also removes a refused value from the environment.
 */
#include <gtest/gtest.h>

#include "shell/automation.hpp"

namespace {

using pellowbank::shell::automationAllowed;

TEST(AutomationGate, OnlyADriverLaunchOnLoopback) {
  struct Case {
    const char* value;
    bool allowed;
  };
  const Case cases[] = {
      {nullptr, false},  // a normal run
      {"", false},
      {"127.0.0.1:45123", true},  // what WebKitWebDriver sets
      {"localhost:9222", true},
      {"[::1]:9222", true},
      {"0.0.0.0:9222", false},  // every interface
      {"192.168.1.20:9222", false},
      {"127.0.0.10:9222", false},
      {"127.0.0.1.example.com:9222", false},
      {"localhost.example.com:9222", false},
      {"127.0.0.1:", false},
      {"127.0.0.1", false},
      {"127.0.0.1:9222x", false},
      {"127.0.0.1:123456", false},
  };
  for (const auto& c : cases) EXPECT_EQ(automationAllowed(c.value), c.allowed) << (c.value ? c.value : "(unset)");
}

TEST(AutomationGate, ARefusedInspectorAddressLeavesTheEnvironment) {
  struct Case {
    const char* value;
    bool allowed;
  };
  const Case cases[] = {{"0.0.0.0:9222", false}, {"evil.example:1", false}, {"127.0.0.1:45123", true}};
  for (const auto& c : cases) {
    ::setenv("WEBKIT_INSPECTOR_SERVER", c.value, 1);
    EXPECT_EQ(pellowbank::shell::takeAutomationSetting(), c.allowed) << c.value;
    const char* left = std::getenv("WEBKIT_INSPECTOR_SERVER");
    EXPECT_EQ(left != nullptr, c.allowed) << c.value;
  }
  ::unsetenv("WEBKIT_INSPECTOR_SERVER");
  // An unset variable counts as not allowed.
  EXPECT_FALSE(pellowbank::shell::takeAutomationSetting());
}

}  // namespace
