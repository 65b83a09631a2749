/*
 * Drives the application through its methods, its events and its page bridge, against a
 * development server in the same process. The server and the application share one io_context,
 * which runs on a network thread; the test thread hands coroutines to it and blocks until their
 * results come back. What the application emits lands in a shell double, whose records the tests
 * read, poll for and empty between steps. Each test gets a fresh home directory, server and
 * application, taken down in an order that keeps the loop running until both have stopped.
 */
#include "app/app.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/bridge.hpp"
#include "shell_double.hpp"
#include "support/local_site.hpp"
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
  // The server override is cleared first because it would win over the address that makeApp passes
  // in. The work guard keeps run() from returning while the loop has nothing to do, so the thread
  // can start before the application exists.
  void SetUp() override {
    TempHome::SetUp();
    unsetenv("PELLOWBANK_SERVER");
    setenv("PELLOWBANK_DEV_EMAIL", "app@example.test", 1);
    server = std::make_unique<devserver::DevServer>(io, pellowbank::testing::quietDevServer());
    ASSERT_FALSE(server->start());
    network = std::thread([this] { io.run(); });
    makeApp();
  }
  // The order matters: the application shuts down while the loop still runs, then the server's
  // stop is posted to the loop's own thread. Dropping the work guard lets run() return once the
  // remaining handlers are done; with the guard still held, join() would wait for ever.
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

  // An empty argument means the development server's own address. The short delays (30 ms growing
  // to at most 300 ms) let a test see several connection attempts in a fraction of a second.
  void makeApp(std::string defaultServer = "") {
    Settings s{.version = "1.0.0-beta",
               .defaultServer = defaultServer.empty() ? server->apiURL() : defaultServer,
               .timing = tunnel::RunTiming{.firstDelay = 30ms, .maxDelay = 300ms, .attemptDeadline = 2s}};
    app = std::make_unique<App>(io.get_executor(), s);
    // Only posted: startup runs on the network thread and may not have begun when makeApp returns.
    // Tests that call into the application directly await started() first.
    asio::post(io, [this] { app->startup(shell); });
  }

  template <class T>
  T call(asio::awaitable<T> task) {
    // Shared between this frame and the coroutine, so a task that ends after the timeout still has
    // a promise to set. A task that throws shows up as the same timeout, since detached drops the
    // exception and p keeps the promise alive without a value.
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
  // For tasks without a result. Here use_future carries an exception over to get(), which rethrows
  // it on the test thread. Like the overload above, it must not be called on the network thread,
  // which would then wait for itself.
  void call(asio::awaitable<void> task) {
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("call timed out");
    f.get();
  }

  // Waits until a status with this state has been emitted.
  bool waitState(const std::string& state, std::chrono::milliseconds limit = 10s) {
    // Looks through every status the shell still holds, so a state emitted before the call counts
    // too. A test that waits for a state a second time must empty the shell first with take().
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

  // A failed ASSERT leaves only this helper; the calling test goes on and fails at its next step.
  void signIn() {
    auto r = call(app->Login());
    ASSERT_TRUE(r) << r.error().text();
  }

  // Declared first so that it is destroyed last: the server and the application hold its executor.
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
  // Atomic because the test thread clears it while the reporter reads it. The loop's own limit,
  // 100000 rounds with a pause of 50 us, ends the thread after some seconds even if the flag stays
  // set.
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
  // Set as soon as shutdown has returned, so that the double counts any later call. The reporter
  // goes on posting for another 50 ms, which gives a late report its chance to show.
  shell.closed = true;
  std::this_thread::sleep_for(50ms);
  firing = false;
  reporter.join();
  call([]() -> asio::awaitable<void> { co_return; }());  // every posted report has run
  EXPECT_EQ(shell.callsAfterClose, 0);
  // Keeps the zero above from being empty proof: it means something only if reports did get
  // through before the shutdown.
  EXPECT_FALSE(shell.take().empty()) << "reports reached the shell before it closed";
}

// A long path reaches the page cut to 4 KiB, on a character's boundary.
TEST_F(AppTest, LongPathsReachThePageCut) {
  // The slash and 4094 letters fill bytes 0 to 4094, and the two-byte character takes 4095 and
  // 4096. A cut at 4096 bytes would split it, so the path must end before it, at 4095 bytes.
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
  // The 20 ms pause lets the copy begin. If it held the loop, State would wait for the rest of the
  // 500 ms, about 480 ms, and go well over the 250 ms allowed below.
  auto start = std::chrono::steady_clock::now();
  (void)call(app->State());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  ASSERT_EQ(copy.wait_for(5s), std::future_status::ready);
  // An Error that converts to false means success, here and in the other checks of this kind.
  EXPECT_FALSE(copy.get());
  std::lock_guard lk(shell.mu);
  EXPECT_EQ(shell.clipboard, "https://site.localhost/");
}

// Signed out, a bad port gives port_invalid while port 1 gives not_logged_in, which shows that the
// port is checked first. The value must be checked at its full 64 bits: -1 cut down to 16 bits
// would be 65535, a valid port.
TEST_F(AppTest, StartValidatesPortBeforeSignIn) {
  for (std::int64_t port : {std::int64_t{0}, std::int64_t{65536}, std::int64_t{-1}, std::int64_t{1} << 40}) EXPECT_EQ(call(app->Start(port, "site")).text(), "port_invalid");
  EXPECT_EQ(call(app->Start(1, "site")).text(), "not_logged_in");
  // A refused start emits no status, so the page keeps showing what it had.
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
  // The whole sequence is compared, so one status too many or too few fails as well.
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "connecting", "online"}));

  // Empties the shell so that s[0] below is the first status of the restart.
  shell.take();
  ASSERT_FALSE(call(app->Start(9090, "other")));
  auto s = shell.statuses();
  // At least two, not exactly two: the new tunnel is already running and may have added more by
  // now.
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
  // Start itself succeeds; the server's refusal comes later, as a status.
  ASSERT_FALSE(call(app->Start(8080, "site")));
  ASSERT_TRUE(waitState("rejected"));
  auto r = parse(shell.statuses().back());
  EXPECT_EQ(r.at("code").as_string(), "name_taken");
  EXPECT_EQ(r.at("url").as_string(), "");
  EXPECT_EQ(boost::json::serialize(r.at("suggestions")), R"(["site-2"])");
  shell.take();
  // A rejected tunnel has ended, so there is nothing to stop and no idle status follows.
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
  // From the first offline on, no retry may bring connecting back. The wait above guarantees that
  // an offline is found; without one, all_of over an empty range would pass.
  auto firstOffline = std::find(all.begin(), all.end(), "offline");
  EXPECT_TRUE(std::all_of(firstOffline, all.end(), [](const std::string& s) { return s == "offline"; }));
  auto off = parse(shell.statuses().back());
  EXPECT_EQ(off.at("url").as_string(), "");
  EXPECT_FALSE(off.contains("since"));
  EXPECT_TRUE(off.contains("code"));
  call(app->Stop());
  EXPECT_EQ(parse(shell.statuses().back()).at("state").as_string(), "idle");
  // The stored status, which State hands to a page that asks, must agree with the last one
  // emitted.
  EXPECT_EQ(app->storedStatus().State, "idle");
}

