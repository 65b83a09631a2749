/*
 * Provides COM objects that answer the WebView2 interfaces for tests: an environment, a
 * controller, a view and the arguments its events carry. Control starts at createEnvironment,
 * whose callback receives an environment; that makes a controller with its view and then calls
 * startSteps. Calls from the application land in static functions reached through one vtable per
 * class, while the functions in step play the browser's part, firing the view's handlers and
 * journalling what they answered. Deferred results go through post, with references taken first so
 * that the objects outlive the wait. Failure entries in the scenario decide which calls fail.
 */
#include "objects.hpp"

#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include "engine.hpp"

namespace standin {

namespace {

// The trailing slash matters: requestFile appends paths to this after dropping their leading
// slash. It is also the address a permission request reports and the one a reload navigates to.
const std::string kPageHome = "https://app.pellowbank.invalid/";

// Returns `s` as a JSON string literal, quotes included. Iterating as unsigned char keeps UTF-8
// bytes of 0x80 and above from turning negative and being taken for control characters; they pass
// through unchanged.
std::string quoteJson(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A line of the journal keeps to one line.
std::string oneLine(std::string s) {
  // Each character is replaced one for one, so the length stays the same and a CR LF pair shows up
  // as two bars.
  for (char& c : s)
    if (c == '\r' || c == '\n') c = '|';
  return s;
}

// The interfaces are used in their C form, so a call goes through lpVtbl with the object passed
// again as first argument. This helper and releaseIface accept null, which lets callers pass
// optional handlers and responses without a check.
template <class I>
void addRefIface(I* p) {
  if (p) p->lpVtbl->AddRef(p);
}
template <class I>
void releaseIface(I* p) {
  if (p) p->lpVtbl->Release(p);
}

// An object answering one interface family: `Vtbl` is the widest one, and
// every IID in `iids` is a prefix of it.
template <class Self, class Vtbl, std::size_t N>
class Simple : public Object {
 public:
  Simple(const Vtbl* vtbl, const char* kind, std::array<const IID*, N> iids) : Object(vtbl, kind), iids_(iids) {}
  // With N of 0, as in PlainArgs, there is nothing to compare and the result is false for every
  // IID.
  bool answers(REFIID iid) const override {
    for (const IID* i : iids_)
      if (IsEqualIID(iid, *i)) return true;
    return false;
  }

 private:
  // Holds addresses, not copies, so the IIDs must outlive the object; the classes here pass the
  // global IID constants.
  std::array<const IID*, N> iids_;
};

// ---- settings and profile ----

class Settings : public Simple<Settings, ICoreWebView2Settings3Vtbl, 3> {
 public:
  // One Settings3 table serves all three IIDs because each later interface only appends slots to
  // the one before it.
  Settings()
      : Simple(&table(), "Settings",
               {&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3}) {}

 private:
// Defines a setter that reports the value through STANDIN_ENTER and stores nothing, so a setting
// has no effect on the view. Each use also needs an assignment in table() below, or the slot keeps
// what stubbed put there.
#define STANDIN_PUT_BOOL(Name)                                                            \
  static HRESULT STDMETHODCALLTYPE Name(ICoreWebView2Settings3*, BOOL value) {           \
    STANDIN_ENTER("Settings." #Name, value ? "TRUE" : "FALSE");                          \
    return S_OK;                                                                          \
  }
  STANDIN_PUT_BOOL(put_AreDevToolsEnabled)
  STANDIN_PUT_BOOL(put_AreDefaultContextMenusEnabled)
  STANDIN_PUT_BOOL(put_IsStatusBarEnabled)
  STANDIN_PUT_BOOL(put_IsZoomControlEnabled)
  STANDIN_PUT_BOOL(put_AreHostObjectsAllowed)
  STANDIN_PUT_BOOL(put_IsWebMessageEnabled)
  STANDIN_PUT_BOOL(put_IsScriptEnabled)
  STANDIN_PUT_BOOL(put_AreDefaultScriptDialogsEnabled)
  STANDIN_PUT_BOOL(put_IsBuiltInErrorPageEnabled)
  STANDIN_PUT_BOOL(put_AreBrowserAcceleratorKeysEnabled)
#undef STANDIN_PUT_BOOL
  static const ICoreWebView2Settings3Vtbl& table() {
    // The pattern for every vtable here: a function-local static is built once, on first use, and
    // then shared by all objects of the class. It starts from stubbed and overwrites just the
    // slots this class implements. Objects keep a pointer to it, so it must not be a temporary.
    static const ICoreWebView2Settings3Vtbl v = [] {
      auto v = stubbed<ICoreWebView2Settings3Vtbl>();
      v.put_AreDevToolsEnabled = put_AreDevToolsEnabled;
      v.put_AreDefaultContextMenusEnabled = put_AreDefaultContextMenusEnabled;
      v.put_IsStatusBarEnabled = put_IsStatusBarEnabled;
      v.put_IsZoomControlEnabled = put_IsZoomControlEnabled;
      v.put_AreHostObjectsAllowed = put_AreHostObjectsAllowed;
      v.put_IsWebMessageEnabled = put_IsWebMessageEnabled;
      v.put_IsScriptEnabled = put_IsScriptEnabled;
      v.put_AreDefaultScriptDialogsEnabled = put_AreDefaultScriptDialogsEnabled;
      v.put_IsBuiltInErrorPageEnabled = put_IsBuiltInErrorPageEnabled;
      v.put_AreBrowserAcceleratorKeysEnabled = put_AreBrowserAcceleratorKeysEnabled;
      return v;
    }();
    return v;
  }
};

class Profile : public Simple<Profile, ICoreWebView2ProfileVtbl, 1> {
 public:
  Profile() : Simple(&table(), "Profile", {&IID_ICoreWebView2Profile}) {}

 private:
  static HRESULT STDMETHODCALLTYPE put_PreferredColorScheme(ICoreWebView2Profile*,
                                                            COREWEBVIEW2_PREFERRED_COLOR_SCHEME value) {
    // Only LIGHT is spelled out; other schemes appear as their enum number.
    STANDIN_ENTER("Profile.put_PreferredColorScheme",
                  value == COREWEBVIEW2_PREFERRED_COLOR_SCHEME_LIGHT ? "LIGHT" : std::to_string(value));
    return S_OK;
  }
  static const ICoreWebView2ProfileVtbl& table() {
    static const ICoreWebView2ProfileVtbl v = [] {
      auto v = stubbed<ICoreWebView2ProfileVtbl>();
      v.put_PreferredColorScheme = put_PreferredColorScheme;
      return v;
    }();
    return v;
  }
};

// ---- web resources ----

class Response : public Simple<Response, ICoreWebView2WebResourceResponseVtbl, 1> {
 public:
  // Holds a finished reply. The fields are public because step::requestFile reads them directly
  // once the handler has answered; no getter is put in the vtable for them.
  Response(std::string body, int status, std::string reason, std::string headers)
      : Simple(&table(), "Response", {&IID_ICoreWebView2WebResourceResponse}),
        body(std::move(body)),
        status(status),
        reason(std::move(reason)),
        headers(std::move(headers)) {}
  // Recognises a Response by the address of its vtable, which no other class shares. This must
  // hold before an interface pointer is cast back to Response, since a handler could supply an
  // implementation of its own. Null gives false.
  static bool isOurs(ICoreWebView2WebResourceResponse* r) { return r && r->lpVtbl == &table(); }

  std::string body;
  int status;
  std::string reason, headers;

 private:
  static const ICoreWebView2WebResourceResponseVtbl& table() {
    static const ICoreWebView2WebResourceResponseVtbl v = stubbed<ICoreWebView2WebResourceResponseVtbl>();
    return v;
  }
};

// The request a WebResourceRequested handler sees. Its strings are fixed at construction, and each
// getter hands out fresh text made by coText from them.
class Request : public Simple<Request, ICoreWebView2WebResourceRequestVtbl, 1> {
 public:
  Request(std::string uri, std::string method)
      : Simple(&table(), "Request", {&IID_ICoreWebView2WebResourceRequest}),
        uri_(std::move(uri)),
        method_(std::move(method)) {}

 private:
  static HRESULT STDMETHODCALLTYPE get_Uri(ICoreWebView2WebResourceRequest* t, LPWSTR* out) {
    STANDIN_ENTER("Request.get_Uri");
    *out = coText(self<Request>(t)->uri_);
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE get_Method(ICoreWebView2WebResourceRequest* t, LPWSTR* out) {
    STANDIN_ENTER("Request.get_Method");
    *out = coText(self<Request>(t)->method_);
    return S_OK;
  }
  static const ICoreWebView2WebResourceRequestVtbl& table() {
    static const ICoreWebView2WebResourceRequestVtbl v = [] {
      auto v = stubbed<ICoreWebView2WebResourceRequestVtbl>();
      v.get_Uri = get_Uri;
      v.get_Method = get_Method;
      return v;
    }();
    return v;
  }
  std::string uri_, method_;
};

// Carries the request to the handler and the handler's response back. It takes over the reference
// that came with creating the Request, so the constructor adds none and the destructor gives that
// one up.
class ResourceArgs : public Simple<ResourceArgs, ICoreWebView2WebResourceRequestedEventArgsVtbl, 1> {
 public:
  explicit ResourceArgs(Request* request)
      : Simple(&table(), "WebResourceRequestedEventArgs", {&IID_ICoreWebView2WebResourceRequestedEventArgs}),
        request_(request) {}
  ~ResourceArgs() override {
    request_->release();
    releaseIface(response);
  }
  // Stays null until a handler calls put_Response. The arguments own one reference to it, so it
  // may be read only while they are alive.
  ICoreWebView2WebResourceResponse* response = nullptr;

 private:
  static HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequestedEventArgs* t,
                                               ICoreWebView2WebResourceRequest** out) {
    STANDIN_ENTER("WebResourceRequestedEventArgs.get_Request");
    auto* s = self<ResourceArgs>(t);
    // The caller gets a reference of its own and must release it, following the COM rule for out
    // parameters.
    s->request_->addRef();
    *out = as<ICoreWebView2WebResourceRequest>(s->request_);
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceRequestedEventArgs* t,
                                                ICoreWebView2WebResourceResponse* r) {
    STANDIN_ENTER("WebResourceRequestedEventArgs.put_Response");
    auto* s = self<ResourceArgs>(t);
    // Adding before releasing matters when the same response is set twice: the other order could
    // drop its last reference before it is stored again. A null `r` simply clears the response,
    // and with several calls the last one wins.
    addRefIface(r);
    releaseIface(s->response);
    s->response = r;
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE get_ResourceContext(ICoreWebView2WebResourceRequestedEventArgs*,
                                                       COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) {
    // Every request claims to be for a document, whatever path it asks for.
    STANDIN_ENTER("WebResourceRequestedEventArgs.get_ResourceContext");
    *out = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
    return S_OK;
  }
  static const ICoreWebView2WebResourceRequestedEventArgsVtbl& table() {
    static const ICoreWebView2WebResourceRequestedEventArgsVtbl v = [] {
      auto v = stubbed<ICoreWebView2WebResourceRequestedEventArgsVtbl>();
      v.get_Request = get_Request;
      v.put_Response = put_Response;
      v.get_ResourceContext = get_ResourceContext;
      return v;
    }();
    return v;
  }
  Request* request_;
};

// ---- event arguments ----

class MessageArgs : public Simple<MessageArgs, ICoreWebView2WebMessageReceivedEventArgsVtbl, 1> {
 public:
  // `text` has two meanings: with `isString` it is the plain content of a JavaScript string,
  // otherwise it is already JSON and is passed on without being checked.
  MessageArgs(std::string source, std::string text, bool isString)
      : Simple(&table(), "WebMessageReceivedEventArgs", {&IID_ICoreWebView2WebMessageReceivedEventArgs}),
        source_(std::move(source)),
        text_(std::move(text)),
        isString_(isString) {}

 private:
  static HRESULT STDMETHODCALLTYPE get_Source(ICoreWebView2WebMessageReceivedEventArgs* t, LPWSTR* out) {
    STANDIN_ENTER("WebMessageReceivedEventArgs.get_Source");
    *out = coText(self<MessageArgs>(t)->source_);
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(ICoreWebView2WebMessageReceivedEventArgs* t, LPWSTR* out) {
    STANDIN_ENTER("WebMessageReceivedEventArgs.get_WebMessageAsJson");
    // Only a string needs quoting. The string say "hi" comes out as "say \"hi\"" with outer
    // quotes, while the object {"a":1} is returned exactly as given.
    auto* s = self<MessageArgs>(t);
    *out = coText(s->isString_ ? quoteJson(s->text_) : s->text_);
    return S_OK;
  }
  // The reference: fails with E_INVALIDARG when the message is not a string.
  static HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(ICoreWebView2WebMessageReceivedEventArgs* t,
                                                            LPWSTR* out) {
    STANDIN_ENTER("WebMessageReceivedEventArgs.TryGetWebMessageAsString");
    auto* s = self<MessageArgs>(t);
    // The out pointer is nulled before failing, so a caller that frees it regardless does no harm.
    // A handler that expects strings must be ready for this result when the page posts an object.
    if (!s->isString_) {
      *out = nullptr;
      return E_INVALIDARG;
    }
    *out = coText(s->text_);
    return S_OK;
  }
  static const ICoreWebView2WebMessageReceivedEventArgsVtbl& table() {
    static const ICoreWebView2WebMessageReceivedEventArgsVtbl v = [] {
      auto v = stubbed<ICoreWebView2WebMessageReceivedEventArgsVtbl>();
      v.get_Source = get_Source;
      v.get_WebMessageAsJson = get_WebMessageAsJson;
      v.TryGetWebMessageAsString = TryGetWebMessageAsString;
      return v;
    }();
    return v;
  }
  std::string source_, text_;
  bool isString_;
};

// Serves both top-level and frame navigations, since the two events share one argument interface.
// The handler's verdict comes back in `cancel`, which step::navigation reads after the last
// handler has run.
class NavigationArgs : public Simple<NavigationArgs, ICoreWebView2NavigationStartingEventArgsVtbl, 1> {
 public:
  explicit NavigationArgs(std::string uri)
      : Simple(&table(), "NavigationStartingEventArgs", {&IID_ICoreWebView2NavigationStartingEventArgs}),
        uri_(std::move(uri)) {}
  // Starts as not cancelled, so a navigation with no handler goes through. All handlers of one
  // event share these arguments, so a later one can undo an earlier one's cancel.
  BOOL cancel = FALSE;

 private:
  static HRESULT STDMETHODCALLTYPE get_Uri(ICoreWebView2NavigationStartingEventArgs* t, LPWSTR* out) {
    STANDIN_ENTER("NavigationStartingEventArgs.get_Uri");
    *out = coText(self<NavigationArgs>(t)->uri_);
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE get_IsUserInitiated(ICoreWebView2NavigationStartingEventArgs*, BOOL* out) {
    // Answers TRUE for every navigation, including those started by Navigate or Reload, so
    // handlers cannot use it here to tell the two kinds apart.
    STANDIN_ENTER("NavigationStartingEventArgs.get_IsUserInitiated");
    *out = TRUE;
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE put_Cancel(ICoreWebView2NavigationStartingEventArgs* t, BOOL value) {
    STANDIN_ENTER("NavigationStartingEventArgs.put_Cancel", value ? "TRUE" : "FALSE");
    self<NavigationArgs>(t)->cancel = value;
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE get_Cancel(ICoreWebView2NavigationStartingEventArgs* t, BOOL* out) {
    STANDIN_ENTER("NavigationStartingEventArgs.get_Cancel");
    *out = self<NavigationArgs>(t)->cancel;
    return S_OK;
  }
  static const ICoreWebView2NavigationStartingEventArgsVtbl& table() {
    static const ICoreWebView2NavigationStartingEventArgsVtbl v = [] {
      auto v = stubbed<ICoreWebView2NavigationStartingEventArgsVtbl>();
      v.get_Uri = get_Uri;
      v.get_IsUserInitiated = get_IsUserInitiated;
      v.put_Cancel = put_Cancel;
      v.get_Cancel = get_Cancel;
      return v;
    }();
    return v;
  }
  std::string uri_;
};

// Asks the handler what to do with a new window. `handled` stays FALSE unless put_Handled changes
// it, and step::newWindow reports that case as a second window opening.
class NewWindowArgs : public Simple<NewWindowArgs, ICoreWebView2NewWindowRequestedEventArgsVtbl, 1> {
 public:
  explicit NewWindowArgs(std::string uri)
      : Simple(&table(), "NewWindowRequestedEventArgs", {&IID_ICoreWebView2NewWindowRequestedEventArgs}),
        uri_(std::move(uri)) {}
  BOOL handled = FALSE;

 private:
  static HRESULT STDMETHODCALLTYPE get_Uri(ICoreWebView2NewWindowRequestedEventArgs* t, LPWSTR* out) {
    STANDIN_ENTER("NewWindowRequestedEventArgs.get_Uri");
    *out = coText(self<NewWindowArgs>(t)->uri_);
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE put_Handled(ICoreWebView2NewWindowRequestedEventArgs* t, BOOL value) {
    STANDIN_ENTER("NewWindowRequestedEventArgs.put_Handled", value ? "TRUE" : "FALSE");
    self<NewWindowArgs>(t)->handled = value;
    return S_OK;
  }
  static const ICoreWebView2NewWindowRequestedEventArgsVtbl& table() {
    static const ICoreWebView2NewWindowRequestedEventArgsVtbl v = [] {
      auto v = stubbed<ICoreWebView2NewWindowRequestedEventArgsVtbl>();
      v.get_Uri = get_Uri;
      v.put_Handled = put_Handled;
      return v;
    }();
    return v;
  }
  std::string uri_;
};

// Carries a permission kind to the handler and the decision back in `state`. The requesting
// address is fixed to the page's home.
class PermissionArgs : public Simple<PermissionArgs, ICoreWebView2PermissionRequestedEventArgsVtbl, 1> {
 public:
  explicit PermissionArgs(int kind)
      : Simple(&table(), "PermissionRequestedEventArgs", {&IID_ICoreWebView2PermissionRequestedEventArgs}),
        kind_(kind) {}
  // DEFAULT means nobody decided; step::permission keeps this apart from an explicit allow or
  // deny.
  int state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;

 private:
  static HRESULT STDMETHODCALLTYPE get_PermissionKind(ICoreWebView2PermissionRequestedEventArgs* t,
                                                      COREWEBVIEW2_PERMISSION_KIND* out) {
    STANDIN_ENTER("PermissionRequestedEventArgs.get_PermissionKind");
    *out = static_cast<COREWEBVIEW2_PERMISSION_KIND>(self<PermissionArgs>(t)->kind_);
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE get_Uri(ICoreWebView2PermissionRequestedEventArgs*, LPWSTR* out) {
    STANDIN_ENTER("PermissionRequestedEventArgs.get_Uri");
    *out = coText(kPageHome);
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE put_State(ICoreWebView2PermissionRequestedEventArgs* t,
                                             COREWEBVIEW2_PERMISSION_STATE value) {
    STANDIN_ENTER("PermissionRequestedEventArgs.put_State", std::to_string(value));
    self<PermissionArgs>(t)->state = value;
    return S_OK;
  }
  static const ICoreWebView2PermissionRequestedEventArgsVtbl& table() {
    static const ICoreWebView2PermissionRequestedEventArgsVtbl v = [] {
      auto v = stubbed<ICoreWebView2PermissionRequestedEventArgsVtbl>();
      v.get_PermissionKind = get_PermissionKind;
      v.get_Uri = get_Uri;
      v.put_State = put_State;
      return v;
    }();
    return v;
  }
  int kind_;
};

// Tells the handler which process failed. The kind is the only detail implemented; other slots
// keep their stubbed entries.
class ProcessFailedArgs : public Simple<ProcessFailedArgs, ICoreWebView2ProcessFailedEventArgsVtbl, 1> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind)
      : Simple(&table(), "ProcessFailedEventArgs", {&IID_ICoreWebView2ProcessFailedEventArgs}), kind_(kind) {}

 private:
  static HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(ICoreWebView2ProcessFailedEventArgs* t,
                                                         COREWEBVIEW2_PROCESS_FAILED_KIND* out) {
    STANDIN_ENTER("ProcessFailedEventArgs.get_ProcessFailedKind");
    *out = self<ProcessFailedArgs>(t)->kind_;
    return S_OK;
  }
  static const ICoreWebView2ProcessFailedEventArgsVtbl& table() {
    static const ICoreWebView2ProcessFailedEventArgsVtbl v = [] {
      auto v = stubbed<ICoreWebView2ProcessFailedEventArgsVtbl>();
      v.get_ProcessFailedKind = get_ProcessFailedKind;
      return v;
    }();
    return v;
  }
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// WindowCloseRequested's arguments are a bare IUnknown.
class PlainArgs : public Simple<PlainArgs, IUnknownVtbl, 0> {
 public:
  // No IIDs are listed, so `answers` matches nothing and the table consists of the stubbed
  // IUnknown slots alone.
  PlainArgs() : Simple(&table(), "WindowCloseRequestedArgs", {}) {}

 private:
  static const IUnknownVtbl& table() {
    static const IUnknownVtbl v = stubbed<IUnknownVtbl>();
    return v;
  }
};

// ---- the environment ----

class Environment : public Simple<Environment, ICoreWebView2EnvironmentVtbl, 1> {
 public:
  // The root of the object graph. Each View holds a reference to it, so it lives on after the
  // application has let go of its own pointer.
  Environment() : Simple(&table(), "Environment", {&IID_ICoreWebView2Environment}) {}

 private:
  // Defined further down because its body needs the complete View and Controller types.
  static HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      ICoreWebView2Environment* t, HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done);
  static HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(ICoreWebView2Environment*, IStream* content, int status,
                                                             LPCWSTR reason, LPCWSTR headers,
                                                             ICoreWebView2WebResourceResponse** out) {
    STANDIN_ENTER("Environment.CreateWebResourceResponse",
                  std::to_string(status) + " " + utf8(reason) + " " + oneLine(utf8(headers)));
    // The stream is drained here, while the call lasts, so the response keeps its own bytes and no
    // reference to the stream. Reading starts at the stream's current position, as nothing rewinds
    // it, and a null stream gives an empty body.
    std::string body;
    if (content) {
      char buf[4096];
      // A short read still counts as success, so the byte count ends the loop. A body of 10000
      // bytes arrives as 4096, 4096 and 1808, and the next read reports 0. If a read fails, what
      // came before it is kept.
      ULONG n = 0;
      while (SUCCEEDED(content->lpVtbl->Read(content, buf, sizeof buf, &n)) && n > 0) body.append(buf, n);
    }
    *out = as<ICoreWebView2WebResourceResponse>(new Response(std::move(body), status, utf8(reason), utf8(headers)));
    return S_OK;
  }
  static const ICoreWebView2EnvironmentVtbl& table() {
    static const ICoreWebView2EnvironmentVtbl v = [] {
      auto v = stubbed<ICoreWebView2EnvironmentVtbl>();
      v.CreateCoreWebView2Controller = CreateCoreWebView2Controller;
      v.CreateWebResourceResponse = CreateWebResourceResponse;
      return v;
    }();
    return v;
  }
};

}  // namespace

// ---- the view ----

enum class Ev {
  // The values index View::handlers_, and the names are pasted by STANDIN_EVENT into the add_ and
  // remove_ functions, so they must match the names of the WebView2 events.
  NavigationStarting,
  FrameNavigationStarting,
  WebMessageReceived,
  WebResourceRequested,
  NewWindowRequested,
  PermissionRequested,
  ProcessFailed,
  WindowCloseRequested,
  // Sizes the handler array, so it has to stay last.
  count
};

// Stands for the web page host. The application registers handlers and sends calls through the
// vtable; the step functions use the public members to fire events and to read what was set up. It
// holds counted references to its environment, settings, profile and handlers.
class View : public Object {
 public:
  View(Environment* env, HWND parent) : Object(&table(), "WebView"), parent_(parent), env_(env) { env_->addRef(); }
  ~View() override {
    dropHandlers();
    if (settings_) settings_->release();
    if (profile_) profile_->release();
    env_->release();
  }
  // Thirteen interface versions share the single ICoreWebView2_13 table, each being a prefix of
  // the next. Supporting a newer one means changing the table type as well as this list.
  bool answers(REFIID iid) const override {
    for (const IID* i : {&IID_ICoreWebView2, &IID_ICoreWebView2_2, &IID_ICoreWebView2_3, &IID_ICoreWebView2_4,
                         &IID_ICoreWebView2_5, &IID_ICoreWebView2_6, &IID_ICoreWebView2_7, &IID_ICoreWebView2_8,
                         &IID_ICoreWebView2_9, &IID_ICoreWebView2_10, &IID_ICoreWebView2_11, &IID_ICoreWebView2_12,
                         &IID_ICoreWebView2_13})
      if (IsEqualIID(iid, *i)) return true;
    return false;
  }
  // Gives up the reference held on each handler. Both Controller::Close and the destructor call
  // it; clearing the lists makes the second call find nothing, so no reference is dropped twice.
  void dropHandlers() {
    for (auto& list : handlers_) {
      for (auto& [token, h] : list) releaseIface(h);
      list.clear();
    }
  }
  // Each registered handler of `ev`, as its interface type.
  template <class H, class F>
  void each(Ev ev, F fn) {
    // The copy is what is walked, so a callback may erase from or append to the real list without
    // breaking the loop. A handler added during the event is first called at the next one.
    auto list = handlers_[static_cast<int>(ev)];  // a handler may remove itself
    for (auto& [token, h] : list) {
      // This extra reference keeps the handler alive until its own Invoke has returned, even if it
      // removes itself and so gives up the list's reference.
      addRefIface(h);
      HRESULT hr = fn(reinterpret_cast<H*>(h));
      // A failing handler is only journalled; the remaining ones still run.
      if (FAILED(hr)) journal("== handler returned " + hex(hr));
      releaseIface(h);
    }
  }
  // Lets a step report a missing handler, since `each` does nothing at all on an empty list.
  bool has(Ev ev) const { return !handlers_[static_cast<int>(ev)].empty(); }
  // Returns a borrowed pointer without adding a reference. Passing it to Invoke needs no more, but
  // a function that gives it away, such as get_CoreWebView2, must add one first.
  ICoreWebView2* iface() { return as<ICoreWebView2>(this); }

  HWND parent_;
  // Set as soon as Navigate accepts a call, before the posted navigation has run, and never reset.
  // It therefore tells that navigation was requested, not that it was allowed.
  bool navigated = false;
  // Counts the top-level navigations that were not cancelled; step::navigation advances it.
  int document = 0;
  Environment* env_;
  // Created on first request and then kept, so repeated calls to get_Settings or get_Profile yield
  // the same object.
  Object* settings_ = nullptr;
  Object* profile_ = nullptr;
  std::vector<std::string> filters;

 private:
  HRESULT add(Ev ev, const char* name, IUnknown* h, EventRegistrationToken* token) {
    STANDIN_ENTER(name);
    if (!h || !token) return E_INVALIDARG;
    addRefIface(h);
    // Tokens come from one counter for all events and start at 1, so no two registrations on a
    // view share one and 0 is not handed out.
    token->value = ++lastToken_;
    handlers_[static_cast<int>(ev)].push_back({token->value, h});
    return S_OK;
  }
  HRESULT remove(Ev ev, const char* name, EventRegistrationToken token) {
    STANDIN_ENTER(name);
    auto& list = handlers_[static_cast<int>(ev)];
    // The search covers only this event's list, so a token from another event is not found. An
    // unknown token, or one already removed, still returns S_OK.
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->first == token.value) {
        releaseIface(it->second);
        list.erase(it);
        return S_OK;
      }
    }
    return S_OK;
  }

#define STANDIN_EVENT(Name, Handler)                                                                          \
  static HRESULT STDMETHODCALLTYPE add_##Name(ICoreWebView2_13* t, Handler* h, EventRegistrationToken* tok) { \
    return self<View>(t)->add(Ev::Name, "add_" #Name, reinterpret_cast<IUnknown*>(h), tok);                  \
  }                                                                                                           \
  static HRESULT STDMETHODCALLTYPE remove_##Name(ICoreWebView2_13* t, EventRegistrationToken tok) {           \
    return self<View>(t)->remove(Ev::Name, "remove_" #Name, tok);                                            \
  }
  // Handlers are stored as IUnknown because the lists need nothing but AddRef and Release, whose
  // slots open every COM vtable. `each` casts them back, so the handler type named here must match
  // the one the step function uses for that event.
  STANDIN_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler)
  STANDIN_EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler)
  STANDIN_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler)
  STANDIN_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler)
  STANDIN_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler)
  STANDIN_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler)
  STANDIN_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler)
  STANDIN_EVENT(WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler)
#undef STANDIN_EVENT

