// The Windows desktop shell: a Win32 window hosting a WebView2 controller
// that shows the embedded page from https://app.pellowbank.invalid/.
// WebView2 calls every handler on the GUI thread and must be called from it;
// other threads reach it through a posted message (onGui).
#include <windows.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <wrl/client.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "WebView2.h"
#include "platform/platform.hpp"
#include "platform/windows.hpp"
#include "shell/embedded.hpp"
#include "shell/page.hpp"
#include "shell/shell.hpp"
#include "shell/webview2_runtime.hpp"

namespace pellowbank::shell {

namespace {

using Microsoft::WRL::ComPtr;
using platform::win::narrow;
using platform::win::widen;

constexpr UINT kRunOnGui = WM_APP + 1;
constexpr ULONG_PTR kHandOverTag = 0x50424831;  // marks our WM_COPYDATA records
constexpr PageHost kHost = PageHost::webview2;

// ---- COM handlers from lambdas ----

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
  HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return fn_(args...); }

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

// A string the runtime allocated, freed with CoTaskMemFree.
struct CoText {
  LPWSTR p = nullptr;
  ~CoText() { CoTaskMemFree(p); }
  std::string utf8() const { return p ? narrow(p) : std::string(); }
};

bool isWebAddress(std::string_view uri) { return uri.starts_with("https://") || uri.starts_with("http://"); }

// ---- the GUI thread ----

// Runs fn on the GUI thread of `hwnd`; dropped when the window is gone.
void onGui(HWND hwnd, std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  if (!hwnd || !PostMessageW(hwnd, kRunOnGui, 0, reinterpret_cast<LPARAM>(heap))) delete heap;
}

class WebView2Shell : public Shell {
 public:
  HWND hwnd = nullptr;
  DWORD guiThread = GetCurrentThreadId();
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> view;

  void emit(std::string name, std::string json) override {
    onGui(hwnd, [this, js = widen(eventScript(name, json))] {
      if (view) view->ExecuteScript(js.c_str(), nullptr);
    });
  }