TEST_F(AppTest, EventConversions) {
  // onEvent is called from the test thread below, so the startup that makeApp posted is awaited
  // first.
  call([&]() -> asio::awaitable<void> { co_await app->started(); }());
  tunnel::Event off{.Kind = tunnel::EventOffline, .Err = Error::New("x"), .RetryIn = 1900ms};
  app->onEvent("n", 1, off);
  // Whole seconds, rounded down: 1900 ms gives 1. The 500 ms below come to 0, and then the field
  // is left out.
  EXPECT_EQ(parse(shell.statuses().back()).at("retryIn").as_int64(), 1);
  off.RetryIn = 500ms;
  app->onEvent("n", 1, off);
  EXPECT_FALSE(parse(shell.statuses().back()).contains("retryIn"));
  app->onEvent("n", 1, tunnel::Event{.Kind = tunnel::EventConnecting});
  EXPECT_EQ(parse(shell.statuses().back()).at("state").as_string(), "offline");  // unchanged, nothing sent

  shell.take();
  // The extra 999 us must be cut off: the event's time stays at ...123, where rounding would give
  // ...124. In the same way the duration of 1999 us is reported as 1 ms.
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123)) + 999us;
  app->onEvent("n", 1, tunnel::Event{.Kind = tunnel::EventRequest, .Time = t, .Method = "GET", .Path = "/a",
                                     .Status = "200 OK", .Duration = 1999us, .Id = 7});
  // Without a duration the event still carries "ms":0, whereas "replay" appears only when it is
  // true.
  app->onEvent("n", 1, tunnel::Event{.Kind = tunnel::EventRequest, .Time = t, .Method = "GET", .Path = "/a",
                                     .Status = "200 OK", .Id = 8, .Replay = true});
  auto ev = shell.take();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].name, "tunnel:request");
  EXPECT_EQ(ev[0].json,
            R"({"time":1700000000123,"method":"GET","path":"/a","status":"200 OK","failed":false,"ms":1,"id":7})");
  EXPECT_EQ(ev[1].json, R"({"time":1700000000123,"method":"GET","path":"/a","status":"200 OK","failed":false,"ms":0,)"
                        R"("id":8,"replay":true})");
}

