// The fault switches that tests and the chaos run set: what the next
// /connect attempts and API calls do wrong on purpose. Any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "devserver/devserver.hpp"

namespace pellowbank::devserver::detail {

class FaultSwitches {
 public:
  void add(ConnectFault f);
  void add(APIFault f);
  void clear();
  // The connect faults for one attempt; each counts one of its Times down
  // (a fault with Times 0 stays for ever).
  std::vector<ConnectFault> takeConnect();
  // The first API fault whose Path prefixes `path`, counted down likewise.
  std::optional<APIFault> takeAPI(std::string_view path);

 private:
  std::mutex mu_;
  std::vector<ConnectFault> connect_;
  std::vector<APIFault> api_;
};

}  // namespace pellowbank::devserver::detail
