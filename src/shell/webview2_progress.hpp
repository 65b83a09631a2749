// The runtime's download and installation as the user sees them: a small
// window that says what is happening, with a Cancel for the download, kept
// answering while the work runs on a thread of its own. Windows only.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

namespace pellowbank::shell::webview2 {

// What the work reports; the window reads it a few times a second.
struct ProgressState {
  std::atomic<std::size_t> got{0};
  std::atomic<std::size_t> total{0};    // zero: not announced
  std::atomic<bool> installing{false};  // the download is over: no Cancel now
};

// The window's title; tests find the window by it.
inline constexpr const wchar_t* kProgressTitle = L"Pellowbank: WebView2";

// Runs `work` on a new thread (with COM in a single-threaded apartment, as
// ShellExecuteEx wants) while a window shows `state` and this thread pumps
// its messages; returns once `work` has returned. Cancel (the button, Escape
// or the close box, while downloading) calls `cancel` once, on this thread.
// When the window cannot be made, the work runs all the same.
void runWithProgress(ProgressState& state, const std::function<void()>& work, const std::function<void()>& cancel);

}  // namespace pellowbank::shell::webview2
