// pellowbank: the desktop program. It reads no command-line arguments of its
// own; a second launch hands over to the running one.
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "app/app.hpp"
#include "app/bridge.hpp"
#include "logfile/logfile.hpp"
#include "shell/shell.hpp"

namespace pb = pellowbank;
namespace asio = boost::asio;

int main() {
  // All networking runs on one thread; the window has the main thread.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread network([&io] { io.run(); });

  pb::app::App app(io.get_executor(), pb::app::Settings{.version = PB_VERSION_TEXT, .defaultServer = PB_DEFAULT_SERVER});

  pb::shell::WindowOptions options;
  options.appId = PB_APP_ID;
#ifdef PB_WEBVIEW2_INSTALLER_URL
  options.runtimeInstallerUrl = PB_WEBVIEW2_INSTALLER_URL;
  options.runtimeInstallerPublisher = PB_WEBVIEW2_INSTALLER_PUBLISHER;
#endif
  pb::shell::Hooks hooks;
  hooks.startup = [&](pb::shell::Shell& shell) { asio::post(io, [&app, &shell] { app.startup(shell); }); };
  hooks.beforeClose = [&] { return app.beforeClose(); };
  hooks.shutdown = [&] { app.shutdown(); };
  hooks.onSecondInstance = [&](std::vector<std::string>, std::string) { app.onSecondInstance(); };
  hooks.methods = pb::app::bridgeMethods();
  hooks.bridge = [&](std::string method, std::string args, pb::shell::Reply reply) {
    asio::co_spawn(
        io,
        [&app, method = std::move(method), args = std::move(args), reply = std::move(reply)]() -> asio::awaitable<void> {
          auto r = co_await pb::app::callBridge(app, method, args);
          reply(r.ok, std::move(r.payload));
        },
        asio::detached);
  };

  pb::Error err = pb::shell::run(options, std::move(hooks));

  work.reset();
  io.stop();  // forwarding tasks still running end with the process
  network.join();
  if (err) {
    pb::logfile::stdlog::print(err.text());
    return 1;
  }
  return 0;
}
