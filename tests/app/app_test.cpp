#include "app/app.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <thread>

#include "app/bridge.hpp"
#include "shell_double.hpp"
#include "support/quiet_devserver.hpp"
#include "support/temp_home.hpp"

namespace pellowbank::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

boost::json::object parse(const std::string& text) { return boost::json::parse(text).as_object(); }

// The application against the development server, with the network loop on
// its own thread as in the program.
class AppTest : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    unsetenv("PELLOWBANK_SERVER");
    setenv("PELLOWBANK_DEV_EMAIL", "app@example.test", 1);
    server = std::make_unique<devserver::DevServer>(io, pellowbank::testing::quietDevServer());
    ASSERT_FALSE(server->start());
    network = std::thread([this] { io.run(); });
    makeApp();
  }
  void TearDown() override {
    if (app) app->shutdown();
    app.reset();
    asio::post(io, [this] { server->stop(); });
    work.reset();
    network.join();
    logfile::stdlog::setOutput(nullptr);
    unsetenv("PELLOWBANK_DEV_EMAIL");
    unsetenv("PELLOWBANK_SERVER");
    TempHome::TearDown();
  }

  void makeApp(std::string defaultServer = "") {
    Settings s{.version = "1.0.0-beta",
               .defaultServer = defaultServer.empty() ? server->apiURL() : defaultServer,
               .timing = tunnel::RunTiming{.firstDelay = 30ms, .maxDelay = 300ms, .attemptDeadline = 2s}};
    app = std::make_unique<App>(io.get_executor(), s);
    asio::post(io, [this] { app->startup(shell); });
  }

  template <class T>
  T call(asio::awaitable<T> task) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    asio::co_spawn(
        io,
        [p, t = std::move(task)]() mutable -> asio::awaitable<void> {
          T v = co_await std::move(t);
          p->set_value(std::move(v));
        },
        asio::detached);
    if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("call timed out");
    return f.get();
  }
  void call(asio::awaitable<void> task) {
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("call timed out");
    f.get();
  }

  // Waits until a status with this state has been emitted.
  bool waitState(const std::string& state, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& s : shell.statuses())
        if (parse(s).at("state").as_string() == state) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& s : shell.statuses()) out.push_back(std::string(parse(s).at("state").as_string()));
    return out;
  }

  void signIn() {
    auto r = call(app->Login());
    ASSERT_TRUE(r) << r.error().text();
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread network;
  std::unique_ptr<devserver::DevServer> server;
  testing::ShellDouble shell;
  std::unique_ptr<App> app;
};

// Forwarding tasks report requests from the network thread while the window
// closes; once shutdown has returned (the real shell is destroyed then),
// nothing may reach the shell.
TEST_F(AppTest, NothingReachesTheShellAfterShutdown) {
  std::atomic<bool> firing{true};
  std::thread reporter([&] {
    tunnel::Event ev{.Kind = tunnel::EventRequest, .Method = "GET", .Path = "/", .Status = "200 OK"};
    for (int i = 0; i < 100000 && firing; ++i) {
      asio::post(io, [this, ev] { app->onEvent("site", 8080, ev); });
      std::this_thread::sleep_for(50us);
    }
  });
  std::this_thread::sleep_for(20ms);
  app->shutdown();
  shell.closed = true;
  std::this_thread::sleep_for(50ms);
  firing = false;
  reporter.join();
  call([]() -> asio::awaitable<void> { co_return; }());  // every posted report has run
  EXPECT_EQ(shell.callsAfterClose, 0);
  EXPECT_FALSE(shell.take().empty()) << "reports reached the shell before it closed";
}

// A long path reaches the page cut to 4 KiB, on a character's boundary.
TEST_F(AppTest, LongPathsReachThePageCut) {
  std::string path = "/" + std::string(4094, 'a') + "\xc3\xa9" + std::string(100000, 'b');
  tunnel::Event ev{.Kind = tunnel::EventRequest, .Method = "GET", .Path = path, .Status = "200 OK"};
  call([&]() -> asio::awaitable<void> {
    app->onEvent("site", 8080, ev);
    co_return;
  }());
  std::string shown;
  for (const auto& e : shell.take())
    if (e.name == "tunnel:request") shown = std::string(parse(e.json).at("path").as_string());
  EXPECT_EQ(shown, path.substr(0, 4095));
}