  static HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2_13* t, ICoreWebView2Settings** out) {
    STANDIN_ENTER("get_Settings");
    auto* s = self<View>(t);
    // The view keeps the reference that came with `new` and adds another for the caller; the
    // destructor releases the view's own.
    if (!s->settings_) s->settings_ = new Settings();
    s->settings_->addRef();
    *out = as<ICoreWebView2Settings>(s->settings_);
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE get_Profile(ICoreWebView2_13* t, ICoreWebView2Profile** out) {
    STANDIN_ENTER("get_Profile");
    auto* s = self<View>(t);
    if (!s->profile_) s->profile_ = new Profile();
    s->profile_->addRef();
    *out = as<ICoreWebView2Profile>(s->profile_);
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE get_Environment(ICoreWebView2_13* t, ICoreWebView2Environment** out) {
    STANDIN_ENTER("get_Environment");
    auto* s = self<View>(t);
    s->env_->addRef();
    *out = as<ICoreWebView2Environment>(s->env_);
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(ICoreWebView2_13* t, LPCWSTR uri,
                                                                 COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    STANDIN_ENTER("AddWebResourceRequestedFilter", utf8(uri) + " " + std::to_string(context));
    // Only the address pattern is kept; the resource context goes no further than STANDIN_ENTER,
    // so requestFile matches by address alone.
    self<View>(t)->filters.push_back(utf8(uri));
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      ICoreWebView2_13*, LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) {
    std::string js = utf8(script);
    STANDIN_ENTER("AddScriptToExecuteOnDocumentCreated", std::to_string(js.size()) + " bytes");
    const Failure& f = scenario().script;
    // A synchronous failure returns before the file is written and the callback is never invoked.
    // A failure without `sync` returns S_OK here and delivers its code to the callback instead.
    if (f.set && f.sync) return f.hr;
    // Saves the script when an output directory is set, even if the callback will then report
    // failure. Each call overwrites the same file, so the last script remains; binary mode keeps
    // its line endings as they were.
    if (!scenario().outDir.empty()) std::ofstream(scenario().outDir + "/shim.js", std::ios::binary) << js;
    HRESULT hr = f.set ? f.hr : S_OK;
    addRefIface(done);
    post([done, hr] {
      if (!done) return;
      // Every script gets the same id, and on failure the id is null.
      done->lpVtbl->Invoke(done, hr, FAILED(hr) ? nullptr : L"script-1");
      releaseIface(done);
    });
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE Navigate(ICoreWebView2_13* t, LPCWSTR uri) {
    STANDIN_ENTER("Navigate", utf8(uri));
    const Failure& f = scenario().navigate;
    // Unlike the other scenario failures, this one ignores `sync`, because Navigate has no
    // completion callback to carry a later error.
    if (f.set) return f.hr;
    auto* s = self<View>(t);
    s->navigated = true;
    s->addRef();
    // The address is converted and copied into the closure because the caller's pointer need not
    // outlive this call. The reference taken just above keeps the view alive until the step has
    // finished.
    post([s, u = utf8(uri)] {
      step::navigation(s, u, false);
      s->release();
    });
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE Reload(ICoreWebView2_13* t) {
    STANDIN_ENTER("Reload");
    auto* s = self<View>(t);
    s->addRef();
    post([s] {
      step::reload(s);
      s->release();
    });
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE ExecuteScript(ICoreWebView2_13*, LPCWSTR script,
                                                 ICoreWebView2ExecuteScriptCompletedHandler* done) {
    STANDIN_ENTER("ExecuteScript", oneLine(utf8(script)));
    addRefIface(done);
    // The script is not run. The callback gets success and the JSON text null, which is what a
    // script without a result yields in WebView2, so callers that parse results see only that
    // case.
    post([done] {
      if (!done) return;
      done->lpVtbl->Invoke(done, S_OK, L"null");
      releaseIface(done);
    });
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(ICoreWebView2_13*, LPCWSTR json) {
    // The message goes no further than this: no page receives it and no reply follows.
    STANDIN_ENTER("PostWebMessageAsJson", oneLine(utf8(json)));
    return S_OK;
  }

  static const ICoreWebView2_13Vtbl& table() {
    static const ICoreWebView2_13Vtbl v = [] {
      auto v = stubbed<ICoreWebView2_13Vtbl>();
#define STANDIN_SET(Name) v.Name = Name
#define STANDIN_SET_EVENT(Name) \
  v.add_##Name = add_##Name;    \
  v.remove_##Name = remove_##Name
      STANDIN_SET_EVENT(NavigationStarting);
      STANDIN_SET_EVENT(FrameNavigationStarting);
      STANDIN_SET_EVENT(WebMessageReceived);
      STANDIN_SET_EVENT(WebResourceRequested);
      STANDIN_SET_EVENT(NewWindowRequested);
      STANDIN_SET_EVENT(PermissionRequested);
      STANDIN_SET_EVENT(ProcessFailed);
      STANDIN_SET_EVENT(WindowCloseRequested);
      STANDIN_SET(get_Settings);
      STANDIN_SET(get_Profile);
      STANDIN_SET(get_Environment);
      STANDIN_SET(AddWebResourceRequestedFilter);
      STANDIN_SET(AddScriptToExecuteOnDocumentCreated);
      STANDIN_SET(Navigate);
      STANDIN_SET(Reload);
      STANDIN_SET(ExecuteScript);
      STANDIN_SET(PostWebMessageAsJson);
#undef STANDIN_SET
#undef STANDIN_SET_EVENT
      return v;
    }();
    return v;
  }

  // One list per event, in order of registration, pairing each token with a counted handler
  // reference.
  std::array<std::vector<std::pair<std::int64_t, IUnknown*>>, static_cast<int>(Ev::count)> handlers_;
  std::int64_t lastToken_ = 0;
};

// ---- the controller ----

namespace {

// Owns the view: it takes over the reference that came with creating it, so the constructor adds
// none. Window calls such as bounds, visibility and focus are reported and change nothing.
class Controller : public Simple<Controller, ICoreWebView2Controller2Vtbl, 2> {
 public:
  explicit Controller(View* view)
      : Simple(&table(), "Controller", {&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2}), view_(view) {}
  ~Controller() override { view_->release(); }

 private:
  // Writes the position and then the size, not the right and bottom edges: left 10, top 20, right
  // 810, bottom 620 becomes "10,20 800x600".
  static std::string rect(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.right - r.left) + "x" +
           std::to_string(r.bottom - r.top);
  }
  static HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2Controller2* t, ICoreWebView2** out) {
    STANDIN_ENTER("Controller.get_CoreWebView2");
    auto* s = self<Controller>(t);
    s->view_->addRef();
    *out = s->view_->iface();
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE put_Bounds(ICoreWebView2Controller2*, RECT r) {
    STANDIN_ENTER("Controller.put_Bounds", rect(r));
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE put_IsVisible(ICoreWebView2Controller2*, BOOL v) {
    STANDIN_ENTER("Controller.put_IsVisible", v ? "TRUE" : "FALSE");
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE MoveFocus(ICoreWebView2Controller2*, COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
    STANDIN_ENTER("Controller.MoveFocus", std::to_string(reason));
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged(ICoreWebView2Controller2*) {
    STANDIN_ENTER("Controller.NotifyParentWindowPositionChanged");
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(ICoreWebView2Controller2*, COREWEBVIEW2_COLOR c) {
    STANDIN_ENTER("Controller.put_DefaultBackgroundColor", std::to_string(c.R) + "," + std::to_string(c.G) + "," +
                                                               std::to_string(c.B) + "," + std::to_string(c.A));
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE Close(ICoreWebView2Controller2* t) {
    STANDIN_ENTER("Controller.Close");
    // After this the steps find no handlers to call, though the view itself lives on as long as
    // anyone holds a reference to it.
    self<Controller>(t)->view_->dropHandlers();
    markClosed();
    return S_OK;
  }
  static const ICoreWebView2Controller2Vtbl& table() {
    static const ICoreWebView2Controller2Vtbl v = [] {
      auto v = stubbed<ICoreWebView2Controller2Vtbl>();
      v.get_CoreWebView2 = get_CoreWebView2;
      v.put_Bounds = put_Bounds;
      v.put_IsVisible = put_IsVisible;
      v.MoveFocus = MoveFocus;
      v.NotifyParentWindowPositionChanged = NotifyParentWindowPositionChanged;
      v.put_DefaultBackgroundColor = put_DefaultBackgroundColor;
      v.Close = Close;
      return v;
    }();
    return v;
  }
  View* view_;
};

HRESULT STDMETHODCALLTYPE Environment::CreateCoreWebView2Controller(
    ICoreWebView2Environment* t, HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
  STANDIN_ENTER("Environment.CreateCoreWebView2Controller");
  const Failure& f = scenario().controller;
  // The scenario is consulted before the arguments, so a synchronous failure wins over
  // E_INVALIDARG. In both cases the callback is never invoked.
  if (f.set && f.sync) return f.hr;
  if (!done || !IsWindow(parent)) return E_INVALIDARG;
  auto* env = self<Environment>(t);
  env->addRef();
  addRefIface(done);
  // `f` is captured by value, which copies the Failure itself, so the outcome is settled now and
  // not when the closure runs. The environment and handler references taken above are given back
  // at its end.
  post([env, parent, done, f] {
    if (f.set) {
      done->lpVtbl->Invoke(done, f.hr, nullptr);
    } else {
      auto* view = new View(env, parent);
      auto* controller = new Controller(view);
      // Done before the callback, so the view is already set while the application's handler runs.
      setView(view);
      done->lpVtbl->Invoke(done, S_OK, as<ICoreWebView2Controller>(controller));
      // Drops the creation reference. From here the controller lives only if the handler kept one
      // of its own, which is what a COM callback must do with an argument it wants to keep.
      controller->release();
      // Comes after the callback so that the application has had the chance to register handlers
      // and filters before the first step. It is not reached when the scenario makes creation
      // fail.
      startSteps(view, parent);
    }
    releaseIface(done);
    env->release();
  });
  return S_OK;
}

}  // namespace

// The entry point. A failure marked `sync` is returned at once, even for a null handler; otherwise
// null gives E_POINTER, and the result, good or bad, reaches the handler through post.
HRESULT createEnvironment(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  const Failure& f = scenario().environment;
  if (f.set && f.sync) return f.hr;
  if (!done) return E_POINTER;
  addRefIface(done);
  post([done, f] {
    if (f.set) {
      done->lpVtbl->Invoke(done, f.hr, nullptr);
    } else {
      auto* env = new Environment();
      done->lpVtbl->Invoke(done, S_OK, as<ICoreWebView2Environment>(env));
      // As with the controller, the application must have added a reference during the callback to
      // keep the environment.
      env->release();
    }
    releaseIface(done);
  });
  return S_OK;
}

// ---- the steps ----

namespace step {

// Plays the page asking for a file: checks the filters, fires WebResourceRequested, then journals
// the reply and saves its body if an output directory is set. Without a matching filter no handler
// is called, as the request would go to the network.
void requestFile(View* v, const std::string& method, const std::string& path) {
  std::string uri = kPageHome + (path.starts_with("/") ? path.substr(1) : path);
  bool filtered = false;
  // Only a star at the end acts as a wildcard, turning the filter into a prefix; a lone star
  // matches everything. Any other filter must equal the whole address.
  for (const auto& f : v->filters)
    if (f.ends_with("*") ? uri.starts_with(f.substr(0, f.size() - 1)) : uri == f) filtered = true;
  if (!filtered) {
    journal("== get " + method + " " + path + ": no filter matches; the network would be asked");
    return;
  }
  auto* args = new ResourceArgs(new Request(uri, method));
  v->each<ICoreWebView2WebResourceRequestedEventHandler>(Ev::WebResourceRequested, [&](auto* h) {
    return h->lpVtbl->Invoke(h, v->iface(), as<ICoreWebView2WebResourceRequestedEventArgs>(args));
  });
  // A null response and one not made by CreateWebResourceResponse are both journalled as no
  // response, because only our own type can be read below.
  if (!Response::isOurs(args->response)) {
    journal("== get " + method + " " + path + ": no response");
  } else {
    // Goes from the interface pointer back to the C++ object through its Face. `r` is borrowed
    // from `args`, so the arguments must not be released until the body has been written.
    auto* r = static_cast<Response*>(static_cast<Object::Face*>(static_cast<void*>(args->response))->self);
    journal("== get " + method + " " + path + ": " + std::to_string(r->status) + " " + r->reason + " [" +
            oneLine(r->headers) + "] " + std::to_string(r->body.size()) + " bytes");
    if (!scenario().outDir.empty()) {
      // Turns the path into a flat file name: GET on /js/app.js?v is saved as GET-js_app.js_v, and
      // the root as GET-_root. Paths that differ only in the replaced characters share a file, and
      // the later one overwrites.
      std::string name = path == "/" ? "_root" : path.substr(1);
      for (char& c : name)
        if (c == '/' || c == '\\' || c == '?') c = '_';
      std::ofstream(scenario().outDir + "/" + method + "-" + name, std::ios::binary) << r->body;
    }
  }
  args->release();
}

// Plays the page posting a message. `origin` is reported as the source, so a step can imitate a
// foreign page and show whether the handler refuses it.
void webMessage(View* v, const std::string& origin, const std::string& text, bool isString) {
  auto* args = new MessageArgs(origin, text, isString);
  journal("== message from " + origin + ": " + text);
  v->each<ICoreWebView2WebMessageReceivedEventHandler>(Ev::WebMessageReceived, [&](auto* h) {
    return h->lpVtbl->Invoke(h, v->iface(), as<ICoreWebView2WebMessageReceivedEventArgs>(args));
  });
  args->release();
}

// Fires the starting event for the page or a frame and journals the outcome. Without a handler it
// journals that first and then counts the navigation as allowed.
void navigation(View* v, const std::string& uri, bool frame) {
  auto* args = new NavigationArgs(uri);
  Ev ev = frame ? Ev::FrameNavigationStarting : Ev::NavigationStarting;
  const char* what = frame ? "frame navigation" : "navigation";
  if (!v->has(ev)) journal(std::string("== ") + what + " " + uri + ": no handler");
  v->each<ICoreWebView2NavigationStartingEventHandler>(ev, [&](auto* h) {
    return h->lpVtbl->Invoke(h, v->iface(), as<ICoreWebView2NavigationStartingEventArgs>(args));
  });
  // Read before the release, which may destroy the arguments.
  bool cancelled = args->cancel;
  args->release();
  journal(std::string("== ") + what + " " + uri + (cancelled ? ": cancelled" : ": allowed"));
  // Only an allowed top-level navigation makes a new document. If the first is allowed, the second
  // cancelled and the third allowed, the journal shows documents 1 and 2.
  if (!cancelled && !frame) journal("== document " + std::to_string(++v->document) + " " + uri);
}

// Goes to the home address, not to the last one navigated to, and passes through the starting
// event like any other navigation, so a handler can cancel it.
void reload(View* v) { navigation(v, kPageHome, false); }

// There is no separate line for a missing handler: `handled` then stays FALSE and the outcome
// reads as not handled.
void newWindow(View* v, const std::string& uri) {
  auto* args = new NewWindowArgs(uri);
  v->each<ICoreWebView2NewWindowRequestedEventHandler>(Ev::NewWindowRequested, [&](auto* h) {
    return h->lpVtbl->Invoke(h, v->iface(), as<ICoreWebView2NewWindowRequestedEventArgs>(args));
  });
  journal("== new window " + uri + (args->handled ? ": handled" : ": NOT handled (a second window opens)"));
  args->release();
}

void permission(View* v, int kind) {
  auto* args = new PermissionArgs(kind);
  v->each<ICoreWebView2PermissionRequestedEventHandler>(Ev::PermissionRequested, [&](auto* h) {
    return h->lpVtbl->Invoke(h, v->iface(), as<ICoreWebView2PermissionRequestedEventArgs>(args));
  });
  // Anything other than deny or allow, including an untouched state, is journalled as the default.
  journal("== permission " + std::to_string(kind) + ": " +
          (args->state == COREWEBVIEW2_PERMISSION_STATE_DENY    ? "denied"
           : args->state == COREWEBVIEW2_PERMISSION_STATE_ALLOW ? "ALLOWED"
                                                                : "default (the runtime asks the user)"));
  args->release();
}

// Plays a script calling window.close(). The arguments carry no data, so all the handler learns is
// that it was called.
void pageClose(View* v) {
  if (!v->has(Ev::WindowCloseRequested)) journal("== window.close(): no handler");
  auto* args = new PlainArgs();
  v->each<ICoreWebView2WindowCloseRequestedEventHandler>(Ev::WindowCloseRequested, [&](auto* h) {
    return h->lpVtbl->Invoke(h, v->iface(), static_cast<IUnknown*>(args->face()));
  });
  args->release();
}

// Reports a failed process to the application. Nothing in the view changes, so any recovery shows
// up only through the calls the handler makes in response.
void processFailed(View* v, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  if (!v->has(Ev::ProcessFailed)) journal("== process failed: no handler");
  auto* args = new ProcessFailedArgs(kind);
  v->each<ICoreWebView2ProcessFailedEventHandler>(Ev::ProcessFailed, [&](auto* h) {
    return h->lpVtbl->Invoke(h, v->iface(), as<ICoreWebView2ProcessFailedEventArgs>(args));
  });
  args->release();
}

bool navigated(View* v) { return v->navigated; }

}  // namespace step

}  // namespace standin
