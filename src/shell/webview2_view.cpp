// The web view of the Windows shell: made from the environment, configured,
// serving the page, taking bridge calls, keeping navigation on the page and
// coming back when the runtime's processes fail.
#include <windows.h>
#include <shlwapi.h>

#include <memory>

#include "platform/platform.hpp"
#include "platform/windows.hpp"
#include "shell/embedded.hpp"
#include "shell/page.hpp"
#include "shell/detail/webview2_host.hpp"

namespace pellowbank::shell::webview2 {

namespace {

using platform::win::widen;

// Every page helper below takes this one value, so the served address, the navigation rule, the
// accepted message source and the injected script all agree.
constexpr PageHost kHost = PageHost::webview2;
// The first view counts as well: with the counter starting at zero, four remakes are allowed and
// the sixth call to createWebView fails.
constexpr int kMaxViews = 5;  // a browser process that keeps dying ends the run

// A string the runtime allocated, freed with CoTaskMemFree.
struct CoText {
  // Getters fill this through its address, once per object, since a second fill would lose the
  // first string. Do not copy a CoText: both copies would free the same pointer. Null is fine to
  // free.
  LPWSTR p = nullptr;
  ~CoText() { CoTaskMemFree(p); }
  std::string utf8() const { return p ? platform::win::narrow(p) : std::string(); }
};

// Decides what may be handed to the user's browser; file: or mailto: addresses give false and are
// merely blocked.
bool isWebAddress(std::string_view uri) { return uri.starts_with("https://") || uri.starts_with("http://"); }

// Gives a null pointer when the object is null or lacks the interface, so callers can skip what an
// older runtime does not offer. The IID must belong to I, because the cast is unchecked.
template <class I, class From>
ComPtr<I> query(From* from, const IID& iid) {
  ComPtr<I> out;
  if (from) from->QueryInterface(iid, reinterpret_cast<void**>(out.GetAddressOf()));
  return out;
}

void serve(Runtime& rt, ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> req;
  CoText uri, method;
  if (FAILED(args->get_Request(&req)) || FAILED(req->get_Uri(&uri.p)) || FAILED(req->get_Method(&method.p))) return;
  PageAnswer a = answerPageRequest(kHost, method.utf8(), uri.utf8());
  ComPtr<IStream> body;
  // The stream copies the bytes, so it does not depend on the answer's lifetime. Attach takes over
  // the reference the call returns; a plain assignment would add one that nobody releases.
  body.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(a.body.data()), static_cast<UINT>(a.body.size())));
  std::string headers = a.contentType.empty() ? "" : "Content-Type: " + std::string(a.contentType);
  // Lines are separated, not ended, by CRLF: a content type and one page header become
  // "Content-Type: text/html\r\nName: value". Without a content type the first header gets no
  // leading break.
  for (const auto& h : kPageHeaders)
    headers += (headers.empty() ? "" : "\r\n") + std::string(h.name) + ": " + std::string(h.value);
  ComPtr<ICoreWebView2Environment> env;
  // The environment is fetched from the view itself, so none has to be kept in step when the view
  // is remade.
  auto view2 = query<ICoreWebView2_2>(rt.shell.view.Get(), IID_ICoreWebView2_2);
  if (!view2 || FAILED(view2->get_Environment(&env))) return;
  ComPtr<ICoreWebView2WebResourceResponse> resp;
  if (SUCCEEDED(env->CreateWebResourceResponse(body.Get(), a.status, widen(a.reason).c_str(), widen(headers).c_str(),
                                               &resp)))
    args->put_Response(resp.Get());
}

// Answers bridge call `id` of the current document, on the GUI thread; an
// answer for an earlier document (the page was reloaded) is dropped.
void answer(WebView2Shell& shell, std::uint64_t document, std::uint64_t id, bool ok, const std::string& payload) {
  // A call taken under document 3 is dropped once a reload has made it 4. The null check covers
  // the gap between closing a failed view and having its successor.
  if (document != shell.document || !shell.view) return;
  HRESULT hr = shell.view->PostWebMessageAsJson(widen(bridgeAnswer(id, ok, payload)).c_str());
  if (FAILED(hr)) note(hresultError("bridge: the answer to call " + std::to_string(id) + " was not sent", hr));
}