  Result<std::string> question(std::string title, std::string message) override {
    int r = MessageBoxW(hwnd, widen(message).c_str(), widen(title).c_str(), MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    if (r == 0) return platform::win::lastError().wrap("question dialog");
    return std::string(r == IDYES ? "Yes" : "No");
  }

  void restoreAndShow() override {
    onGui(hwnd, [this] {
      if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
      ShowWindow(hwnd, SW_SHOW);
      SetForegroundWindow(hwnd);
    });
  }

  void openInBrowser(std::string url) override {
    onGui(hwnd, [url = std::move(url)] { (void)platform::openBrowser(url); });
  }

  Error setClipboard(std::string text) override {
    auto work = [this, text] { return writeClipboard(widen(text)); };
    if (GetCurrentThreadId() == guiThread) return work();
    auto done = std::make_shared<std::promise<Error>>();
    auto result = done->get_future();
    onGui(hwnd, [work, done] { done->set_value(work()); });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return Error::New("the clipboard did not answer in time");
    return result.get();
  }

 private:
  Error writeClipboard(const std::wstring& text) {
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
};

struct Runtime {
  WebView2Shell shell;
  Hooks hooks;
  WindowOptions options;
  webview2::Loader loader;
  Error failed;  // why the web view could not be made; ends the loop
  bool started = false;
};

// ---- sizes ----

int scaled(int px, UINT dpi) { return MulDiv(px, static_cast<int>(dpi), 96); }

SIZE windowSize(int clientWidth, int clientHeight, UINT dpi) {
  RECT r{0, 0, scaled(clientWidth, dpi), scaled(clientHeight, dpi)};
  AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  return {r.right - r.left, r.bottom - r.top};
}

void fitView(Runtime& rt) {
  if (!rt.shell.controller) return;
  RECT r;
  GetClientRect(rt.shell.hwnd, &r);
  rt.shell.controller->put_Bounds(r);
}

// ---- the web view ----

void fail(Runtime& rt, Error e) {
  if (!rt.failed) rt.failed = std::move(e);
  DestroyWindow(rt.shell.hwnd);
}

std::string hresultError(const char* what, HRESULT hr) {
  return std::string(what) + ": " + webview2::hresultText(hr);
}

void serve(Runtime& rt, ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> req;
  CoText uri, method;
  if (FAILED(args->get_Request(&req)) || FAILED(req->get_Uri(&uri.p)) || FAILED(req->get_Method(&method.p))) return;
  PageAnswer a = answerPageRequest(kHost, method.utf8(), uri.utf8());
  ComPtr<IStream> body;
  body.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(a.body.data()), static_cast<UINT>(a.body.size())));
  std::string headers = "Cache-Control: no-store";
  if (!a.contentType.empty()) headers = "Content-Type: " + std::string(a.contentType) + "\r\n" + headers;
  ComPtr<ICoreWebView2Environment> env;
  ComPtr<ICoreWebView2_2> view2;
  if (FAILED(rt.shell.view->QueryInterface(IID_ICoreWebView2_2, reinterpret_cast<void**>(view2.GetAddressOf()))) ||
      FAILED(view2->get_Environment(&env)))
    return;
  ComPtr<ICoreWebView2WebResourceResponse> resp;
  if (SUCCEEDED(env->CreateWebResourceResponse(body.Get(), a.status, widen(a.reason).c_str(), widen(headers).c_str(),
                                               &resp)))
    args->put_Response(resp.Get());
}

void onMessage(Runtime& rt, ICoreWebView2WebMessageReceivedEventArgs* args) {
  CoText source, text;
  if (FAILED(args->get_Source(&source.p)) || !isPageAddress(kHost, source.utf8())) return;  // only the page calls in
  if (FAILED(args->TryGetWebMessageAsString(&text.p))) return;
  auto call = parseBridgeCall(text.utf8());
  if (!call) return;  // without an id there is no one to answer
  HWND hwnd = rt.shell.hwnd;
  WebView2Shell* shell = &rt.shell;
  auto answered = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t id = call->id;
  rt.hooks.bridge(std::move(call->method), std::move(call->argsJson),
                  [hwnd, shell, id, answered](bool ok, std::string payload) {
                    if (answered->exchange(true)) return;
                    onGui(hwnd, [shell, msg = widen(bridgeAnswer(id, ok, payload))] {
                      if (shell->view) shell->view->PostWebMessageAsJson(msg.c_str());
                    });
                  });
}

void configure(Runtime& rt) {
  ICoreWebView2* view = rt.shell.view.Get();
  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view->get_Settings(&settings))) {
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsWebMessageEnabled(TRUE);
    ComPtr<ICoreWebView2Settings3> settings3;
    if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3, reinterpret_cast<void**>(settings3.GetAddressOf()))))
      settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  }
  ComPtr<ICoreWebView2Controller2> controller2;
  if (SUCCEEDED(rt.shell.controller->QueryInterface(IID_ICoreWebView2Controller2,
                                                    reinterpret_cast<void**>(controller2.GetAddressOf()))))
    controller2->put_DefaultBackgroundColor({rt.options.alpha, rt.options.red, rt.options.green, rt.options.blue});
  ComPtr<ICoreWebView2_13> view13;
  ComPtr<ICoreWebView2Profile> profile;
  if (rt.options.lightTheme &&
      SUCCEEDED(view->QueryInterface(IID_ICoreWebView2_13, reinterpret_cast<void**>(view13.GetAddressOf()))) &&
      SUCCEEDED(view13->get_Profile(&profile)))
    profile->put_PreferredColorScheme(COREWEBVIEW2_PREFERRED_COLOR_SCHEME_LIGHT);

  Runtime* r = &rt;
  EventRegistrationToken token;
  view->AddWebResourceRequestedFilter(widen(std::string(pageHome(kHost)) + "*").c_str(),
                                      COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  view->add_WebResourceRequested(
      handler<ICoreWebView2WebResourceRequestedEventHandler>(
          IID_ICoreWebView2WebResourceRequestedEventHandler,
          [r](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            serve(*r, args);
            return S_OK;
          })
          .Get(),
      &token);
  view->add_WebMessageReceived(handler<ICoreWebView2WebMessageReceivedEventHandler>(
                                   IID_ICoreWebView2WebMessageReceivedEventHandler,
                                   [r](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                                     onMessage(*r, args);
                                     return S_OK;
                                   })
                                   .Get(),
                               &token);
  // Navigation stays on the page; outside web addresses open in the browser.
  view->add_NavigationStarting(handler<ICoreWebView2NavigationStartingEventHandler>(
                                   IID_ICoreWebView2NavigationStartingEventHandler,
                                   [r](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                                     CoText uri;
                                     if (FAILED(args->get_Uri(&uri.p))) return S_OK;
                                     std::string u = uri.utf8();
                                     if (isPageAddress(kHost, u)) return S_OK;
                                     args->put_Cancel(TRUE);
                                     if (isWebAddress(u)) r->shell.openInBrowser(u);
                                     return S_OK;
                                   })
                                   .Get(),
                               &token);
  view->add_NewWindowRequested(handler<ICoreWebView2NewWindowRequestedEventHandler>(
                                   IID_ICoreWebView2NewWindowRequestedEventHandler,
                                   [r](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                                     args->put_Handled(TRUE);  // never a second web view
                                     CoText uri;
                                     if (SUCCEEDED(args->get_Uri(&uri.p)) && isWebAddress(uri.utf8()))
                                       r->shell.openInBrowser(uri.utf8());
                                     return S_OK;
                                   })
                                   .Get(),
                               &token);
  view->add_PermissionRequested(handler<ICoreWebView2PermissionRequestedEventHandler>(
                                    IID_ICoreWebView2PermissionRequestedEventHandler,
                                    [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
                                      args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
                                      return S_OK;
                                    })
                                    .Get(),
                                &token);
}