// The GUI thread stores the clipboard; the network thread goes on meanwhile.
TEST_F(AppTest, ASlowClipboardDoesNotHoldTheNetworkThread) {
  shell.clipboardDelay = 500ms;
  auto copy = asio::co_spawn(io, app->CopyText("https://site.localhost/"), asio::use_future);
  std::this_thread::sleep_for(20ms);
  auto start = std::chrono::steady_clock::now();
  (void)call(app->State());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  ASSERT_EQ(copy.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(copy.get());
  std::lock_guard lk(shell.mu);
  EXPECT_EQ(shell.clipboard, "https://site.localhost/");
}

TEST_F(AppTest, StartValidatesPortBeforeSignIn) {
  for (std::int64_t port : {std::int64_t{0}, std::int64_t{65536}, std::int64_t{-1}, std::int64_t{1} << 40}) EXPECT_EQ(call(app->Start(port, "site")).text(), "port_invalid");
  EXPECT_EQ(call(app->Start(1, "site")).text(), "not_logged_in");
  EXPECT_TRUE(shell.statuses().empty());
  signIn();
  EXPECT_FALSE(call(app->Start(65535, "site")));
  call(app->Stop());
}

TEST_F(AppTest, StartRunsOnlineAndRestartStopsTheOldFirst) {
  signIn();
  ASSERT_FALSE(call(app->Start(8080, "site")));
  ASSERT_TRUE(waitState("online"));
  auto online = parse(shell.statuses().back());
  EXPECT_EQ(online.at("name").as_string(), "site");
  EXPECT_EQ(online.at("port").as_int64(), 8080);
  EXPECT_NE(std::string(online.at("url").as_string()).find("site."), std::string::npos);
  EXPECT_GT(online.at("since").as_int64(), 0);
  EXPECT_FALSE(online.contains("code"));
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "connecting", "online"}));

  shell.take();
  ASSERT_FALSE(call(app->Start(9090, "other")));
  auto s = shell.statuses();
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(parse(s[0]).at("state").as_string(), "idle");
  EXPECT_EQ(parse(s[0]).at("name").as_string(), "site");
  EXPECT_EQ(parse(s[1]).at("state").as_string(), "connecting");
  EXPECT_EQ(parse(s[1]).at("name").as_string(), "other");

  call(app->Stop());
  EXPECT_EQ(parse(shell.statuses().back()).at("state").as_string(), "idle");
  shell.take();
  call(app->Stop());  // nothing runs: nothing sent
  EXPECT_TRUE(shell.statuses().empty());
}

TEST_F(AppTest, RefusalGivesRejectedAndStopAfterwardsDoesNothing) {
  signIn();
  ASSERT_FALSE(server->addConnectFault(devserver::ConnectFault{
      .Kind = "refuse", .Code = "name_taken", .Error = "taken", .Suggestions = std::vector<std::string>{"site-2"}}));
  ASSERT_FALSE(call(app->Start(8080, "site")));
  ASSERT_TRUE(waitState("rejected"));
  auto r = parse(shell.statuses().back());
  EXPECT_EQ(r.at("code").as_string(), "name_taken");
  EXPECT_EQ(r.at("url").as_string(), "");
  EXPECT_EQ(boost::json::serialize(r.at("suggestions")), R"(["site-2"])");
  shell.take();
  call(app->Stop());
  EXPECT_TRUE(shell.statuses().empty());
}

TEST_F(AppTest, OfflineKeepsItsCodeThroughConnectingAndStopGivesIdle) {
  signIn();
  ASSERT_FALSE(server->addConnectFault(devserver::ConnectFault{.Kind = "fail_upgrade", .Times = 0}));
  ASSERT_FALSE(call(app->Start(8080, "site")));
  ASSERT_TRUE(waitState("offline"));
  std::this_thread::sleep_for(200ms);  // several more attempts
  auto all = states();
  auto firstOffline = std::find(all.begin(), all.end(), "offline");
  EXPECT_TRUE(std::all_of(firstOffline, all.end(), [](const std::string& s) { return s == "offline"; }));
  auto off = parse(shell.statuses().back());
  EXPECT_EQ(off.at("url").as_string(), "");
  EXPECT_FALSE(off.contains("since"));
  EXPECT_TRUE(off.contains("code"));
  call(app->Stop());
  EXPECT_EQ(parse(shell.statuses().back()).at("state").as_string(), "idle");
  EXPECT_EQ(app->storedStatus().State, "idle");
}

