// The Linux desktop shell: GTK 3 window with a WebKitGTK 4.1 web view that
// shows the embedded page from the "pellowbank" URI scheme.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <chrono>
#include <future>
#include <thread>

#include "shell/automation.hpp"
#include "shell/embedded.hpp"
#include "shell/gui_queue.hpp"
#include "shell/page.hpp"
#include "shell/shell.hpp"

namespace pellowbank::shell {

namespace {

constexpr const char* kScheme = "pellowbank";
constexpr const char* kHandler = "pellowbank";  // the shim's window.webkit.messageHandlers name

bool isOurs(const char* uri) { return uri && isPageAddress(PageHost::webkit, uri); }

class GtkShell : public Shell {
 public:
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::thread::id gui = std::this_thread::get_id();
  // Work for the GUI thread, from any thread: one wake-up and one script
  // evaluation per batch of events, request events kept to a budget. Held
  // by what may outlive the shell (a late bridge reply); closed first.
  std::shared_ptr<GuiQueue> queue = std::make_shared<GuiQueue>();

  void emit(std::string name, std::string json) override { queue->event(name, json); }

  // GUI thread: runs what the queue holds.
  void drain() {
    queue->runAll(
        [this](const std::string& js) {
          if (view) webkit_web_view_evaluate_javascript(view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        },
        [](const std::string& what) { g_warning("GUI task: %s", what.c_str()); });
  }

  // Wakes the GUI thread for the queue: always a main-loop source, never a
  // call inside the caller (which holds the queue's lock).
  void openQueue() {
    queue->open([q = std::weak_ptr<GuiQueue>(queue), shell = this] {
      struct Wake {
        std::weak_ptr<GuiQueue> q;
        GtkShell* shell;
      };
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer p) -> gboolean {
            auto* w = static_cast<Wake*>(p);
            // A closed queue hands out nothing: the shell may be gone.
            if (auto q = w->q.lock(); q && q->isOpen()) w->shell->drain();
            return G_SOURCE_REMOVE;
          },
          new Wake{q, shell}, [](gpointer p) { delete static_cast<Wake*>(p); });
      return true;
    });
  }

  Result<std::string> question(std::string title, std::string message) override {
    GtkWidget* dialog = gtk_message_dialog_new(window && gtk_widget_get_visible(GTK_WIDGET(window)) ? window : nullptr,
                                               GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s",
                                               message.c_str());
    if (!dialog) return Error::New("the question dialog could not be made");
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return std::string(answer == GTK_RESPONSE_YES ? "Yes" : "No");
  }

  void restoreAndShow() override {
    queue->task([this] {
      if (!window) return;
      gtk_window_deiconify(window);
      gtk_widget_show(GTK_WIDGET(window));
      gtk_window_present(window);
    });
  }

  void openInBrowser(std::string url) override {
    queue->task([url = std::move(url)] {
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err) && err) g_error_free(err);
    });
  }

  Error setClipboard(std::string text) override {
    auto work = [text] {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (!cb) return Error::New("clipboard is not available");
      gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
      gtk_clipboard_store(cb);
      return Error();
    };
    if (std::this_thread::get_id() == gui) return work();
    auto done = std::make_shared<std::promise<Error>>();
    auto result = done->get_future();
    queue->task([work, done] { done->set_value(work()); });
    // A GUI loop that has ended (or a clipboard manager that never answers)
    // must not hold the caller for ever.
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return Error::New("the clipboard did not answer in time");
    return result.get();
  }
};

struct Runtime {
  GtkShell shell;
  Hooks hooks;
  WindowOptions options;
  int instanceFd = -1;
  bool viewHandedToDriver = false;
};

// ---- the page's files ----

void serveScheme(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  PageAnswer a = answerPageRequest(PageHost::webkit, "GET", uri ? uri : "");
  GInputStream* in = g_memory_input_stream_new_from_data(a.body.data(), static_cast<gssize>(a.body.size()), nullptr);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(a.body.size()));
  webkit_uri_scheme_response_set_status(resp, a.status, std::string(a.reason).c_str());
  if (!a.contentType.empty()) webkit_uri_scheme_response_set_content_type(resp, std::string(a.contentType).c_str());
  // These headers replace the response's own: the type goes in them too, or
  // nosniff would refuse the script and the style.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!a.contentType.empty()) soup_message_headers_append(headers, "Content-Type", std::string(a.contentType).c_str());
  for (const auto& h : kPageHeaders) soup_message_headers_append(headers, std::string(h.name).c_str(), std::string(h.value).c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(in);
}