void onController(Runtime& rt, ICoreWebView2Controller* controller) {
  rt.shell.controller = controller;
  if (FAILED(controller->get_CoreWebView2(&rt.shell.view))) return fail(rt, Error::New("WebView2: no web view"));
  configure(rt);
  fitView(rt);
  rt.started = true;
  if (rt.hooks.startup) rt.hooks.startup(rt.shell);
  Runtime* r = &rt;
  // The page loads once the shim is in place for every document.
  HRESULT hr = rt.shell.view->AddScriptToExecuteOnDocumentCreated(
      widen(shimSource(kHost, rt.hooks.methods)).c_str(),
      handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
          IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
          [r](HRESULT result, LPCWSTR) {
            if (FAILED(result)) {
              fail(*r, Error::New(hresultError("WebView2: cannot add the page's script", result)));
              return S_OK;
            }
            r->shell.view->Navigate(widen(pageHome(kHost)).c_str());
            ShowWindow(r->shell.hwnd, SW_SHOWNORMAL);
            SetForegroundWindow(r->shell.hwnd);
            return S_OK;
          })
          .Get());
  if (FAILED(hr)) fail(rt, Error::New(hresultError("WebView2: cannot add the page's script", hr)));
}

Error createWebView(Runtime& rt) {
  auto dataDir = platform::userDataDir();
  if (!dataDir) return dataDir.error();
  std::wstring userData = widen(platform::joinPath(platform::joinPath(*dataDir, "pellowbank"), "WebView2"));
  Runtime* r = &rt;
  HRESULT hr = rt.loader.createEnvironment(
      nullptr, userData.c_str(), nullptr,
      handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
          IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
          [r](HRESULT result, ICoreWebView2Environment* env) {
            if (FAILED(result) || !env) {
              fail(*r, Error::New(hresultError("WebView2: cannot create the environment", result)));
              return S_OK;
            }
            HRESULT made = env->CreateCoreWebView2Controller(
                r->shell.hwnd, handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                                   IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                   [r](HRESULT result, ICoreWebView2Controller* controller) {
                                     if (FAILED(result) || !controller)
                                       fail(*r, Error::New(hresultError("WebView2: cannot create the view", result)));
                                     else
                                       onController(*r, controller);
                                     return S_OK;
                                   })
                                   .Get());
            if (FAILED(made)) fail(*r, Error::New(hresultError("WebView2: cannot create the view", made)));
            return S_OK;
          })
          .Get());
  if (FAILED(hr)) return Error::New(hresultError("WebView2: cannot create the environment", hr));
  return {};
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
    case kRunOnGui: {
      std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lp));
      (*fn)();
      return 0;
    }
    case WM_SIZE:
      if (rt) fitView(*rt);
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
    case WM_COPYDATA: {
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lp);
      if (!rt || data->dwData != kHandOverTag || data->cbData > kMaxHandOver) return FALSE;
      auto h = decodeHandOver({static_cast<const char*>(data->lpData), data->cbData});
      if (rt->hooks.onSecondInstance)
        rt->hooks.onSecondInstance(h ? std::move(h->args) : std::vector<std::string>{}, h ? std::move(h->dir) : "");
      return TRUE;
    }
    case WM_CLOSE:
      if (rt && rt->hooks.beforeClose && rt->hooks.beforeClose()) return 0;
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