TEST_F(AppTest, EventConversions) {
  call([&]() -> asio::awaitable<void> { co_await app->started(); }());
  tunnel::Event off{.Kind = tunnel::EventOffline, .Err = Error::New("x"), .RetryIn = 1900ms};
  app->onEvent("n", 1, off);
  EXPECT_EQ(parse(shell.statuses().back()).at("retryIn").as_int64(), 1);
  off.RetryIn = 500ms;
  app->onEvent("n", 1, off);
  EXPECT_FALSE(parse(shell.statuses().back()).contains("retryIn"));
  app->onEvent("n", 1, tunnel::Event{.Kind = tunnel::EventConnecting});
  EXPECT_EQ(parse(shell.statuses().back()).at("state").as_string(), "offline");  // unchanged, nothing sent

  shell.take();
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123)) + 999us;
  app->onEvent("n", 1, tunnel::Event{.Kind = tunnel::EventRequest, .Time = t, .Method = "GET", .Path = "/a",
                                     .Status = "200 OK", .Duration = 1999us});
  auto ev = shell.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "tunnel:request");
  EXPECT_EQ(ev[0].json, R"({"time":1700000000123,"method":"GET","path":"/a","status":"200 OK","failed":false,"ms":1})");
}

TEST_F(AppTest, LogoutStopsTunnelAndSignsOutEvenWhenServerIsGone) {
  signIn();
  ASSERT_FALSE(call(app->Start(8080, "site")));
  ASSERT_TRUE(waitState("online"));
  auto debugLog = root + "/cache/pellowbank/debug.log";
  asio::post(io, [this] { server->stop(); });
  EXPECT_FALSE(call(app->Logout()));
  EXPECT_EQ(app->storedStatus().State, "idle");
  EXPECT_FALSE(call(app->State()).LoggedIn);
  std::ifstream in(debugLog);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("logout: "), std::string::npos) << text;
  EXPECT_FALSE(std::ifstream(root + "/config/pellowbank/identity.json").good());
  EXPECT_FALSE(call(app->Logout()));  // signed out already: fine, nothing sent
}

TEST_F(AppTest, SignedOutMethodsSayNotLoggedIn) {
  EXPECT_EQ(call(app->Me()).error().text(), "not_logged_in");
  EXPECT_EQ(call(app->CheckName("x")).error().text(), "not_logged_in");
  EXPECT_EQ(call(app->ReleaseName("x")).text(), "not_logged_in");
  EXPECT_EQ(call(app->RevokeDevice("x")).text(), "not_logged_in");
  call(app->CancelLogin());  // nothing to cancel
}

TEST_F(AppTest, LoginUsesDevAddressAndTheServerChoice) {
  auto email = call(app->Login());
  ASSERT_TRUE(email) << email.error().text();
  EXPECT_EQ(*email, "app@example.test");
  EXPECT_EQ(shell.restored, 1);
  EXPECT_TRUE(shell.opened.empty());
  auto st = call(app->State());
  EXPECT_TRUE(st.LoggedIn);
  EXPECT_EQ(st.Email, "app@example.test");
  EXPECT_EQ(st.Version, "1.0.0-beta");
  auto me = call(app->Me());
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(me->Email, "app@example.test");

  // With an identity held and no override, a new sign-in goes to its server,
  // not to the built-in default.
  app->shutdown();
  app.reset();
  makeApp("http://127.0.0.1:9");
  EXPECT_TRUE(call(app->State()).LoggedIn);  // loaded at start-up
  EXPECT_TRUE(call(app->Login()));
  // The override wins over both.
  setenv("PELLOWBANK_SERVER", "http://127.0.0.1:9", 1);
  app->shutdown();
  app.reset();
  makeApp();
  EXPECT_EQ(call(app->Login()).error().text(), "network");
}

TEST_F(AppTest, UnusableSavedLoginStartsSignedOutWithOneLogLine) {
  signIn();
  app->shutdown();
  app.reset();
  std::filesystem::remove(root + "/data/pellowbank/seal.key");
  makeApp();
  EXPECT_FALSE(call(app->State()).LoggedIn);
  std::ifstream in(root + "/cache/pellowbank/debug.log");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("load identity: saved login cannot be used on this computer; log in again"), std::string::npos)
      << text;
}