// Every call the page makes is answered: one that is not allowed or cannot be
// read is rejected as the Linux backend rejects it, when it carries an id to
// answer; one without an id is noted and dropped.
void onMessage(Runtime& rt, ICoreWebView2WebMessageReceivedEventArgs* args) {
  WebView2Shell& shell = rt.shell;
  CoText source, text, json;
  // A source that cannot be read counts as foreign.
  bool fromPage = SUCCEEDED(args->get_Source(&source.p)) && isPageAddress(kHost, source.utf8());
  bool isText = SUCCEEDED(args->TryGetWebMessageAsString(&text.p));
  // Bridge calls are strings. Other messages are read as JSON only so that an id can be found in
  // them and the rejection sent back.
  if (!isText) (void)args->get_WebMessageAsJson(&json.p);
  std::string message = isText ? text.utf8() : json.utf8();
  // This error stands for a foreign source or a message that is not a string; only a string from
  // the page gets as far as the parser, whose own error then replaces it.
  Result<BridgeCall> call = Error::New("not allowed");
  if (fromPage && isText) call = parseBridgeCall(message);
  if (!call) {
    auto id = bridgeCallId(message);
    if (id) return answer(shell, shell.document, *id, false, call.error().text());
    return note("bridge: a message without an id from " + source.utf8() + " was dropped (" + call.error().text() + ")");
  }
  // Taken now, not when the answer comes, because the counter may have moved on by then.
  std::uint64_t document = shell.document, id = call->id;
  // Shared by all copies of the callback. The atomic exchange lets just the first answer through,
  // even when two threads answer at once.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  rt.hooks.bridge(std::move(call->method), std::move(call->argsJson),
                  [queue = shell.queue, &shell, document, id, answered](bool ok, std::string payload) {
                    if (answered->exchange(true)) return;
                    // The callback itself touches only its captured queue and flag; the shell is
                    // used inside the queued task, so it must outlive whatever is still queued.
                    queue->task([&shell, document, id, ok, payload = std::move(payload)] {
                      answer(shell, document, id, ok, payload);
                    });
                  });
}

// Navigation stays on the page: a new document of the page starts a new
// bridge epoch; anything else is cancelled, and a top-level web address opens
// in the browser instead. The page has no frames, so no frame may load
// anything but the page.
HRESULT onNavigation(Runtime& rt, ICoreWebView2NavigationStartingEventArgs* args, bool frame) {
  CoText uri;
  // An address that cannot be read is treated as foreign and blocked.
  if (FAILED(args->get_Uri(&uri.p))) {
    args->put_Cancel(TRUE);
    return S_OK;
  }
  std::string u = uri.utf8();
  if (isPageAddress(kHost, u)) {
    // Frames leave the counter alone, since raising it would discard answers the top-level page
    // still waits for.
    if (!frame) ++rt.shell.document;
    return S_OK;
  }
  args->put_Cancel(TRUE);
  if (!frame && isWebAddress(u)) rt.shell.openInBrowser(u);
  return S_OK;
}

// A renderer that died or hangs is reloaded (the page asks State and draws
// itself again); a browser process that ended takes the view with it, so the
// view is made again, without running startup a second time.
HRESULT onProcessFailed(Runtime& rt, ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind;
  // With no kind to go by, nothing is done and the view stays as it is.
  if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
    note("web view: its browser process ended; making the view again");
    Runtime* r = &rt;
    // Not inside the handler: the view it belongs to is closed first.
    rt.shell.queue->task([r] {
      closeView(*r);
      // The returned error covers only what fails at once; later failures in the creation
      // callbacks call fail themselves.
      if (Error e = createWebView(*r)) fail(*r, e);
    });
  } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
             kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
    note(kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED
             ? "web view: the page's process ended; reloading the page"
             : "web view: the page stopped answering; reloading the page");
    // Reloading starts a navigation, which raises the document counter, so answers owed to the
    // dead page are dropped. The view can be null while it is being remade.
    if (rt.shell.view) rt.shell.view->Reload();
  } else {
    note("web view: a helper process failed (kind " + std::to_string(kind) + "); the runtime restarts it");
  }
  return S_OK;
}