TEST_F(AppTest, LogoutStopsTunnelAndSignsOutEvenWhenServerIsGone) {
  signIn();
  ASSERT_FALSE(call(app->Start(8080, "site")));
  ASSERT_TRUE(waitState("online"));
  auto debugLog = root + "/cache/pellowbank/debug.log";
  // Queued ahead of the logout, so the sign-out meets a server that is going away. Logout must
  // still succeed and remove the local identity; the failed request leaves only a line in the
  // debug log.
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
  // With the developer address in the environment, sign-in completes without opening any address.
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
  // Reset before makeApp, which would otherwise construct the new application while the old one
  // still exists.
  app.reset();
  makeApp("http://127.0.0.1:9");
  EXPECT_TRUE(call(app->State()).LoggedIn);  // loaded at start-up
  // The built-in default now points at a port where no development server listens, so success
  // shows that the sign-in went to the server kept with the identity.
  EXPECT_TRUE(call(app->Login()));
  // The override wins over both.
  setenv("PELLOWBANK_SERVER", "http://127.0.0.1:9", 1);
  app->shutdown();
  app.reset();
  makeApp();
  // The default and the identity's server both work here, so a network error can only come from
  // the override.
  EXPECT_EQ(call(app->Login()).error().text(), "network");
}

TEST_F(AppTest, UnusableSavedLoginStartsSignedOutWithOneLogLine) {
  signIn();
  app->shutdown();
  app.reset();
  // Only the key goes; the saved identity stays on disk but can no longer be used.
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
  // The shell's own error text passes through unchanged rather than becoming a code.
  EXPECT_EQ(call(app->CopyText("hello")).text(), "clipboard busy");
  EXPECT_EQ(shell.clipboard, "hello");
}

TEST_F(AppTest, CloseAsksOnlyWhileATunnelRuns) {
  call([&]() -> asio::awaitable<void> { co_await app->started(); }());
  // True means that the window stays open; with no tunnel running it may close without a question.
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
  // If the question cannot be shown, closing goes ahead, so a failing dialog cannot trap the user
  // in the program.
  EXPECT_FALSE(app->beforeClose());
}

