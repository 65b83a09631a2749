// The server's open connections, each with how to close it, so that the
// server's end can close them all. Network thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace pellowbank::devserver::detail {

class ConnectionTracker {
 public:
  using Id = std::uint64_t;

  Id track(std::function<void()> closer) {
    auto id = next_++;
    closers_.emplace(id, std::move(closer));
    return id;
  }

  void untrack(Id id) { closers_.erase(id); }

  // Closes every connection tracked now; each untracks itself later.
  void closeAll() {
    auto all = std::exchange(closers_, {});
    for (auto& [id, close] : all) close();
  }

 private:
  Id next_ = 1;
  std::map<Id, std::function<void()>> closers_;
};

}  // namespace pellowbank::devserver::detail