// Results of the individual setters are ignored, so a refused setting does not stop the shell.
// Some settings take effect only at the next navigation, which is why this runs before show.
void settings(Runtime& rt) {
  ICoreWebView2* view = rt.shell.view.Get();
  ComPtr<ICoreWebView2Settings> s;
  if (SUCCEEDED(view->get_Settings(&s))) {
    s->put_AreDevToolsEnabled(FALSE);
    s->put_AreDefaultContextMenusEnabled(FALSE);
    s->put_IsStatusBarEnabled(FALSE);
    s->put_IsZoomControlEnabled(FALSE);
    s->put_AreHostObjectsAllowed(FALSE);
    // The bridge depends on this one: with it off, the page's messages would not arrive.
    s->put_IsWebMessageEnabled(TRUE);
    // Turns off browser keys such as F5 for reload and Ctrl+P for print.
    if (auto s3 = query<ICoreWebView2Settings3>(s.Get(), IID_ICoreWebView2Settings3))
      s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  }
  // The colour structure takes alpha first, then red, green and blue.
  if (auto c2 = query<ICoreWebView2Controller2>(rt.shell.controller.Get(), IID_ICoreWebView2Controller2))
    c2->put_DefaultBackgroundColor({rt.options.alpha, rt.options.red, rt.options.green, rt.options.blue});
  ComPtr<ICoreWebView2Profile> profile;
  auto view13 = query<ICoreWebView2_13>(view, IID_ICoreWebView2_13);
  // Without the option the profile keeps its own colour scheme setting.
  if (rt.options.lightTheme && view13 && SUCCEEDED(view13->get_Profile(&profile)))
    profile->put_PreferredColorScheme(COREWEBVIEW2_PREFERRED_COLOR_SCHEME_LIGHT);
}

// Subscribes `fn` to one of the view's events.
template <class H, class Add, class F>
HRESULT subscribe(ICoreWebView2* view, Add add, const IID& iid, F fn) {
  // The token is dropped because no handler is ever removed singly; they go with the view. The
  // view takes its own reference to the handler, so the temporary may be released here.
  EventRegistrationToken token;
  return (view->*add)(handler<H>(iid, std::move(fn)).Get(), &token);
}