TEST_F(AppTest, BridgeDecodesArgumentsAndNamesUnknownMethods) {
  // Numbers beyond every port, however they are written, are port_invalid.
  for (const char* args : {R"([0, "site"])", R"([1e300, "site"])", R"([-1e300, "site"])",
                           R"([9223372036854775808.0, "site"])", R"([18446744073709551615, "site"])",
                           R"([-9223372036854775808, "site"])"}) {
    // The JSON parser yields a signed, an unsigned or a floating number depending on how the text
    // is written, and each kind needs its own range check. 9223372036854775808.0 is 2^63, one more
    // than a signed 64-bit integer holds, and 18446744073709551615 fits only the unsigned kind.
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
  // A fraction such as 80.5 is a wrong argument, not a wrong port, although it lies within the
  // port range. Broken JSON and an object in place of the argument array get the same code.
  for (const auto& c : refusals) {
    auto r = call(callBridge(*app, c.method, c.args));
    EXPECT_FALSE(r.ok) << c.method << c.args;
    EXPECT_EQ(r.payload, c.code) << c.method << c.args;
  }
  auto reply = call(callBridge(*app, "State", "[]"));
  ASSERT_TRUE(reply.ok);
  // Compared as text, so the order of the keys and the capital letter in "Capture" are part of
  // what is checked.
  EXPECT_EQ(reply.payload,
            R"({"loggedIn":false,"email":"","version":"1.0.0-beta","tunnel":{"state":"idle","name":"","port":0,"url":""},)"
            R"("Capture":true})");
  reply = call(callBridge(*app, "Stop", "[]"));
  EXPECT_TRUE(reply.ok);
  // A method without a result still answers with valid JSON.
  EXPECT_EQ(reply.payload, "null");
}

// The page's tests draw the matrix kept in their fixture: it must be what
// the bridge gives for that address.
TEST_F(AppTest, QRCodeGivesThePagesMatrix) {
  std::ifstream in(std::string(PB_PAGE_FIXTURES) + "/qr-shop.json");
  std::string fixture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto reply = call(callBridge(*app, "QRCode", R"(["https://shop.tun.example"])"));
  ASSERT_TRUE(reply.ok) << reply.payload;
  // Compared as parsed values, so the fixture's spacing does not matter.
  EXPECT_EQ(boost::json::parse(reply.payload), boost::json::parse(fixture));
  // Lower-case letters need a QR code's byte mode, which holds at most 2953 bytes; 3000 cannot
  // fit.
  reply = call(callBridge(*app, "QRCode", "[\"" + std::string(3000, 'a') + "\"]"));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.payload, "unknown");  // its text goes to the standard log
}

// The inspector's refusals are codes; capture is on at start and follows
// SetCapture in State.
TEST_F(AppTest, InspectorMethodsRefuseWithCodesAndCaptureFollowsSetCapture) {
  struct Case {
    const char* method;
    const char* args;
    const char* code;
  } refusals[] = {
      {"Exchange", R"(["7"])", "bad_arguments"},
      {"Exchange", "[]", "bad_arguments"},
      {"Exchange", "[0]", "no_such_exchange"},
      {"Exchange", "[424242]", "no_such_exchange"},
      {"Replay", "[1, null]", "not_running"},
      {"Replay", "[1]", "bad_arguments"},
      {"Replay", R"([1, {"method": "GET"}])", "bad_arguments"},
      {"Replay", R"([1, {"method": "GET", "target": "/", "headers": [["a"]], "body": ""}])", "bad_arguments"},
      {"Replay", R"([1, {"method": "GET", "target": "/", "headers": {}, "body": ""}])", "bad_arguments"},
      {"SetCapture", R"(["yes"])", "bad_arguments"},
  };
  // No tunnel runs here, yet a malformed edit gives bad_arguments and only a well-formed call
  // gives not_running: arguments are decoded first. The second argument of Replay must be present,
  // and null stands for no edit.
  for (const auto& c : refusals) {
    auto r = call(callBridge(*app, c.method, c.args));
    EXPECT_FALSE(r.ok) << c.method << c.args;
    EXPECT_EQ(r.payload, c.code) << c.method << c.args;
  }
  auto capture = [&] { return parse(call(callBridge(*app, "State", "[]")).payload).at("Capture").as_bool(); };
  EXPECT_TRUE(capture());
  auto off = call(callBridge(*app, "SetCapture", "[false]"));
  EXPECT_TRUE(off.ok);
  EXPECT_EQ(off.payload, "null");
  EXPECT_FALSE(capture());
  EXPECT_TRUE(call(callBridge(*app, "SetCapture", "[true]")).ok);
  EXPECT_TRUE(capture());
}

// A visitor's request through the running tunnel: its detail, a replay as
// it was and one edited, each reaching the local site and reported; a stop
// clears what was kept.
TEST_F(AppTest, InspectorKeepsAndReplaysRequestsOfTheRunningTunnel) {
  using tcp = asio::ip::tcp;
  // Guards got: the site's handler fills it on the network thread and the test thread reads it.
  std::mutex mu;
  std::vector<std::string> got;  // mu
  testing::TestSite site(io, [&](tcp::socket s) -> testing::Task<void> {
    std::string request = co_await testing::readRequest(s);
    {
      std::lock_guard lk(mu);
      // Recorded before the answer goes out, so once a replay has returned its answer, the request
      // is already in the list and the checks below need no wait.
      got.push_back(std::move(request));
    }
    co_await testing::send(s, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
                              "Connection: close\r\n\r\n{\"ok\":true}");
    s.close();
  });
  auto received = [&] {
    std::lock_guard lk(mu);
    return got;
  };
  const std::uint16_t port = site.addr().port;
  signIn();
  ASSERT_FALSE(call(app->Start(port, "site")));
  ASSERT_TRUE(waitState("online"));
  shell.take();

  // A blocking stream is fine here, because the loop that serves it runs on the other thread. The
  // expiry keeps a lost answer from hanging the test.
  tcp::iostream visitor;
  visitor.expires_after(10s);
  visitor.connect("127.0.0.1", std::to_string(server->publicPort()));
  visitor << "POST /hook?a=1 HTTP/1.1\r\nHost: site.localhost\r\nContent-Type: application/json\r\n"
             "Content-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}"
          << std::flush;
  std::string answer((std::istreambuf_iterator<char>(visitor)), std::istreambuf_iterator<char>());
  EXPECT_NE(answer.find("{\"ok\":true}"), std::string::npos) << answer;

  // The request events so far, waiting a little for `count` of them.
  std::vector<boost::json::object> requests;
  // take() empties the shell, so the events are gathered in requests across calls and count is a
  // total. The wait is 400 rounds of 5 ms, about 2 seconds.
  auto waitRequests = [&](std::size_t count) {
    for (int i = 0; i < 400 && requests.size() < count; ++i) {
      for (const auto& e : shell.take())
        if (e.name == "tunnel:request") requests.push_back(parse(e.json));
      std::this_thread::sleep_for(5ms);
    }
    return requests.size() >= count;
  };
  ASSERT_TRUE(waitRequests(1));
  const std::int64_t id = requests[0].at("id").as_int64();
  EXPECT_GT(id, 0);
  EXPECT_FALSE(requests[0].contains("replay"));

  auto detail = call(callBridge(*app, "Exchange", "[" + std::to_string(id) + "]"));
  ASSERT_TRUE(detail.ok) << detail.payload;
  auto d = parse(detail.payload);
  EXPECT_EQ(d.at("request").at("method").as_string(), "POST");
  EXPECT_EQ(d.at("request").at("body").at("kind").as_string(), "json");
  EXPECT_EQ(d.at("answer").at("status").as_int64(), 200);
  // Zero marks a visitor's own request; a replay carries the id of the request it repeats.
  EXPECT_EQ(d.at("replayOf").as_int64(), 0);
  EXPECT_TRUE(d.at("replayable").as_bool());
  // The command addresses the local site's port, not the public address that the visitor used.
  EXPECT_NE(std::string(d.at("curl").as_string()).find("http://localhost:" + std::to_string(port) + "/hook?a=1"),
            std::string::npos);

  auto again = call(callBridge(*app, "Replay", "[" + std::to_string(id) + ", null]"));
  ASSERT_TRUE(again.ok) << again.payload;
  auto r = parse(again.payload);
  EXPECT_EQ(r.at("replayOf").as_int64(), id);
  EXPECT_GT(r.at("id").as_int64(), id);
  // The site sent {"ok":true} on one line; the detail shows JSON bodies indented.
  EXPECT_EQ(r.at("answer").at("body").at("text").as_string(), "{\n  \"ok\": true\n}");
  ASSERT_EQ(received().size(), 2u);
  // An unedited replay reaches the site byte for byte as the visitor's request did.
  EXPECT_EQ(received()[1], received()[0]);
  ASSERT_TRUE(waitRequests(2));
  EXPECT_EQ(requests[1].at("id").as_int64(), r.at("id").as_int64());
  EXPECT_TRUE(requests[1].at("replay").as_bool());

  auto edited = call(callBridge(
      *app, "Replay",
      "[" + std::to_string(id) + R"(, {"method": "PUT", "target": "/e", "headers": [["Host", "site.localhost"]], "body": "x"}])"));
  ASSERT_TRUE(edited.ok) << edited.payload;
  ASSERT_EQ(received().size(), 3u);
  // An edit replaces the whole request: none of the original's other headers remain, and
  // Content-Length is worked out from the new one-byte body.
  EXPECT_EQ(received()[2], "PUT /e HTTP/1.1\r\nHost: site.localhost\r\nContent-Length: 1\r\n\r\nx");

  call(app->Stop());
  EXPECT_EQ(call(callBridge(*app, "Exchange", "[" + std::to_string(id) + "]")).payload, "no_such_exchange");
  // The id is unknown by now too, but the missing tunnel is reported first.
  EXPECT_EQ(call(callBridge(*app, "Replay", "[" + std::to_string(id) + ", null]")).payload, "not_running");

  // A tunnel that ends by itself forgets what it kept as a stopped one does.
  ASSERT_FALSE(call(app->Start(port, "site")));
  ASSERT_TRUE(waitState("online"));
  // Both the gathered events and the shell are emptied, so the next wait counts only this tunnel's
  // request and a later state cannot be mistaken for an old one.
  requests.clear();
  shell.take();
  {
    tcp::iostream second;
    second.expires_after(10s);
    second.connect("127.0.0.1", std::to_string(server->publicPort()));
    second << "GET /again HTTP/1.1\r\nHost: site.localhost\r\nConnection: close\r\n\r\n" << std::flush;
    std::string rest((std::istreambuf_iterator<char>(second)), std::istreambuf_iterator<char>());
  }
  ASSERT_TRUE(waitRequests(1));
  const std::string lastId = "[" + std::to_string(requests[0].at("id").as_int64()) + "]";
  ASSERT_TRUE(call(callBridge(*app, "Exchange", lastId)).ok);
  server->closeTunnel("site", 4001);  // opened again elsewhere: the tunnel ends for good
  ASSERT_TRUE(waitState("rejected"));
  EXPECT_EQ(call(callBridge(*app, "Exchange", lastId)).payload, "no_such_exchange");
  // Stopped on the network thread, where the site runs. The site's handler refers to this test's
  // locals, so its coroutines have to end before the test returns; the empty call below gives the
  // loop another turn for that.
  call([&]() -> asio::awaitable<void> {
    site.stop();
    co_return;
  }());
  call([]() -> asio::awaitable<void> { co_return; }());  // the accept loop has seen its end
}

}  // namespace
}  // namespace pellowbank::app