TEST_F(AppTest, OpenUrlOnlyForHttpAddresses) {
  for (const char* a : {"HTTPS://x.test", "mailto:a@b.test", "javascript:alert(1)", "http://x.test/a", "https://y.test"})
    call(app->OpenURL(a));
  EXPECT_EQ(shell.opened, (std::vector<std::string>{"http://x.test/a", "https://y.test"}));
  shell.clipboardError = Error::New("clipboard busy");
  EXPECT_EQ(call(app->CopyText("hello")).text(), "clipboard busy");
  EXPECT_EQ(shell.clipboard, "hello");
}

TEST_F(AppTest, CloseAsksOnlyWhileATunnelRuns) {
  call([&]() -> asio::awaitable<void> { co_await app->started(); }());
  EXPECT_FALSE(app->beforeClose());
  EXPECT_TRUE(shell.questions.empty());
  signIn();
  ASSERT_FALSE(server->addConnectFault(devserver::ConnectFault{.Kind = "fail_upgrade", .Times = 0}));
  ASSERT_FALSE(call(app->Start(8080, "site")));
  ASSERT_TRUE(waitState("offline"));  // waiting between attempts still counts as running
  shell.answer = "No";
  EXPECT_TRUE(app->beforeClose());
  ASSERT_EQ(shell.questions.size(), 1u);
  EXPECT_EQ(shell.questions[0],
            "Pellowbank|Tunnel ishlayapti. Ilova yopilsa, saytingiz internetdan uziladi.\n\nYopilsinmi?");
  shell.answer = "Yes";
  EXPECT_FALSE(app->beforeClose());
  shell.questionFails = true;
  EXPECT_FALSE(app->beforeClose());
}

TEST_F(AppTest, BridgeDecodesArgumentsAndNamesUnknownMethods) {
  // Numbers beyond every port, however they are written, are port_invalid.
  for (const char* args : {R"([0, "site"])", R"([1e300, "site"])", R"([-1e300, "site"])",
                           R"([9223372036854775808.0, "site"])", R"([18446744073709551615, "site"])",
                           R"([-9223372036854775808, "site"])"}) {
    auto r = call(callBridge(*app, "Start", args));
    EXPECT_FALSE(r.ok) << args;
    EXPECT_EQ(r.payload, "port_invalid") << args;
  }
  // Every refusal the page gets is a code.
  struct Case {
    const char* method;
    const char* args;
    const char* code;
  } refusals[] = {
      {"Start", R"([80.5, "site"])", "bad_arguments"},
      {"Start", R"(["80", "site"])", "bad_arguments"},
      {"Start", R"([80])", "bad_arguments"},
      {"CheckName", R"({"name": "site"})", "bad_arguments"},
      {"CheckName", "[", "bad_arguments"},
      {"Nope", "[]", "no_such_method"},
  };
  for (const auto& c : refusals) {
    auto r = call(callBridge(*app, c.method, c.args));
    EXPECT_FALSE(r.ok) << c.method << c.args;
    EXPECT_EQ(r.payload, c.code) << c.method << c.args;
  }
  auto reply = call(callBridge(*app, "State", "[]"));
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.payload,
            R"({"loggedIn":false,"email":"","version":"1.0.0-beta","tunnel":{"state":"idle","name":"","port":0,"url":""}})");
  reply = call(callBridge(*app, "Stop", "[]"));
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.payload, "null");
}

// The page's tests draw the matrix kept in their fixture: it must be what
// the bridge gives for that address.
TEST_F(AppTest, QRCodeGivesThePagesMatrix) {
  std::ifstream in(std::string(PB_PAGE_FIXTURES) + "/qr-shop.json");
  std::string fixture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto reply = call(callBridge(*app, "QRCode", R"(["https://shop.tun.example"])"));
  ASSERT_TRUE(reply.ok) << reply.payload;
  EXPECT_EQ(boost::json::parse(reply.payload), boost::json::parse(fixture));
  reply = call(callBridge(*app, "QRCode", "[\"" + std::string(3000, 'a') + "\"]"));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.payload, "unknown");  // its text goes to the standard log
}

}  // namespace
}  // namespace pellowbank::app
