// The application object the page calls: sign-in, the account, and at most
// one tunnel at a time, whose status it keeps and sends to the page.
//
// Threading: bridge methods are coroutines on the network executor (each call
// a task of its own). beforeClose and shutdown run on the GUI thread. `mu_`
// guards the fields marked below; it is never held across a network call, a
// wait, a shell call or an emitted event. `shellMu_` guards the shell pointer
// and is held across the shell calls that do not wait for the GUI thread, so
// that shutdown() can take the shell away before it is destroyed.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/records.hpp"
#include "base/context.hpp"
#include "base/oneshot.hpp"
#include "client/identity.hpp"
#include "logfile/logfile.hpp"
#include "protocol/api.hpp"
#include "shell/shell.hpp"
#include "tunnel/capture.hpp"
#include "tunnel/events.hpp"
#include "tunnel/exchange_detail.hpp"
#include "tunnel/local_dialer.hpp"
#include "tunnel/replay.hpp"
#include "tunnel/supervisor.hpp"

namespace pellowbank::app {

struct Settings {
  std::string version;        // shown to the user
  std::string defaultServer;  // for new sign-ins without an override
  tunnel::RunTiming timing;   // the supervisor's waits (tests shorten them)
};

class App {
 public:
  App(boost::asio::any_io_executor ex, Settings settings);
  ~App();

  // Hooks. startup does the start-up work (identity, debug log); callBridge
  // waits for it before any bridge method.
  void startup(shell::Shell& shell);
  bool beforeClose();
  void shutdown();
  void onSecondInstance();

  // Bridge methods: on the network executor, once started() is done.
  boost::asio::awaitable<AppState> State();
  boost::asio::awaitable<Result<std::string>> Login();
  boost::asio::awaitable<void> CancelLogin();
  boost::asio::awaitable<Error> Logout();
  boost::asio::awaitable<Result<protocol::Me>> Me();
  boost::asio::awaitable<Result<protocol::NameCheck>> CheckName(std::string name);
  boost::asio::awaitable<Error> ReleaseName(std::string name);
  boost::asio::awaitable<Error> RevokeDevice(std::string deviceID);
  boost::asio::awaitable<void> OpenURL(std::string address);
  boost::asio::awaitable<Error> CopyText(std::string text);
  boost::asio::awaitable<Result<QRCodeRecord>> QRCode(std::string text);
  boost::asio::awaitable<Error> Start(std::int64_t port, std::string name);
  boost::asio::awaitable<void> Stop();
  // The inspector: an exchange kept by the running tunnel, one sent again
  // straight to the local site (as it was, or edited), and capture on or off.
  boost::asio::awaitable<Result<tunnel::ExchangeDetail>> Exchange(std::int64_t id);
  boost::asio::awaitable<Result<tunnel::ExchangeDetail>> Replay(std::int64_t id, std::optional<tunnel::ReplayEdit> edit);
  boost::asio::awaitable<void> SetCapture(bool on);

  // Waits (in a coroutine) until startup has finished.
  boost::asio::awaitable<void> started();

  // Internal pieces, reachable for tests.
  void setStatus(TunnelStatus status);
  void onEvent(const std::string& name, std::int64_t port, const tunnel::Event& ev);
  Result<client::IdentityPtr> identity();
  TunnelStatus storedStatus();

 private:
  boost::asio::awaitable<void> runner(std::shared_ptr<OneShot> done, Context ctx, client::IdentityPtr id, std::string name,
                               std::int64_t port);
  std::string serverURL();
  boost::asio::awaitable<void> lockStart();
  void unlockStart();
  // Calls f(shell) while the shell lives; false when it is gone.
  template <class F>
  bool withShell(F&& f) {
    std::lock_guard lk(shellMu_);
    if (!shell_) return false;
    f(*shell_);
    return true;
  }

  boost::asio::any_io_executor ex_;
  Settings settings_;
  Context ctx_ = Context::Background().child();  // never cancelled by the shell
  std::mutex shellMu_;
  shell::Shell* shell_ = nullptr;                // shellMu_: set in startup, cleared in shutdown
  std::string server_;                           // written once, in startup
  std::shared_ptr<logfile::File> debug_;         // written once, in startup
  OneShot startupDone_;

  std::mutex mu_;
  client::IdentityPtr id_;                  // mu_
  TunnelStatus status_;                     // mu_
  std::optional<Context> cancel_;           // mu_: the current tunnel's context
  std::shared_ptr<OneShot> done_;           // mu_: raised when its runner ends
  std::optional<Context> loginCancel_;      // mu_
  std::shared_ptr<tunnel::LocalDialer> local_;  // mu_: the running tunnel's local site, for replays

  // What forwarding keeps for the inspector: on from the start, cleared
  // whenever the tunnel stops. Thread-safe itself.
  const std::shared_ptr<tunnel::CaptureStore> capture_ = std::make_shared<tunnel::CaptureStore>();

  // Start calls are serialised (network executor only).
  bool starting_ = false;
  std::deque<std::shared_ptr<OneShot>> startWaiters_;

  // Threads that wait for the GUI thread to store the clipboard (the network
  // thread never waits for the GUI); joined by shutdown, before the shell goes.
  std::mutex clipboardMu_;
  std::vector<std::thread> clipboardThreads_;  // clipboardMu_
};

}  // namespace pellowbank::app
