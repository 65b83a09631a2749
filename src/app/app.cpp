/*
 * Connects the app's page and window to the tunnel client: sign-in, starting and stopping a
 * tunnel, the kept exchanges and clipboard access. Start spawns runner, whose events pass through
 * onEvent into setStatus or straight to the page, and Stop cancels that runner and waits for it.
 * Coroutines share the identity, status and current run under mu_, while shellMu_ guards the
 * window pointer, which exists only between startup and shutdown. Startup loads the identity
 * before it releases those waiting in started, and shutdown stops the tunnel before it takes the
 * window away.
 */
#include "app/app.hpp"

#include <cmath>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "app/errors.hpp"
#include "base/scope_exit.hpp"
#include "client/account.hpp"
#include "client/error_code.hpp"
#include "client/google.hpp"
#include "client/tunnel_errors.hpp"
#include "platform/platform.hpp"
#include "qr/qr.hpp"

namespace pellowbank::app {

namespace asio = boost::asio;

namespace {

// A visitor's path as the page shows it: at most a few KiB (a flood of long
// paths must not fill the page's event queue), cut where a UTF-8 character
// begins.
std::string pathForPage(const std::string& path) {
  constexpr std::size_t kMaxPath = 4096;
  if (path.size() <= kMaxPath) return path;
  // If a three-byte character starts at 4095, byte 4096 is a continuation byte, so end steps back
  // to 4095 and the whole character is dropped rather than split.
  std::size_t end = kMaxPath;
  while (end > 0 && (static_cast<unsigned char>(path[end]) & 0xC0) == 0x80) --end;
  return path.substr(0, end);
}

// Rounds down even before the epoch: half a millisecond before it gives -1, not 0.
std::int64_t unixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

App::App(asio::any_io_executor ex, Settings settings) : ex_(std::move(ex)), settings_(std::move(settings)) {}

App::~App() = default;

// ---- hooks ----

void App::startup(shell::Shell& shell) {
  {
    std::lock_guard lk(shellMu_);
    shell_ = &shell;
  }
  server_ = platform::environment("PELLOWBANK_SERVER");
  if (auto cache = platform::userCacheDir()) {
    auto file = logfile::Open(platform::joinPath(platform::joinPath(*cache, "pellowbank"), "debug.log"));
    if (file) {
      debug_ = *file;
      logfile::stdlog::setOutput(debug_);
    }
  }
  // Having no stored identity is the normal signed-out state, so only other failures reach the
  // log; either way startup goes on with id_ empty.
  auto id = client::LoadIdentity();
  if (id) {
    std::lock_guard lk(mu_);
    id_ = *id;
  } else if (!id.error().is(ErrNotLoggedIn)) {
    logfile::stdlog::print("load identity: " + id.error().text());
  }
  // Raised last, so whoever waits in started() finds the server address, the log and the identity
  // already in place.
  startupDone_.raise();
}

asio::awaitable<void> App::started() { co_await startupDone_.wait(); }

// Returns true to keep the window open. With no tunnel running, no shell, or a question that
// fails, it returns false and closing goes ahead.
bool App::beforeClose() {
  bool running;
  {
    std::lock_guard lk(mu_);
    running = cancel_.has_value();
  }
  // The GUI thread is the one that takes the shell away (in shutdown), so it
  // may use it without the lock; the modal question must not hold it.
  shell::Shell* shell;
  {
    std::lock_guard lk(shellMu_);
    shell = shell_;
  }
  if (!running || !shell) return false;
  auto answer = shell->question("Pellowbank",
                                "Tunnel ishlayapti. Ilova yopilsa, saytingiz internetdan uziladi.\n\nYopilsinmi?");
  if (!answer) return false;
  // Anything but an explicit "Yes" keeps the app open and the tunnel running.
  return *answer != "Yes";
}

// Blocks the calling thread until Stop has finished on ex_, so it must not be called from the
// thread that has to run ex_, or the wait would never end.
void App::shutdown() {
  auto stopped = std::make_shared<OneShot>();
  asio::co_spawn(
      ex_,
      [this, stopped]() -> asio::awaitable<void> {
        co_await Stop();
        stopped->raise();
      },
      asio::detached);
  stopped->waitBlocking();
  // Forwarding tasks may still report requests, and the shell is about to
  // be destroyed: from here on nothing reaches it.
  {
    std::lock_guard lk(shellMu_);
    shell_ = nullptr;
  }
  // Collected only after shell_ is null: CopyText checks shell_ under shellMu_ before it adds a
  // thread, so none can be added after this swap. Joining happens outside the lock, and before the
  // caller can destroy the shell those threads point to.
  std::vector<std::thread> copying;
  {
    std::lock_guard lk(clipboardMu_);
    copying.swap(clipboardThreads_);
  }
  for (auto& t : copying) t.join();
  // Closed last, since the runner holds the same log as its debug output and has ended by now.
  if (debug_) debug_->close();
}

void App::onSecondInstance() {
  withShell([](shell::Shell& s) { s.restoreAndShow(); });
}

// ---- status ----

void App::setStatus(TunnelStatus status) {
  {
    // Stored before it is emitted, so a page that calls State in answer to the event reads this
    // status or a newer one, not the one before.
    std::lock_guard lk(mu_);
    status_ = status;
  }
  withShell([&](shell::Shell& s) { s.emit("tunnel:status", json::marshal(status)); });
}

TunnelStatus App::storedStatus() {
  std::lock_guard lk(mu_);
  return status_;
}

void App::onEvent(const std::string& name, std::int64_t port, const tunnel::Event& ev) {
  switch (ev.Kind) {
    case tunnel::EventConnecting: {
      // Retries after a lost connection also report connecting. Ignoring them while offline keeps
      // the error code and retry delay on the page until the tunnel is online again or ends.
      if (storedStatus().State == "offline") return;
      setStatus(TunnelStatus{.State = "connecting", .Name = name, .Port = port});
      return;
    }
    case tunnel::EventOnline:
      setStatus(TunnelStatus{.State = "online", .Name = name, .Port = port, .URL = ev.URL, .Since = unixMillis(ev.Time)});
      return;
    case tunnel::EventOffline: {
      auto secs = std::chrono::duration<double>(ev.RetryIn).count();
      setStatus(TunnelStatus{.State = "offline",
                             .Name = name,
                             .Port = port,
                             .Code = client::errorCode(ev.Err),
                             .RetryIn = static_cast<std::int64_t>(std::trunc(secs))});
      return;
    }
    case tunnel::EventRequest: {
      RequestEvent r{.Time = unixMillis(ev.Time),
                     .Method = ev.Method,
                     .Path = pathForPage(ev.Path),
                     .Status = ev.Status,
                     .Failed = ev.Failed,
                     .Ms = ev.Duration.count() / 1000000,
                     .Id = ev.Id,
                     .Replay = ev.Replay};
      withShell([&](shell::Shell& s) { s.emit("tunnel:request", json::marshal(r)); });
      return;
    }
  }
}

Result<client::IdentityPtr> App::identity() {
  std::lock_guard lk(mu_);
  if (id_) return id_;
  return Error::New("not_logged_in");
}

// ---- tunnel control ----

asio::awaitable<void> App::lockStart() {
  while (starting_) {
    auto turn = std::make_shared<OneShot>();
    startWaiters_.push_back(turn);
    co_await turn->wait();
  }
  starting_ = true;
}

// Wakes just the longest waiter. The waiter holds its own reference to the OneShot, so popping the
// entry doesn't destroy it under the wait.
void App::unlockStart() {
  starting_ = false;
  if (!startWaiters_.empty()) {
    startWaiters_.front()->raise();
    startWaiters_.pop_front();
  }
}

asio::awaitable<Error> App::Start(std::int64_t port, std::string name) {
  // Checked before anything is stopped, so a bad port or a missing sign-in leaves a running tunnel
  // alone. The range also protects the later 16-bit casts, where 65536 would turn into 0.
  if (port < 1 || port > 65535) co_return Error::New("port_invalid");
  auto id = identity();
  if (!id) co_return id.error();

  // One Start at a time, so no runner is left that nothing can cancel.
  co_await lockStart();
  co_await Stop();
  Context tctx = ctx_.child();
  auto done = std::make_shared<OneShot>();
  {
    // Stored before runner is spawned: runner recognises its own run by comparing done_, and Stop
    // needs both values to end it.
    std::lock_guard lk(mu_);
    cancel_ = tctx;
    done_ = done;
    local_ = std::make_shared<tunnel::LocalDialer>(tunnel::LocalSite{.port = static_cast<std::uint16_t>(port)});
  }
  setStatus(TunnelStatus{.State = "connecting", .Name = name, .Port = port});
  // Start returns without waiting for a connection; success or rejection reaches the page later as
  // a status. The connecting status goes out before the spawn so that it can't overwrite one set
  // by the runner.
  asio::co_spawn(ex_, runner(done, tctx, *id, name, port), asio::detached);
  unlockStart();
  co_return Error();
}

asio::awaitable<void> App::runner(std::shared_ptr<OneShot> done, Context ctx, client::IdentityPtr id,
                                  std::string name, std::int64_t port) {
  // Raised on each way out, after the final status is set, because Stop waits on it without a time
  // limit.
  ScopeExit raise([done] { done->raise(); });
  // Named, not temporaries (g++ 12, base/await.hpp).
  tunnel::Publication what{.name = name, .site = {.port = static_cast<std::uint16_t>(port)}};
  tunnel::RunHooks hooks{.callback = [this, name, port](tunnel::Event ev) { onEvent(name, port, ev); },
                         .debug = debug_,
                         .capture = capture_};
  Error err = co_await tunnel::Run(ctx, id, what, hooks, settings_.timing);
  bool current = false;
  {
    std::lock_guard lk(mu_);
    // Stop takes done_ away before it cancels, so a match means this run ended by itself. Only
    // then does the runner clear the fields and report the outcome; otherwise Stop does both, and
    // a newer run's fields stay untouched.
    if (done_ == done) {
      cancel_.reset();
      done_.reset();
      local_.reset();
      current = true;
    }
  }
  if (!current) co_return;
  // A tunnel that ended by itself (replaced, revoked, refused) has stopped
  // too: what it kept goes now, not at the next Start.
  capture_->clear();
  if (const auto* rej = err.find<client::RejectedError>()) {
    TunnelStatus st{.State = "rejected", .Name = name, .Port = port, .Code = rej->Code};
    if (rej->Suggestions && !rej->Suggestions->empty()) st.Suggestions = rej->Suggestions;
    setStatus(st);
  } else {
    setStatus(TunnelStatus{.State = "idle", .Name = name, .Port = port});
  }
}

asio::awaitable<void> App::Stop() {
  std::optional<Context> cancel;
  std::shared_ptr<OneShot> done;
  {
    std::lock_guard lk(mu_);
    // Taking the values out under the lock gives each run a single stopper; a later call finds
    // nothing to cancel and only clears the capture.
    cancel.swap(cancel_);
    done.swap(done_);
    local_.reset();
  }
  // Also when nothing runs: sign-out and exit come through here.
  ScopeExit forget([this] { capture_->clear(); });
  if (!cancel) co_return;
  cancel->cancel();
  // The guard above fires after this wait, so exchanges recorded while the tunnel winds down are
  // cleared too.
  co_await done->wait();
  TunnelStatus old = storedStatus();
  setStatus(TunnelStatus{.State = "idle", .Name = old.Name, .Port = old.Port});
}

// ---- the inspector ----

asio::awaitable<Result<tunnel::ExchangeDetail>> App::Exchange(std::int64_t id) {
  // Zero and negative ids are refused before the cast, where -1 would become 18446744073709551615.
  auto kept = id > 0 ? capture_->snapshot(static_cast<std::uint64_t>(id)) : std::nullopt;
  if (!kept) co_return Error::New("no_such_exchange");
  const auto port = static_cast<std::uint16_t>(storedStatus().Port);
  co_return tunnel::exchangeDetail(*kept, tunnel::LocalSite{.port = port});
}

asio::awaitable<Result<tunnel::ExchangeDetail>> App::Replay(std::int64_t id, std::optional<tunnel::ReplayEdit> edit) {
  std::shared_ptr<tunnel::LocalDialer> local;
  TunnelStatus st;
  {
    std::lock_guard lk(mu_);
    // Holding a reference keeps the dialer alive through the awaits below, even if Stop resets
    // local_ meanwhile.
    local = local_;
    st = status_;
  }
  if (!local) co_return Error::New("not_running");
  auto kept = id > 0 ? capture_->snapshot(static_cast<std::uint64_t>(id)) : std::nullopt;
  if (!kept) co_return Error::New("no_such_exchange");
  auto request = tunnel::replayRequest(*kept, edit);
  if (!request) co_return request.error();
  tunnel::EventCallback report = [this, name = st.Name, port = st.Port](tunnel::Event ev) { onEvent(name, port, ev); };
  // On success the result is the id of the newly recorded exchange, which is looked up next;
  // kept->id passes along which exchange was repeated.
  auto sent = co_await tunnel::replay(*local, *capture_, report, std::move(*request), kept->id);
  if (!sent) co_return sent.error();
  auto made = capture_->snapshot(*sent);
  if (!made) co_return Error::New("no_such_exchange");  // capture went off meanwhile
  co_return tunnel::exchangeDetail(*made, local->site());
}

asio::awaitable<void> App::SetCapture(bool on) {
  capture_->setEnabled(on);
  co_return;
}

// ---- bridge methods ----

asio::awaitable<AppState> App::State() {
  std::lock_guard lk(mu_);
  co_return AppState{.LoggedIn = id_ != nullptr,
                     .Email = id_ ? id_->Email : std::string(),
                     .Version = settings_.version,
                     .Tunnel = status_,
                     .Capture = capture_->enabled()};
}

std::string App::serverURL() {
  std::lock_guard lk(mu_);
  // Reads id_ directly because mu_ is already held and identity() would lock it again; id_ may
  // also be null here, as it is on a first sign-in.
  return client::serverForSignIn(server_, id_, settings_.defaultServer);
}

asio::awaitable<Result<std::string>> App::Login() {
  Context lctx = ctx_.child();
  {
    std::lock_guard lk(mu_);
    // Published so that CancelLogin can reach it. The same context covers both the browser step
    // and the server call, so cancelling works during either.
    loginCancel_ = lctx;
  }
  ScopeExit release([lctx] { lctx.cancel(); });

  client::OpenBrowser open = [this](std::string url) -> asio::awaitable<Error> {
    withShell([&](shell::Shell& s) { s.openInBrowser(std::move(url)); });
    co_return Error();
  };
  auto token = co_await client::signInToken(lctx, open);
  if (!token) co_return uiError(token.error());
  std::string server = serverURL();
  auto id = co_await client::Login(lctx, server, std::move(*token));
  if (!id) co_return uiError(id.error());
  {
    std::lock_guard lk(mu_);
    // Replaced only after both steps succeed, so a failed or cancelled sign-in keeps the previous
    // identity.
    id_ = *id;
  }
  withShell([](shell::Shell& s) { s.restoreAndShow(); });
  co_return (*id)->Email;
}

asio::awaitable<void> App::CancelLogin() {
  std::optional<Context> cancel;
  {
    std::lock_guard lk(mu_);
    cancel = loginCancel_;
  }
  if (cancel) cancel->cancel();
  co_return;
}

asio::awaitable<Error> App::Logout() {
  co_await Stop();
  client::IdentityPtr id;
  {
    std::lock_guard lk(mu_);
    // The identity is dropped before the server is told, so the user is signed out here even if
    // that call fails or runs into its ten-second limit; the failure is only logged.
    id.swap(id_);
  }
  if (!id) co_return Error();
  Context lctx = ctx_.withTimeout(std::chrono::seconds(10));
  ScopeExit release([lctx] { lctx.cancel(); });
  if (Error err = co_await client::Logout(lctx, id)) logfile::stdlog::print("logout: " + err.text());
  co_return Error();
}

asio::awaitable<Result<protocol::Me>> App::Me() {
  auto id = identity();
  if (!id) co_return id.error();
  auto me = co_await client::Me(ctx_, *id);
  if (!me) co_return uiError(me.error());
  co_return std::move(*me);
}

asio::awaitable<Result<protocol::NameCheck>> App::CheckName(std::string name) {
  auto id = identity();
  if (!id) co_return id.error();
  auto check = co_await client::CheckName(ctx_, *id, std::move(name));
  if (!check) co_return uiError(check.error());
  co_return std::move(*check);
}

asio::awaitable<Error> App::ReleaseName(std::string name) {
  auto id = identity();
  if (!id) co_return id.error();
  Error err = co_await client::ReleaseName(ctx_, *id, std::move(name));
  co_return uiError(err);
}

asio::awaitable<Error> App::RevokeDevice(std::string deviceID) {
  auto id = identity();
  if (!id) co_return id.error();
  Error err = co_await client::RevokeDevice(ctx_, *id, std::move(deviceID));
  co_return uiError(err);
}

asio::awaitable<void> App::OpenURL(std::string address) {
  // Other schemes, such as file:, are silently ignored, so the page can't have them opened.
  if (address.rfind("https://", 0) == 0 || address.rfind("http://", 0) == 0)
    withShell([&](shell::Shell& s) { s.openInBrowser(std::move(address)); });
  co_return;
}

asio::awaitable<Result<QRCodeRecord>> App::QRCode(std::string text) {
  auto code = qr::encode(text);
  if (!code) co_return uiError(code.error());
  co_return QRCodeRecord{.Size = code->size, .Rows = qr::rows(*code)};
}

asio::awaitable<Error> App::CopyText(std::string text) {
  // The GUI thread stores the clipboard, which a slow clipboard manager can
  // hold up for seconds: a thread of its own waits for that, and this task
  // waits for the thread without blocking the network thread.
  struct Copy {
    OneShot done;
    Error err;
  };
  // Shared by this task and the thread, so it lives until the later of the two lets go. The error
  // is written before the raise, which makes it readable after the wait.
  auto copy = std::make_shared<Copy>();
  {
    // Held until the thread is registered, so shutdown either has already cleared shell_ or will
    // find the thread and join it. Both locks end with this block and are not held across the
    // await.
    std::lock_guard shellLock(shellMu_);
    if (!shell_) co_return Error::New("no window");
    std::lock_guard lk(clipboardMu_);
    clipboardThreads_.emplace_back([shell = shell_, text = std::move(text), copy] {
      copy->err = shell->setClipboard(text);
      copy->done.raise();
    });
  }
  co_await copy->done.wait();
  co_return copy->err;
}

}  // namespace pellowbank::app
