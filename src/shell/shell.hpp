// What the application needs of the desktop shell: one window hosting the
// embedded page, the bridge between the page and the application, events to
// the page, and a few desktop services. One backend per platform.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace pellowbank::shell {

struct WindowOptions {
  std::string title = "Pellowbank";
  int width = 1120, height = 720;
  int minWidth = 960, minHeight = 620;
  std::uint8_t red = 244, green = 246, blue = 250, alpha = 255;
  bool lightTheme = true;
  std::string appId;  // single-instance identifier, reverse-domain form
  // Windows: where the web view's runtime installer is downloaded from when
  // the runtime is missing, and the organisation that must have signed it.
  std::string runtimeInstallerUrl;
  std::string runtimeInstallerPublisher = "Microsoft Corporation";
};

// The handle the application keeps for later shell calls. emit, openInBrowser
// and restoreAndShow may be called from any thread and do not wait;
// setClipboard from any thread but the GUI's, and it waits for the GUI thread
// (10 s at most); question only from the GUI thread (beforeClose).
class Shell {
 public:
  virtual ~Shell() = default;
  // The page's EventsOn(name) callbacks receive the value (JSON text).
  virtual void emit(std::string name, std::string json) = 0;
  // Modal Yes/No box; gives "Yes" or "No".
  virtual Result<std::string> question(std::string title, std::string message) = 0;
  virtual void restoreAndShow() = 0;
  virtual void openInBrowser(std::string url) = 0;
  virtual Error setClipboard(std::string text) = 0;
};

// A bridge call from the page: the method name and its arguments as a JSON
// array. `reply` must be called exactly once, from any thread: ok with the
// result as JSON text ("null" for none), or not ok with the error's text.
using Reply = std::function<void(bool ok, std::string payload)>;
using BridgeHandler = std::function<void(std::string method, std::string argsJson, Reply reply)>;

struct Hooks {
  std::function<void(Shell&)> startup;  // once, while the window and page are made
  std::function<bool()> beforeClose;    // true keeps the window open (GUI thread)
  std::function<void()> shutdown;       // once, after the window closed (GUI thread)
  std::function<void(std::vector<std::string> args, std::string workingDir)> onSecondInstance;
  BridgeHandler bridge;
  std::vector<std::string> methods;  // the names bound on window.bridge.App
};

// Runs the application until it ends. An error means the shell could not
// start. A second launch hands over to the running instance and returns no
// error at once.
Error run(const WindowOptions& options, Hooks hooks);

}  // namespace pellowbank::shell
