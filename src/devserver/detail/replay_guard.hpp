// The signatures of state-changing requests seen lately: the same signature
// twice is a replay. Network thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace pellowbank::devserver::detail {

class ReplayGuard {
 public:
  // Forgets the signatures made before `oldest` (Unix seconds): a request
  // that old is refused for its time anyway.
  void forgetBefore(std::int64_t oldest) {
    std::erase_if(seen_, [&](const auto& entry) { return entry.second < oldest; });
  }

  // Notes a signature made at `ts`; false when it was seen before.
  bool firstUse(std::string_view signature, std::int64_t ts) {
    return seen_.emplace(std::string(signature), ts).second;
  }

 private:
  std::map<std::string, std::int64_t, std::less<>> seen_;
};

}  // namespace pellowbank::devserver::detail
