// A desktop shell that records what the application asks of it.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.hpp"

namespace pellowbank::testing {

class ShellDouble : public shell::Shell {
 public:
  struct Emitted {
    std::string name, json;
  };

  void emit(std::string name, std::string json) override {
    if (closed) ++callsAfterClose;
    std::lock_guard lk(mu);
    events.push_back({std::move(name), std::move(json)});
  }
  Result<std::string> question(std::string title, std::string message) override {
    std::lock_guard lk(mu);
    questions.push_back(title + "|" + message);
    if (questionFails) return Error::New("no dialog");
    return answer;
  }
  void restoreAndShow() override {
    if (closed) ++callsAfterClose;
    std::lock_guard lk(mu);
    ++restored;
  }
  void openInBrowser(std::string url) override {
    if (closed) ++callsAfterClose;
    std::lock_guard lk(mu);
    opened.push_back(std::move(url));
  }
  Error setClipboard(std::string text) override {
    if (closed) ++callsAfterClose;
    std::this_thread::sleep_for(clipboardDelay);  // a slow clipboard manager
    std::lock_guard lk(mu);
    clipboard = std::move(text);
    return clipboardError;
  }

  std::vector<Emitted> take() {
    std::lock_guard lk(mu);
    auto out = std::move(events);
    events.clear();
    return out;
  }
  // The "tunnel:status" records so far, as JSON texts.
  std::vector<std::string> statuses() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.name == "tunnel:status") out.push_back(e.json);
    return out;
  }

  std::mutex mu;
  std::vector<Emitted> events;
  std::vector<std::string> questions, opened;
  std::string answer = "No", clipboard;
  bool questionFails = false;
  Error clipboardError;
  std::chrono::milliseconds clipboardDelay{0};
  int restored = 0;
  // Set once the window is gone (the real shell is destroyed then); calls
  // that come later are counted.
  std::atomic<bool> closed{false};
  std::atomic<int> callsAfterClose{0};
};

}  // namespace pellowbank::testing