std::wstring className(const WindowOptions& options) { return widen("pellowbank." + options.appId); }

// ---- single instance ----

// Gives the running instance this launch's arguments and folder; false when
// no window of it could be found in time.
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
  while (!(other = FindWindowW(className(options).c_str(), nullptr)) && std::chrono::steady_clock::now() < until)
    Sleep(100);
  if (!other) return false;
  AllowSetForegroundWindow(ASFW_ANY);
  COPYDATASTRUCT data{kHandOverTag, static_cast<DWORD>(record.size()), record.data()};
  DWORD_PTR result = 0;
  SendMessageTimeoutW(other, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, 5000, &result);
  return true;
}

struct ComScope {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ~ComScope() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

}  // namespace

Error run(const WindowOptions& options, Hooks hooks) {
  HANDLE instance = CreateMutexW(nullptr, TRUE, widen("Local\\" + options.appId).c_str());
  if (instance && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(instance);
    handOver(options);  // found or not, this launch is done
    return {};
  }
  struct Release {
    HANDLE h;
    ~Release() {
      if (h) CloseHandle(h);
    }
  } releaseInstance{instance};

  ComScope com;
  if (FAILED(com.hr)) return Error::New(hresultError("COM", com.hr));
  auto loader = webview2::loadLoader();
  if (!loader) return loader.error();
  if (Error e = webview2::ensureRuntime(*loader, options.runtimeInstallerUrl)) return e;

  Runtime rt;
  rt.hooks = std::move(hooks);
  rt.options = options;
  rt.loader = *loader;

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
  SIZE size = windowSize(options.width, options.height, GetDpiForSystem());
  rt.shell.hwnd = CreateWindowExW(0, cls.c_str(), widen(options.title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  CW_USEDEFAULT, size.cx, size.cy, nullptr, nullptr, module, &rt);
  Error err;
  if (!rt.shell.hwnd) {
    err = platform::win::lastError().wrap("window");
  } else if ((err = createWebView(rt))) {
    DestroyWindow(rt.shell.hwnd);
  } else {
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    err = rt.failed;
    // Work posted after the window went is dropped.
    while (PeekMessageW(&msg, nullptr, kRunOnGui, kRunOnGui, PM_REMOVE))
      delete reinterpret_cast<std::function<void()>*>(msg.lParam);
  }
  if (rt.shell.controller) rt.shell.controller->Close();
  rt.shell.view.Reset();
  rt.shell.controller.Reset();
  rt.shell.hwnd = nullptr;
  if (rt.started && rt.hooks.shutdown) rt.hooks.shutdown();
  UnregisterClassW(cls.c_str(), module);
  DeleteObject(background);
  return err;
}

}  // namespace pellowbank::shell
