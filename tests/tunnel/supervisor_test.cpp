/*
 * Runs the tunnel's reconnect loop against a development server in the same process and checks
 * which events it reports, in what order and with what waits. The fixture logs in first, then
 * runTunnel starts a script beside Run on one event loop. The script watches the recorded events
 * and acts when a state is reached: it closes the tunnel, moves a fake clock or cancels the
 * context. Run's result has two layers: an empty optional means the time limit passed, and an
 * empty Error inside it means a quiet end after a cancel. A refusal comes back as a RejectedError.
 */
#include "tunnel/supervisor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/account.hpp"
#include "client/tunnel_errors.hpp"
#include "support/quiet_devserver.hpp"
#include "support/temp_home.hpp"

namespace pellowbank::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using client::Identity;
using client::IdentityPtr;
using client::Login;
using client::RejectedError;
using pellowbank::testing::Discard;

// Short waits that keep the shape of the real ones: 1 s becomes 20 ms. The
// clocks are the system's; the machine's network changes count for nothing.
RunTiming quick() {
  // With these values the waits double from 20 ms up to 600 ms, and an attempt that is not online
  // within 1 s is given up.
  return RunTiming{.firstDelay = 20ms, .maxDelay = 600ms, .attemptDeadline = 1s, .wake = {.watchNetwork = false}};
}

// The parts of an event that the tests compare. retryIn and err are read from offline events, url
// from online ones.
struct Seen {
  EventKind kind;
  std::chrono::nanoseconds retryIn;
  std::string url;
  Error err;
};

// Holds the loop, a running server and a logged-in identity for each test. A test may replace id
// before runTunnel, which passes on whatever id holds at that time.
class Supervisor : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    server = std::make_unique<devserver::DevServer>(io, pellowbank::testing::quietDevServer());
    ASSERT_FALSE(server->start());
    // run gives an optional around Login's own result, so both layers are checked here and both
    // are unwrapped below: the outer is empty on a timeout, the inner holds Login's error.
    auto r = run(Login(Context::Background(), server->apiURL(), "dev:sup@example.test"), 10s);
    ASSERT_TRUE(r && *r) << (r ? r->error().text() : "timed out");
    id = **r;
  }
  void TearDown() override {
    server->stop();
    // Lets handlers still pending after the stop run before the loop and the server are destroyed.
    io.run_for(1s);
    TempHome::TearDown();
  }

  // Runs a task on the loop for at most `limit`.
  template <class T>
  std::optional<T> run(asio::awaitable<T> task, std::chrono::milliseconds limit) {
    std::optional<T> out;
    // A loop that has run out of work stays stopped, and run_for would return at once without
    // this.
    io.restart();
    asio::co_spawn(
        io,
        [&out, t = std::move(task)]() mutable -> asio::awaitable<void> {
          T v = co_await std::move(t);
          out.emplace(std::move(v));
        },
        asio::detached);
    auto until = std::chrono::steady_clock::now() + limit;
    while (!out && std::chrono::steady_clock::now() < until) io.run_for(10ms);
    return out;
  }

  EventCallback recorder() {
    return [this](Event e) {
      // Visitor requests are left out, so seen holds only the changes of the connection and can be
      // compared as an exact sequence.
      if (e.Kind != EventRequest) seen.push_back(Seen{e.Kind, e.RetryIn, e.URL, e.Err});
    };
  }

  // Starts Run; `script` acts on the world while it runs; gives Run's result.
  std::optional<Error> runTunnel(Context ctx, std::function<asio::awaitable<void>()> script,
                                 std::chrono::milliseconds limit = 10s, RunTiming timing = quick()) {
    // The captures of a coroutine lambda live in the lambda object, not in the coroutine. As a
    // parameter, script keeps them until runTunnel returns.
    asio::co_spawn(io, script(), asio::detached);
    RunHooks hooks{.callback = recorder(), .debug = std::make_shared<Discard>()};
    // Nothing has to listen on port 9, as no test here sends a request through the tunnel.
    return run(tunnel::Run(ctx, id, {.name = "site", .site = {.port = 9}}, hooks, timing), limit);
  }

  // Looks at the condition every 5 ms, on the same loop that Run needs to make progress. At the
  // limit it returns without an error and the script goes on, so the test's later checks have to
  // catch a state that never came.
  asio::awaitable<void> waitFor(std::function<bool()> cond, std::chrono::milliseconds limit = 5s) {
    asio::steady_timer t(io);
    auto until = std::chrono::steady_clock::now() + limit;
    while (!cond() && std::chrono::steady_clock::now() < until) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }

  std::vector<EventKind> kinds() const {
    std::vector<EventKind> out;
    for (const auto& s : seen) out.push_back(s.kind);
    return out;
  }

  // quick(), with the wall clock's lead over the awake clock in the test's
  // hands, compared every 20 ms; a session's ping gets 200 ms.
  RunTiming withSleepClock(std::shared_ptr<std::chrono::nanoseconds> lead) {
    RunTiming timing = quick();
    // The lambda shares lead with the test, so a change made by the script is seen at the next 20
    // ms check. A jump of 5 s or more between checks is meant to count as a sleep; steps of 1 s do
    // not.
    timing.wake = {
        .check = 20ms, .jump = 5s, .clockLead = [lead] { return *lead; }, .watchNetwork = false, .probe = 200ms};
    return timing;
  }

  int count(EventKind k) const {
    return static_cast<int>(std::count_if(seen.begin(), seen.end(), [k](const Seen& s) { return s.kind == k; }));
  }

  // Declared before the server, so it is destroyed after it: the server is built on this loop.
  asio::io_context io;
  std::unique_ptr<devserver::DevServer> server;
  IdentityPtr id;
  std::vector<Seen> seen;
};