// Runs for every new view, before its first navigation, so that even the first request and the
// first navigation meet these handlers. They keep a plain pointer to the Runtime, which must
// outlive the view.
Error configure(Runtime& rt) {
  settings(rt);
  ICoreWebView2* view = rt.shell.view.Get();
  Runtime* r = &rt;
  // Resource requests raise their event only for addresses matching a filter. The trailing * takes
  // in everything below the page's home, in every resource context.
  HRESULT hr = view->AddWebResourceRequestedFilter(widen(std::string(pageHome(kHost)) + "*").c_str(),
                                                   COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  if (FAILED(hr)) return Error::New(hresultError("WebView2: cannot serve the page", hr));
  // All subscriptions are attempted in order and checked together afterwards. One failure refuses
  // the view, since each handler carries a rule or a service the shell relies on.
  HRESULT results[] = {
      subscribe<ICoreWebView2WebResourceRequestedEventHandler>(
          view, &ICoreWebView2::add_WebResourceRequested, IID_ICoreWebView2WebResourceRequestedEventHandler,
          [r](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* a) {
            serve(*r, a);
            return S_OK;
          }),
      subscribe<ICoreWebView2WebMessageReceivedEventHandler>(
          view, &ICoreWebView2::add_WebMessageReceived, IID_ICoreWebView2WebMessageReceivedEventHandler,
          [r](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* a) {
            onMessage(*r, a);
            return S_OK;
          }),
      subscribe<ICoreWebView2NavigationStartingEventHandler>(
          view, &ICoreWebView2::add_NavigationStarting, IID_ICoreWebView2NavigationStartingEventHandler,
          [r](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) { return onNavigation(*r, a, false); }),
      subscribe<ICoreWebView2NavigationStartingEventHandler>(
          view, &ICoreWebView2::add_FrameNavigationStarting, IID_ICoreWebView2NavigationStartingEventHandler,
          [r](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) { return onNavigation(*r, a, true); }),
      subscribe<ICoreWebView2NewWindowRequestedEventHandler>(
          view, &ICoreWebView2::add_NewWindowRequested, IID_ICoreWebView2NewWindowRequestedEventHandler,
          [r](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* a) {
            a->put_Handled(TRUE);  // never a second web view
            CoText uri;
            if (SUCCEEDED(a->get_Uri(&uri.p)) && isWebAddress(uri.utf8())) r->shell.openInBrowser(uri.utf8());
            return S_OK;
          }),
      subscribe<ICoreWebView2PermissionRequestedEventHandler>(
          view, &ICoreWebView2::add_PermissionRequested, IID_ICoreWebView2PermissionRequestedEventHandler,
          [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* a) {
            // Denied here outright, so the user sees no prompt.
            a->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
            return S_OK;
          }),
      subscribe<ICoreWebView2ProcessFailedEventHandler>(
          view, &ICoreWebView2::add_ProcessFailed, IID_ICoreWebView2ProcessFailedEventHandler,
          [r](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* a) { return onProcessFailed(*r, a); }),
      // window.close() from the page is the user closing the window.
      subscribe<ICoreWebView2WindowCloseRequestedEventHandler>(
          view, &ICoreWebView2::add_WindowCloseRequested, IID_ICoreWebView2WindowCloseRequestedEventHandler,
          [r](ICoreWebView2*, IUnknown*) {
            // Posted rather than destroying the window directly, so the event handler returns
            // first and the window procedure treats it as an ordinary close.
            PostMessageW(r->shell.hwnd, WM_CLOSE, 0, 0);
            return S_OK;
          }),
  };
  for (HRESULT h : results)
    if (FAILED(h)) return Error::New(hresultError("WebView2: cannot watch the view's events", h));
  return {};
}

void show(Runtime& rt) {
  HRESULT hr = rt.shell.view->Navigate(widen(pageHome(kHost)).c_str());
  if (FAILED(hr)) return fail(rt, Error::New(hresultError("WebView2: cannot open the page", hr)));
  // Only the first view shows the window. Repeating this for a remade view would restore a
  // maximised window and pull it to the front while the user works elsewhere.
  if (!rt.shown) {
    rt.shown = true;
    ShowWindow(rt.shell.hwnd, SW_SHOWNORMAL);
    SetForegroundWindow(rt.shell.hwnd);
  }
  // Keys reach the page without a click first.
  rt.shell.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

// Finishes a view in a fixed order: handlers and settings, size, startup, script, then the page.
// The script is added asynchronously, so the last step happens in its completion callback.
// Assigning the controller takes a reference that outlasts this call.
void onController(Runtime& rt, ICoreWebView2Controller* controller) {
  rt.shell.controller = controller;
  if (FAILED(controller->get_CoreWebView2(&rt.shell.view))) return fail(rt, Error::New("WebView2: no web view"));
  if (Error e = configure(rt)) return fail(rt, e);
  fitView(rt);
  // The flag outlives the view, so a remade one skips startup. The hook finds a configured view,
  // but no page loaded yet.
  if (!rt.started) {
    rt.started = true;
    if (rt.hooks.startup) rt.hooks.startup(rt.shell);
  }
  Runtime* r = &rt;
  // The page loads once the shim is in place for every document.
  const char* what = "WebView2: cannot add the page's script";
  HRESULT hr = rt.shell.view->AddScriptToExecuteOnDocumentCreated(
      widen(shimSource(kHost, rt.hooks.methods)).c_str(),
      handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
          IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
          [r, what](HRESULT result, LPCWSTR) {
            // The view may have been closed while the script was being added; then there is
            // nothing to show and nothing to report.
            if (FAILED(result))
              fail(*r, Error::New(hresultError(what, result)));
            else if (r->shell.view)
              show(*r);
            return S_OK;
          })
          .Get());
  // Here the request itself was refused, as opposed to failing later in the callback.
  if (FAILED(hr)) fail(rt, Error::New(hresultError(what, hr)));
}

}  // namespace