// ---- the bridge ----

gboolean onBridgeMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* rt = static_cast<Runtime*>(data);
  // Only the page's own origin may call in.
  if (!isOurs(webkit_web_view_get_uri(rt->shell.view)) || !jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "not allowed");
    return TRUE;
  }
  gchar* raw = jsc_value_to_string(value);
  auto call = parseBridgeCall(raw);
  g_free(raw);
  if (!call) {
    webkit_script_message_reply_return_error_message(reply, call.error().text().c_str());
    return TRUE;
  }
  webkit_script_message_reply_ref(reply);
  JSCContext* jsctx = jsc_value_get_context(value);
  g_object_ref(jsctx);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto queue = rt->shell.queue;
  rt->hooks.bridge(std::move(call->method), std::move(call->argsJson), [queue, reply, jsctx, answered](bool ok, std::string payload) {
    if (answered->exchange(true)) return;
    queue->task([reply, jsctx, ok, payload = std::move(payload)] {
      if (ok) {
        JSCValue* v = jsc_value_new_string(jsctx, payload.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply, payload.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(jsctx);
    });
  });
  return TRUE;
}

// Navigation stays on the page; outside addresses open in the browser.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* rt = static_cast<Runtime*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isOurs(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (uri && (std::strncmp(uri, "https://", 8) == 0 || std::strncmp(uri, "http://", 7) == 0))
    rt->shell.openInBrowser(uri);
  return TRUE;
}

// ---- single instance ----

std::string instanceAddress(const std::string& appId) {
  return std::string(1, '\0') + appId + ".instance." + std::to_string(::getuid());
}

sockaddr_un instanceSockaddr(const std::string& name, socklen_t* len) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::size_t n = std::min(name.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, name.data(), n);
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
  return sa;
}

// Whether the process at the other end of a local socket runs as our user.
bool peerIsUs(int fd) {
  ucred cred{};
  socklen_t clen = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0 && cred.uid == ::getuid();
}

// This launch's arguments, which a second launch hands over with its folder.
std::vector<std::string> commandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

// Becomes the primary instance (listening fd), or hands the arguments to the
// running one (-1 and *handedOver). With handOver false it only takes the
// lock when it is free.
int claimInstance(const std::string& appId, const std::vector<std::string>& args, bool handOver, bool* handedOver) {
  *handedOver = false;
  socklen_t len;
  sockaddr_un sa = instanceSockaddr(instanceAddress(appId), &len);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0 && ::listen(fd, 8) == 0) return fd;
  ::close(fd);
  if (!handOver) return -1;
  int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c < 0) return -1;
  // The name is in the abstract namespace, which every local user shares:
  // hand over only to a primary that runs as us.
  if (::connect(c, reinterpret_cast<sockaddr*>(&sa), len) == 0 && peerIsUs(c)) {
    char cwd[4096] = {};
    std::string msg = encodeHandOver({args, ::getcwd(cwd, sizeof cwd) ? cwd : ""});
    bool ok = ::send(c, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size());
    ::shutdown(c, SHUT_WR);
    char ack;
    ok = ok && ::recv(c, &ack, 1, 0) == 1;  // the primary answers once it has taken over
    ::close(c);
    *handedOver = ok;
  } else {
    ::close(c);
  }
  return -1;
}