TEST_F(Supervisor, UnreachableServerBacksOffAndCancelDuringWaitEndsQuietly) {
  // A copy with another address; the identity from the login stays as it was.
  auto dead = std::make_shared<Identity>(*id);
  dead->Server = "http://127.0.0.1:9";  // nothing listens on the discard port
  id = dead;
  Context ctx = Context::Background().child();
  auto result = runTunnel(ctx, [&]() -> asio::awaitable<void> {
    // The eighth offline event announces a wait of 600 ms and this poll runs every 5 ms, so the
    // cancel falls inside that wait.
    co_await waitFor([&] { return count(EventOffline) >= 8; });
    ctx.cancel();
  });
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  std::vector<std::chrono::nanoseconds> waits;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].kind, i % 2 == 0 ? EventConnecting : EventOffline) << i;
    if (seen[i].kind == EventOffline) waits.push_back(seen[i].retryIn);
  }
  // Each wait is twice the one before: 20 * 2^4 = 320 ms, and the next would be 640 ms, so the 600
  // ms limit holds from the sixth on.
  std::vector<std::chrono::nanoseconds> want = {20ms, 40ms, 80ms, 160ms, 320ms, 600ms, 600ms, 600ms};
  waits.resize(std::min(waits.size(), want.size()));
  EXPECT_EQ(waits, want);
  EXPECT_EQ(seen.back().kind, EventOffline);  // cancelled in a wait: nothing after it
  EXPECT_NE(seen[1].err.text().find("dial"), std::string::npos) << seen[1].err.text();
}

TEST_F(Supervisor, RefusalEndsRunAfterOneEvent) {
  // The server turns the attempt down with a code. Unlike a failed dial this is final: Run returns
  // the error itself and sends no offline event, so connecting is the only one.
  ASSERT_FALSE(server->addConnectFault(devserver::ConnectFault{
      .Kind = "refuse", .Code = "name_taken", .Error = "taken", .Suggestions = std::vector<std::string>{"site-1", "site-2"}}));
  auto result = runTunnel(Context::Background(), []() -> asio::awaitable<void> { co_return; });
  ASSERT_TRUE(result);
  const auto* rej = result->find<RejectedError>();
  ASSERT_NE(rej, nullptr) << result->text();
  EXPECT_EQ(rej->Code, "name_taken");
  EXPECT_EQ(result->text(), "taken");
  EXPECT_EQ(rej->Suggestions, (std::vector<std::string>{"site-1", "site-2"}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, EventConnecting);
}

TEST_F(Supervisor, ReplacedWhileOnlineEndsWithoutOffline) {
  auto result = runTunnel(Context::Background(), [&]() -> asio::awaitable<void> {
    co_await waitFor([&] { return count(EventOnline) == 1; });
    // Close code 4001 ends Run with "replaced" instead of a retry. Trying again would take the
    // name back from the window that now holds it.
    server->closeTunnel("site", 4001);
  });
  ASSERT_TRUE(result);
  const auto* rej = result->find<RejectedError>();
  ASSERT_NE(rej, nullptr) << result->text();
  EXPECT_EQ(rej->Code, "replaced");
  EXPECT_EQ(result->text(), "this name was opened again from another window or computer");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].kind, EventOnline);
  EXPECT_NE(seen[1].url.find("site."), std::string::npos) << seen[1].url;
}

TEST_F(Supervisor, RevokedWhileOnline) {
  auto result = runTunnel(Context::Background(), [&]() -> asio::awaitable<void> {
    co_await waitFor([&] { return count(EventOnline) == 1; });
    // Code 4002 is final too, but comes back as "revoked" with a text of its own.
    server->closeTunnel("site", 4002);
  });
  ASSERT_TRUE(result);
  ASSERT_NE(result->find<RejectedError>(), nullptr) << result->text();
  EXPECT_EQ(result->find<RejectedError>()->Code, "revoked");
  EXPECT_EQ(result->text(), "the tunnel was closed: device logged out or name released");
}