std::string hresultError(const std::string& what, HRESULT hr) { return what + ": " + hresultText(hr); }

// Keeps the first error, because later ones may be mere consequences of it, and ends the window.
// DestroyWindow works only on the thread that made the window, so call this there.
void fail(Runtime& rt, Error e) {
  if (!rt.failed) rt.failed = std::move(e);
  if (rt.shell.hwnd) DestroyWindow(rt.shell.hwnd);
}

// Does nothing before the controller exists, so it can be called at any stage of creation.
void fitView(Runtime& rt) {
  if (!rt.shell.controller) return;
  bool minimised = IsIconic(rt.shell.hwnd);
  rt.shell.controller->put_IsVisible(minimised ? FALSE : TRUE);
  // A minimised window has no useful client area; the view is hidden and keeps its former bounds
  // until the next call.
  if (minimised) return;
  RECT r;
  GetClientRect(rt.shell.hwnd, &r);
  rt.shell.controller->put_Bounds(r);
}

// Closes the controller before letting go of it. The pointers are then null, which is what answer,
// fitView and the reload path test for, and a second call does nothing.
void closeView(Runtime& rt) {
  if (rt.shell.controller) rt.shell.controller->Close();
  rt.shell.view.Reset();
  rt.shell.controller.Reset();
}

// Only starts the creation: success means the request was accepted, not that a view exists. The
// environment callback asks for a controller, whose callback goes on to onController; errors on
// that way end in fail.
Error createWebView(Runtime& rt) {
  if (++rt.viewsMade > kMaxViews) return Error::New("WebView2: the browser process keeps ending");
  auto dataDir = platform::userDataDir();
  if (!dataDir) return dataDir.error();
  std::wstring userData = widen(platform::joinPath(platform::joinPath(*dataDir, "pellowbank"), "WebView2"));
  Runtime* r = &rt;
  const char* envFailed = "WebView2: cannot create the environment";
  const char* viewFailed = "WebView2: cannot create the view";
  // The null folder selects the installed runtime, and null options leave the defaults.
  HRESULT hr = rt.loader.createEnvironment(
      nullptr, userData.c_str(), nullptr,
      handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
          IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
          [r, envFailed, viewFailed](HRESULT result, ICoreWebView2Environment* env) {
            // A null environment may come with a success code, whose text would mislead, so
            // E_POINTER stands in for it.
            if (FAILED(result) || !env) {
              fail(*r, Error::New(hresultError(envFailed, FAILED(result) ? result : E_POINTER)));
              return S_OK;
            }
            HRESULT made = env->CreateCoreWebView2Controller(
                r->shell.hwnd, handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                                   IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                   [r, viewFailed](HRESULT result, ICoreWebView2Controller* controller) {
                                     // The window can be destroyed while this is pending. A
                                     // controller that arrives afterwards is closed at once
                                     // instead of being stored.
                                     if (FAILED(result) || !controller)
                                       fail(*r, Error::New(hresultError(viewFailed, FAILED(result) ? result : E_POINTER)));
                                     else if (r->shell.hwnd)
                                       onController(*r, controller);
                                     else
                                       controller->Close();  // the window went meanwhile
                                     return S_OK;
                                   })
                                   .Get());
            // Covers a request that was refused outright; failures after acceptance are reported
            // by the inner callback.
            if (FAILED(made)) fail(*r, Error::New(hresultError(viewFailed, made)));
            return S_OK;
          })
          .Get());
  if (FAILED(hr)) return Error::New(hresultError(envFailed, hr));
  return {};
}

}  // namespace pellowbank::shell::webview2