gboolean onInstanceConnection(GIOChannel* ch, GIOCondition, gpointer data) {
  auto* rt = static_cast<Runtime*>(data);
  int c = ::accept4(g_io_channel_unix_get_fd(ch), nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return TRUE;
  if (!peerIsUs(c)) {
    ::close(c);
    return TRUE;
  }
  timeval tv{2, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string msg;
  char buf[4096];
  for (ssize_t n; msg.size() <= kMaxHandOver && (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
    msg.append(buf, static_cast<std::size_t>(n));
  ::send(c, "k", 1, MSG_NOSIGNAL);
  ::close(c);
  // A launch whose record cannot be read still asks for the window.
  auto h = decodeHandOver(msg);
  if (rt->hooks.onSecondInstance)
    rt->hooks.onSecondInstance(h ? std::move(h->args) : std::vector<std::string>{}, h ? std::move(h->dir) : "");
  return TRUE;
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rt = static_cast<Runtime*>(data);
  return rt->hooks.beforeClose && rt->hooks.beforeClose() ? TRUE : FALSE;
}

// The view asks to be closed (a driver closing its window or ending its
// session): close the window the way the user does, question included.
void onViewClose(WebKitWebView*, gpointer data) {
  auto* rt = static_cast<Runtime*>(data);
  if (rt->shell.window) gtk_window_close(rt->shell.window);
}

// ---- automation ----

// A driver's session drives the one main view; the program has no second
// window to offer.
WebKitWebView* onCreateWebView(WebKitAutomationSession*, gpointer data) {
  auto* rt = static_cast<Runtime*>(data);
  if (rt->viewHandedToDriver || !rt->shell.view) return nullptr;
  rt->viewHandedToDriver = true;
  return rt->shell.view;
}

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  // The driver matches its browserName capability against this name.
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kScheme);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(onCreateWebView), data);
}

}  // namespace

Error run(const WindowOptions& options, Hooks hooks) {
  if (!gtk_init_check(nullptr, nullptr)) return Error::New("cannot open the display");
  Runtime rt;
  rt.hooks = std::move(hooks);
  rt.options = options;
  rt.shell.openQueue();
  struct CloseQueue {
    GuiQueue& q;
    ~CloseQueue() { q.close(); }
  } closeQueue{*rt.shell.queue};

  // A driven instance never hands over to a running one: the driver needs its
  // own window. It still holds the lock when it is free.
  const bool automation = takeAutomationSetting();
  bool handedOver = false;
  rt.instanceFd = claimInstance(options.appId, commandLine(), !automation, &handedOver);
  if (handedOver) return {};
  if (rt.instanceFd >= 0) {
    GIOChannel* ch = g_io_channel_unix_new(rt.instanceFd);
    g_io_add_watch(ch, G_IO_IN, onInstanceConnection, &rt);
    g_io_channel_unref(ch);
  }

  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, serveScheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(onAutomationStarted), &rt);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string shim = shimSource(PageHost::webkit, rt.hooks.methods);
  // Injected in every top-level document; the shim itself stays inert outside
  // the page's own origin (URL patterns do not match custom schemes).
  WebKitUserScript* script = webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                   G_CALLBACK(onBridgeMessage), &rt);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  rt.shell.window = GTK_WINDOW(window);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.minWidth;
  hints.min_height = options.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "is-controlled-by-automation", automation ? TRUE : FALSE,
                                            nullptr));
  rt.shell.view = WEBKIT_WEB_VIEW(view);
  if (std::getenv("PELLOWBANK_CONSOLE"))  // page console lines on standard output, for debugging
    g_object_set(webkit_web_view_get_settings(rt.shell.view), "enable-write-console-messages-to-stdout", TRUE, nullptr);
  GdkRGBA bg{options.red / 255.0, options.green / 255.0, options.blue / 255.0, options.alpha / 255.0};
  webkit_web_view_set_background_color(rt.shell.view, &bg);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), &rt);
  g_signal_connect(view, "close", G_CALLBACK(onViewClose), &rt);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), &rt);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);

  if (rt.hooks.startup) rt.hooks.startup(rt.shell);
  webkit_web_view_load_uri(rt.shell.view, std::string(pageHome(PageHost::webkit)).c_str());
  gtk_widget_show_all(window);
  gtk_main();

  rt.shell.queue->close();
  rt.shell.view = nullptr;
  rt.shell.window = nullptr;
  if (rt.hooks.shutdown) rt.hooks.shutdown();
  if (rt.instanceFd >= 0) ::close(rt.instanceFd);
  g_object_unref(content);
  return {};
}

}  // namespace pellowbank::shell