TEST_F(Supervisor, NormalCloseRetriesAfterFirstDelayThenBacksOff) {
  Context ctx = Context::Background().child();
  auto result = runTunnel(ctx, [&]() -> asio::awaitable<void> {
    co_await waitFor([&] { return count(EventOnline) == 1; });
    // The session ends normally; the next attempt fails at the upgrade.
    EXPECT_FALSE(server->addConnectFault(devserver::ConnectFault{.Kind = "fail_upgrade", .Times = 1}));
    // The fault is set before the close so that it meets the very next attempt, which may start
    // only 20 ms later.
    server->closeTunnel("site", 1000);
    co_await waitFor([&] { return count(EventOnline) == 2; });
    ctx.cancel();
  });
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  // Online, closed, a 20 ms wait, a failed upgrade, a 40 ms wait, online again. Having been
  // online, the first loss starts at firstDelay; the failure after it doubles the wait.
  std::vector<EventKind> want = {EventConnecting, EventOnline, EventOffline, EventConnecting,
                                 EventOffline,    EventConnecting, EventOnline};
  EXPECT_EQ(kinds(), want);
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen[2].retryIn, 20ms);
  EXPECT_EQ(seen[4].retryIn, 40ms);
}

TEST_F(Supervisor, SlowChallengePastDeadlineIsRetried) {
  Context ctx = Context::Background().child();
  // The challenge comes after 1500 ms but an attempt has only 1 s, so the deadline cuts the first
  // attempt off during the handshake.
  ASSERT_FALSE(server->addConnectFault(devserver::ConnectFault{.Kind = "delay_challenge", .DelayMs = 1500}));
  auto result = runTunnel(ctx, [&]() -> asio::awaitable<void> {
    co_await waitFor([&] { return count(EventOnline) == 1; });
    ctx.cancel();
  });
  ASSERT_TRUE(result);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[1].kind, EventOffline);
  // The deadline may show as itself or as a network error from the cut connection; both are
  // accepted, as long as the text starts with the handshake step.
  EXPECT_TRUE(seen[1].err.is(ErrDeadlineExceeded) || seen[1].err.find<NetError>()) << seen[1].err.text();
  EXPECT_EQ(seen[1].err.text().rfind("handshake: ", 0), 0u) << seen[1].err.text();
  EXPECT_EQ(seen[3].kind, EventOnline);
}

TEST_F(Supervisor, CancelDuringAttemptOrSessionSendsNoOffline) {
  for (bool duringSession : {false, true}) {
    SCOPED_TRACE(duringSession);
    seen.clear();
    // Removes the delay set in the first pass, which could otherwise slow the second pass's
    // attempt.
    server->clearFaults();
    if (!duringSession) {
      // 800 ms is below the 1 s deadline, so the attempt is still waiting for the challenge when
      // the cancel arrives, and has not failed by itself.
      ASSERT_FALSE(server->addConnectFault(devserver::ConnectFault{.Kind = "delay_challenge", .DelayMs = 800}));
    }
    Context ctx = Context::Background().child();
    auto started = std::chrono::steady_clock::now();
    auto result = runTunnel(ctx, [&]() -> asio::awaitable<void> {
      if (duringSession) co_await waitFor([&] { return count(EventOnline) == 1; });
      else co_await waitFor([&] { return !seen.empty(); });
      ctx.cancel();
    });
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_EQ(count(EventOffline), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
}

// A computer that slept: its connection still looks open but nothing passes
// (the server's fault "go_silent"). The wall clock's jump ahead of the awake
// clock ends the session at once, long before the keep-alive would (30 s),
// and the next attempt goes out without a wait.
TEST_F(Supervisor, WakingFromSleepReconnectsAtOnce) {
  auto lead = std::make_shared<std::chrono::nanoseconds>(0);
  RunTiming timing = withSleepClock(lead);
  // Only the first session goes silent; the one after the wake-up works, so the test can come
  // online again.
  ASSERT_FALSE(server->addConnectFault(devserver::ConnectFault{.Kind = "go_silent", .Times = 1}));
  Context ctx = Context::Background().child();
  std::chrono::steady_clock::duration back{};
  auto result = runTunnel(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await waitFor([&] { return count(EventOnline) == 1; });
        *lead += std::chrono::minutes(40);  // the lid was closed for 40 minutes
        auto woke = std::chrono::steady_clock::now();
        co_await waitFor([&] { return count(EventOnline) == 2; });
        back = std::chrono::steady_clock::now() - woke;
        ctx.cancel();
      },
      10s, timing);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(kinds(), (std::vector<EventKind>{EventConnecting, EventOnline, EventOffline, EventConnecting, EventOnline}));
  ASSERT_GE(seen.size(), 3u);
  EXPECT_TRUE(seen[2].err.is(ErrWokeFromSleep)) << seen[2].err.text();
  // Zero means the next attempt starts without a wait, where a plain loss would announce 20 ms.
  EXPECT_EQ(seen[2].retryIn, 0ns);
  EXPECT_LT(back, 3s);
}

// A wake-up that finds the session answering its ping keeps it: a network
// that flaps (or a short sleep) does not drop a working tunnel.
TEST_F(Supervisor, AWakeUpKeepsASessionThatAnswers) {
  auto lead = std::make_shared<std::chrono::nanoseconds>(0);
  RunTiming timing = withSleepClock(lead);
  Context ctx = Context::Background().child();
  auto result = runTunnel(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await waitFor([&] { return count(EventOnline) == 1; });
        // Three jumps of 10 minutes, each far over the 5 s threshold. The 400 ms pause outlasts
        // the 200 ms ping, so a session that failed its ping would already show as offline before
        // the next jump.
        for (int i = 0; i < 3; ++i) {
          *lead += std::chrono::minutes(10);
          asio::steady_timer t(io, 400ms);  // longer than the ping may take
          co_await t.async_wait(asio::use_awaitable);
        }
        ctx.cancel();
      },
      10s, timing);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(kinds(), (std::vector<EventKind>{EventConnecting, EventOnline}));
}

