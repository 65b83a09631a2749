// The Windows desktop shell: a Win32 window hosting a WebView2 controller
// that shows the embedded page from https://app.pellowbank.invalid/.
// WebView2 calls every handler on the GUI thread and must be called from it;
// other threads hand work over through the shell's GuiQueue. The web view
// itself is made in webview2_view.cpp.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>

#include "logfile/logfile.hpp"
#include "platform/platform.hpp"
#include "platform/windows.hpp"
#include "shell/page.hpp"
#include "shell/detail/webview2_host.hpp"

namespace pellowbank::shell {

namespace {

using namespace webview2;
using platform::win::narrow;
using platform::win::widen;

constexpr UINT kWake = WM_APP + 1;        // the GUI queue has work
constexpr UINT_PTR kDrainTimer = 1;       // drains even when a wake-up could not be posted
constexpr ULONG_PTR kHandOverTag = 0x50424831;  // marks our WM_COPYDATA records

}  // namespace

namespace webview2 {

void note(const std::string& line) { logfile::stdlog::print(line); }

void WebView2Shell::emit(std::string name, std::string json) { queue->event(name, json); }

Result<std::string> WebView2Shell::question(std::string title, std::string message) {
  int r = MessageBoxW(hwnd, widen(message).c_str(), widen(title).c_str(), MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
  if (r == 0) return platform::win::lastError().wrap("question dialog");
  return std::string(r == IDYES ? "Yes" : "No");
}

void WebView2Shell::restoreAndShow() {
  queue->task([this] {
    if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
    ShowWindow(hwnd, SW_SHOW);
    SetForegroundWindow(hwnd);
  });
}

void WebView2Shell::openInBrowser(std::string url) {
  queue->task([url = std::move(url)] { (void)platform::openBrowser(url); });
}

Error WebView2Shell::setClipboard(std::string text) {
  auto work = [this, text] { return writeClipboard(widen(text)); };
  if (GetCurrentThreadId() == guiThread) return work();
  auto done = std::make_shared<std::promise<Error>>();
  auto result = done->get_future();
  queue->task([work, done] { done->set_value(work()); });
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return Error::New("the clipboard did not answer in time");
  return result.get();
}

Error WebView2Shell::writeClipboard(const std::wstring& text) {
  // Another program may hold the clipboard for a moment.
  bool open = false;
  for (int i = 0; i < 10 && !(open = OpenClipboard(hwnd)); ++i) Sleep(10);
  if (!open) return platform::win::lastError().wrap("clipboard");
  Error err;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
  if (!block) {
    err = platform::win::lastError().wrap("clipboard");
  } else {
    std::memcpy(GlobalLock(block), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(block);
    if (!EmptyClipboard() || !SetClipboardData(CF_UNICODETEXT, block)) {
      err = platform::win::lastError().wrap("clipboard");
      GlobalFree(block);  // the system owns it only after success
    }
  }
  CloseClipboard();
  return err;
}

void WebView2Shell::runScript(const std::string& js) {
  if (!view) return;
  HRESULT hr = view->ExecuteScript(widen(js).c_str(), nullptr);
  if (FAILED(hr)) note(hresultError("web view: an event did not reach the page", hr));
}

void WebView2Shell::drain() {
  queue->runAll([this](const std::string& js) { runScript(js); },
                [](const std::string& what) { note("GUI task: " + what); });
}

}  // namespace webview2

namespace {

// ---- sizes ----

int scaled(int px, UINT dpi) { return MulDiv(px, static_cast<int>(dpi), 96); }

SIZE windowSize(int clientWidth, int clientHeight, UINT dpi) {
  RECT r{0, 0, scaled(clientWidth, dpi), scaled(clientHeight, dpi)};
  AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  return {r.right - r.left, r.bottom - r.top};
}

// ---- closing ----

// Stops the application in good order once: the tunnel and the debug log.
void shutdownOnce(Runtime& rt) {
  if (!rt.started || rt.shutDown) return;
  rt.shutDown = true;
  if (rt.hooks.shutdown) rt.hooks.shutdown();
}

void onClose(Runtime& rt, HWND hwnd) {
  if (rt.asking) return;  // the question is open already: one is enough
  rt.asking = true;
  bool keep = rt.hooks.beforeClose && rt.hooks.beforeClose();
  rt.asking = false;
  if (!keep && IsWindow(hwnd)) DestroyWindow(hwnd);
}

// The user signs out or the computer shuts down: never ask (a question would
// hold the sign-out up), stop the tunnel in good order and close the log;
// the process may be ended as soon as this returns.
void onEndSession(Runtime& rt, HWND hwnd) {
  note("the session ends: stopping");
  closeView(rt);
  shutdownOnce(rt);
  DestroyWindow(hwnd);
}

// ---- the window ----

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* rt = reinterpret_cast<Runtime*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_NCCREATE: {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
      break;
    }
    case kWake:
      if (rt) rt->shell.drain();
      return 0;
    case WM_TIMER:
      if (rt && wp == kDrainTimer) rt->shell.drain();
      return 0;
    case WM_SIZE:
      if (rt) fitView(*rt);
      return 0;
    case WM_MOVE:
      if (rt && rt->shell.controller) rt->shell.controller->NotifyParentWindowPositionChanged();
      return 0;
    case WM_SETFOCUS:
      if (rt && rt->shell.controller) rt->shell.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case WM_DPICHANGED: {
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_GETMINMAXINFO:
      if (rt) {
        SIZE min = windowSize(rt->options.minWidth, rt->options.minHeight, GetDpiForWindow(hwnd));
        reinterpret_cast<MINMAXINFO*>(lp)->ptMinTrackSize = {min.cx, min.cy};
      }
      return 0;
    case WM_CLOSE:
      if (rt)
        onClose(*rt, hwnd);
      else
        DestroyWindow(hwnd);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (rt && wp) onEndSession(*rt, hwnd);
      return 0;
    case WM_DESTROY:
      if (rt) {
        rt->shell.queue->close();
        rt->shell.hwnd = nullptr;
      }
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

std::wstring className(const WindowOptions& options) { return widen("pellowbank." + options.appId + ".window"); }
std::wstring handOverClass(const WindowOptions& options) { return widen("pellowbank." + options.appId); }

// Creates the (hidden) window at the size the options ask for on the monitor
// it lands on, which may differ from the system's DPI.
HWND createWindow(Runtime& rt, const std::wstring& cls, HINSTANCE module) {
  const WindowOptions& o = rt.options;
  SIZE size = windowSize(o.width, o.height, GetDpiForSystem());
  HWND hwnd = CreateWindowExW(0, cls.c_str(), widen(o.title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, size.cx, size.cy, nullptr, nullptr, module, &rt);
  if (!hwnd) return nullptr;
  UINT dpi = GetDpiForWindow(hwnd);
  if (dpi && dpi != GetDpiForSystem()) {
    SIZE s = windowSize(o.width, o.height, dpi);
    SetWindowPos(hwnd, nullptr, 0, 0, s.cx, s.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  return hwnd;
}

// ---- single instance ----

// The hand-over is taken by a message-only window made as soon as this copy
// holds the instance, so a second launch finds it even while the runtime is
// being offered, before the main window exists; it then just ends. Once the
// window is there (GWLP_USERDATA holds the Runtime), the hook is called.
LRESULT CALLBACK handOverProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg != WM_COPYDATA) return DefWindowProcW(hwnd, msg, wp, lp);
  const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lp);
  if (data->dwData != kHandOverTag || data->cbData > kMaxHandOver) return FALSE;
  auto* rt = reinterpret_cast<Runtime*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!rt || !rt->shell.hwnd || !rt->hooks.onSecondInstance) return TRUE;
  auto h = decodeHandOver({static_cast<const char*>(data->lpData), data->cbData});
  rt->hooks.onSecondInstance(h ? std::move(h->args) : std::vector<std::string>{}, h ? std::move(h->dir) : "");
  return TRUE;
}

struct HandOverWindow {
  std::wstring cls;
  HWND hwnd = nullptr;
  explicit HandOverWindow(const WindowOptions& options) : cls(handOverClass(options)) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = handOverProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = cls.c_str();
    if (RegisterClassW(&wc))
      hwnd = CreateWindowExW(0, cls.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  }
  ~HandOverWindow() {
    if (hwnd) DestroyWindow(hwnd);
    UnregisterClassW(cls.c_str(), GetModuleHandleW(nullptr));
  }
  void attach(Runtime* rt) {
    if (hwnd) SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(rt));
  }
};

// Gives the running instance this launch's arguments and folder; false when
// it did not take them (no hand-over window in time, or it did not answer).
bool handOver(const WindowOptions& options) {
  HandOver h;
  int argc = 0;
  if (LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
    for (int i = 0; i < argc; ++i) h.args.push_back(narrow(argv[i]));
    LocalFree(argv);
  }
  wchar_t dir[MAX_PATH + 1] = {};
  if (GetCurrentDirectoryW(MAX_PATH + 1, dir)) h.dir = narrow(dir);
  std::string record = encodeHandOver(h);
  if (record.size() > kMaxHandOver) record = encodeHandOver({});
  // The first instance may still be making its window.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  HWND other = nullptr;
  while (!(other = FindWindowExW(HWND_MESSAGE, nullptr, handOverClass(options).c_str(), nullptr)) &&
         std::chrono::steady_clock::now() < until)
    Sleep(100);
  if (!other) return false;
  // Only the running instance may take the foreground from us.
  DWORD pid = 0;
  GetWindowThreadProcessId(other, &pid);
  if (pid) AllowSetForegroundWindow(pid);
  COPYDATASTRUCT data{kHandOverTag, static_cast<DWORD>(record.size()), record.data()};
  DWORD_PTR result = 0;
  return SendMessageTimeoutW(other, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, 5000,
                             &result) &&
         result == TRUE;
}

struct ComScope {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ~ComScope() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

// A GUI program's standard error reaches nobody: a failed start is shown, and
// written to the debug log.
void tellUser(const Error& e) {
  if (auto cache = platform::userCacheDir()) {
    if (auto file = logfile::Open(platform::joinPath(platform::joinPath(*cache, "pellowbank"), "debug.log")))
      logfile::LineLogger(*file).print("the window could not be opened: " + e.text());
  }
  std::string text = "Pellowbank oynasini ochib bo'lmadi.\n\n" + e.text();
  MessageBoxW(nullptr, widen(text).c_str(), L"Pellowbank", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

Error runWindow(const WindowOptions& options, Hooks hooks, const Loader& loader, HandOverWindow& handOver) {
  Runtime rt;
  rt.hooks = std::move(hooks);
  rt.options = options;
  rt.loader = loader;

  HINSTANCE module = GetModuleHandleW(nullptr);
  std::wstring cls = className(options);
  HBRUSH background = CreateSolidBrush(RGB(options.red, options.green, options.blue));
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = module;
  wc.hIcon = LoadIconW(module, MAKEINTRESOURCEW(1));
  wc.hIconSm = wc.hIcon;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = background;  // no white flash before the page paints
  wc.lpszClassName = cls.c_str();
  if (!RegisterClassExW(&wc)) {
    DeleteObject(background);
    return platform::win::lastError().wrap("window class");
  }
  Error err;
  rt.shell.hwnd = createWindow(rt, cls, module);
  handOver.attach(&rt);
  if (!rt.shell.hwnd) {
    err = platform::win::lastError().wrap("window");
  } else {
    HWND hwnd = rt.shell.hwnd;
    rt.shell.queue->open([hwnd] { return PostMessageW(hwnd, kWake, 0, 0) != FALSE; });
    SetTimer(hwnd, kDrainTimer, 250, nullptr);
    if ((err = createWebView(rt))) {
      DestroyWindow(hwnd);
      // Its WM_QUIT would end the failure's message box before it shows.
      MSG quit;
      PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    } else {
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      err = rt.failed;
    }
  }
  handOver.attach(nullptr);
  closeView(rt);
  rt.shell.queue->close();
  shutdownOnce(rt);
  UnregisterClassW(cls.c_str(), module);
  DeleteObject(background);
  return err;
}

}  // namespace

Error run(const WindowOptions& options, Hooks hooks) {
  HANDLE instance = CreateMutexW(nullptr, TRUE, widen("Local\\" + options.appId).c_str());
  // No mutex (another copy made it and we may not open it, for one running
  // elevated) is another instance as much as an existing one.
  if (!instance || GetLastError() == ERROR_ALREADY_EXISTS) {
    if (instance) CloseHandle(instance);
    if (handOver(options)) return {};
    Error e = Error::New("Pellowbank is already running, but its window did not answer");
    MessageBoxW(nullptr,
                L"Pellowbank allaqachon ishlayapti, lekin uning oynasi javob bermadi.\n\n"
                L"Uni yoping yoki kompyuterni qayta ishga tushiring.",
                L"Pellowbank", MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
    return e;
  }
  struct Release {
    HANDLE h;
    ~Release() { CloseHandle(h); }
  } releaseInstance{instance};

  HandOverWindow handOverWindow(options);
  ComScope com;
  if (FAILED(com.hr)) return Error::New(hresultError("COM", com.hr));
  auto loader = loadLoader();
  Error err = loader ? Error() : loader.error();
  if (!err) err = ensureRuntime(*loader, options.runtimeInstallerUrl, options.runtimeInstallerPublisher);
  if (err) {
    if (!err.find<RuntimeDeclined>()) tellUser(err);
    return err;
  }
  err = runWindow(options, std::move(hooks), *loader, handOverWindow);
  if (err) tellUser(err);
  return err;
}

}  // namespace pellowbank::shell
