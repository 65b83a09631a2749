// Inside the Windows shell: the state the window and its web view share, and
// COM handlers made from lambdas. Internal to webview2.cpp and
// webview2_view.cpp. Everything here lives on the GUI thread, except what
// GuiQueue guards.
#pragma once

#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "WebView2.h"
#include "shell/gui_queue.hpp"
#include "shell/shell.hpp"
#include "shell/webview2_runtime.hpp"

namespace pellowbank::shell::webview2 {

using Microsoft::WRL::ComPtr;

// Notes a fault that only the debug log should hear of.
void note(const std::string& line);

// A COM handler whose Invoke calls fn. An exception must not cross the COM
// boundary into the runtime: it is noted and answered with E_UNEXPECTED.
template <class I, class... A>
class Handler final : public I {
 public:
  Handler(const IID& iid, std::function<HRESULT(A...)> fn) : iid_(iid), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, iid_)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A... args) override {
    try {
      return fn_(args...);
    } catch (const std::exception& e) {
      note(std::string("web view handler: ") + e.what());
    } catch (...) {
      note("web view handler: an exception");
    }
    return E_UNEXPECTED;
  }

 private:
  const IID& iid_;
  std::function<HRESULT(A...)> fn_;
  std::atomic<ULONG> refs_{0};
};

template <class I, class M = decltype(&I::Invoke)>
struct HandlerFor;
template <class I, class... A>
struct HandlerFor<I, HRESULT (STDMETHODCALLTYPE I::*)(A...)> {
  using type = Handler<I, A...>;
};

template <class I, class F>
ComPtr<I> handler(const IID& iid, F fn) {
  return ComPtr<I>(new typename HandlerFor<I>::type(iid, std::move(fn)));
}

std::string hresultError(const std::string& what, HRESULT hr);

// The Shell the application holds. Calls from other threads go through the
// queue; the GUI thread's own calls run at once.
class WebView2Shell : public Shell {
 public:
  HWND hwnd = nullptr;  // GUI thread only
  DWORD guiThread = GetCurrentThreadId();
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> view;
  // Shared with bridge replies, which may come after the window (and this
  // shell) is gone: a closed queue drops them without touching the shell.
  std::shared_ptr<GuiQueue> queue = std::make_shared<GuiQueue>();
  std::uint64_t document = 0;  // which document of the page bridge replies belong to

  void emit(std::string name, std::string json) override;
  Result<std::string> question(std::string title, std::string message) override;
  void restoreAndShow() override;
  void openInBrowser(std::string url) override;
  Error setClipboard(std::string text) override;

  void runScript(const std::string& js);  // GUI thread
  void drain();                           // GUI thread: runs what the queue holds

 private:
  Error writeClipboard(const std::wstring& text);
};

struct Runtime {
  WebView2Shell shell;
  Hooks hooks;
  WindowOptions options;
  Loader loader;
  Error failed;               // why the web view could not be made; ends the loop
  bool started = false;       // startup ran (once, however often the view is made)
  bool shown = false;         // the window was shown once
  bool asking = false;        // the close question is open
  bool shutDown = false;      // shutdown ran
  int viewsMade = 0;          // the web view is made again after its browser process ended
};

// Makes the environment and the controller; their completion configures the
// view, runs startup the first time, injects the shim and navigates.
Error createWebView(Runtime& rt);
// Closes the controller (nothing touches the view after this).
void closeView(Runtime& rt);
// Ends the run with `e` (the first reason wins).
void fail(Runtime& rt, Error e);
// Places the view over the client area, or hides it while minimised.
void fitView(Runtime& rt);

}  // namespace pellowbank::shell::webview2