// Wake-ups that find the session dead reconnect at once only once a minute:
// the second within the minute waits like any lost session.
TEST_F(Supervisor, OnlyOneImmediateReconnectAMinute) {
  auto lead = std::make_shared<std::chrono::nanoseconds>(0);
  RunTiming timing = withSleepClock(lead);
  // The first two sessions go silent and the third answers, which gives exactly two losses to
  // compare.
  ASSERT_FALSE(server->addConnectFault(devserver::ConnectFault{.Kind = "go_silent", .Times = 2}));
  Context ctx = Context::Background().child();
  auto result = runTunnel(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (int online = 1; online <= 2; ++online) {
          // The 40 minutes exist only in lead. Little real time passes between the two wake-ups,
          // so the second still falls within the minute.
          co_await waitFor([&] { return count(EventOnline) == online; });
          *lead += std::chrono::minutes(40);
        }
        co_await waitFor([&] { return count(EventOnline) == 3; });
        ctx.cancel();
      },
      10s, timing);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  std::vector<std::chrono::nanoseconds> waits;
  for (const auto& s : seen) {
    if (s.kind != EventOffline) continue;
    waits.push_back(s.retryIn);
    EXPECT_TRUE(s.err.is(ErrWokeFromSleep)) << s.err.text();
  }
  // The first loss reconnects at once; the second gets firstDelay, 20 ms.
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{0ns, 20ms}));
}

// A wake-up during a back-off's wait cuts it short and starts the back-off
// again; small steps of the clocks (a slewed wall clock) wake nothing.
TEST_F(Supervisor, WakingDuringABackOffRetriesAtOnce) {
  auto lead = std::make_shared<std::chrono::nanoseconds>(0);
  RunTiming timing = withSleepClock(lead);
  // Longer than the 10 s given to the whole run, so coming online at all proves that the wait was
  // cut short.
  timing.firstDelay = 20s;  // far longer than the test
  ASSERT_FALSE(server->addConnectFault(devserver::ConnectFault{.Kind = "fail_upgrade", .Times = 1}));
  Context ctx = Context::Background().child();
  auto result = runTunnel(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await waitFor([&] { return count(EventOffline) == 1; });
        // The steps add up to 5 s, the size of the jump, but each check must see only what was
        // added since the last one. The 30 ms pause is longer than the 20 ms between checks, which
        // keeps the steps apart.
        for (int i = 0; i < 5; ++i) {
          *lead += 1s;  // under the jump each time
          asio::steady_timer t(io, 30ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        // Still the first attempt: the small steps have not ended the wait.
        EXPECT_EQ(count(EventConnecting), 1);
        *lead += std::chrono::hours(8);
        co_await waitFor([&] { return count(EventOnline) == 1; });
        ctx.cancel();
      },
      10s, timing);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(kinds(), (std::vector<EventKind>{EventConnecting, EventOffline, EventConnecting, EventOnline}));
  ASSERT_GE(seen.size(), 2u);
  // The event tells the wait as planned when the attempt failed, not the shorter one that the
  // wake-up made of it.
  EXPECT_EQ(seen[1].retryIn, 20s);
}

}  // namespace
}  // namespace pellowbank::tunnel
