#include "tunnel/supervisor.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/await.hpp"
#include "base/context_asio.hpp"
#include "client/handshake.hpp"
#include "client/tunnel_errors.hpp"
#include "platform/platform.hpp"
#include "transport/session.hpp"
#include "transport/websocket.hpp"
#include "tunnel/forward.hpp"

namespace pellowbank::tunnel {

namespace asio = boost::asio;

namespace {

using client::RejectedError;

Error refusal(std::string code, std::string message) {
  return client::rejected(RejectedError{std::move(code), std::move(message), {}});
}

// A close status that ends a tunnel for good becomes its refusal.
Error sessionEnd(const Error& acceptErr) {
  if (const auto* cs = acceptErr.find<transport::CloseStatus>()) {
    if (cs->code == protocol::kCloseReplaced) return refusal("replaced", "this name was opened again from another window or computer");
    if (cs->code == protocol::kCloseRevoked) return refusal("revoked", "the tunnel was closed: device logged out or name released");
  }
  return acceptErr;
}

// Whether a session answers a ping within `limit`.
asio::awaitable<bool> answers(std::shared_ptr<yamux::Session> session, std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (session->ping() || timer.async_wait(kTuple));
  co_return first.index() == 0 && std::get<0>(first).ok();
}

// One attempt and the session that follows it: whether the session came
// online, and the error that ended it (always set). Wake-ups cancel the
// attempt at once, the session only when it no longer answers a ping.
asio::awaitable<std::pair<bool, Error>> runOnce(Context ctx, client::IdentityPtr id, const Publication& what,
                                                const RunHooks& hooks, const RunTiming& timing, WakeWatch& wake) {
  auto ex = co_await asio::this_coro::executor;
  wake.bind(ctx);
  Context attempt = ctx.withTimeout(std::chrono::duration_cast<Context::Clock::duration>(timing.attemptDeadline));

  std::string url = client::controlURL(id->Server);  // named (g++ 12, base/await.hpp)
  auto ws = co_await transport::Dial(attempt, url);
  if (!ws) co_return std::pair{false, ws.error()};

  auto reply = co_await client::handshake(attempt, **ws, *id, what.name);
  if (!reply) {
    (*ws)->drop();
    co_return std::pair{false, reply.error()};
  }
  if (!reply->OK) {
    (*ws)->drop();
    co_return std::pair{false, client::rejected(RejectedError{reply->Code, reply->Error, reply->Suggestions})};
  }

  // The session does not end with ctx by dropping its connection: a stop
  // closes it in good order (a go away, then the WebSocket's close 1000,
  // which waits a few seconds at most for the server's answer).
  auto session = transport::ClientSession(Context::Background().child(), *ws, hooks.debug);
  if (!session) {
    (*ws)->drop();
    co_return std::pair{false, session.error()};
  }
  OnCancel stop(ctx, ex, [s = *session] { s->close(); });
  wake.bind(ctx, [s = *session, limit = timing.wake.probe] { return answers(s, limit); });
  hooks.callback(Event{.Kind = EventOnline, .Time = std::chrono::system_clock::now(), .URL = reply->URL});

  // The cap comes from the descriptor limit, raised first: every request
  // holds one, and the programs want all that the system allows.
  std::size_t cap = timing.maxForwarding ? timing.maxForwarding : forwardingCap(platform::raiseDescriptorLimit());
  auto slots = std::make_shared<ForwardingSlots>(cap);
  auto dialer = std::make_shared<LocalDialer>(what.site);
  Error ended;
  for (;;) {
    auto stream = co_await (*session)->accept();
    if (!stream) {
      ended = stream.error();
      break;
    }
    asio::co_spawn(ex, forwardWithin(slots, std::move(*stream), dialer, hooks.callback, hooks.capture),
                   asio::detached);
  }
  (*session)->close();
  co_return std::pair{true, sessionEnd(ended)};
}

}  // namespace

asio::awaitable<Error> Run(Context ctx, client::IdentityPtr id, Publication what, RunHooks hooks, RunTiming timing) {
  if (!hooks.callback) hooks.callback = logEvent;
  const EventCallback& callback = hooks.callback;
  auto ex = co_await asio::this_coro::executor;
  WakeWatch wake(ex, timing.wake);
  auto backoff = timing.firstDelay;
  for (;;) {
    callback(Event{.Kind = EventConnecting, .Time = std::chrono::system_clock::now()});
    Context round = ctx.child();
    const auto wakeups = wake.count();
    auto [online, err] = co_await runOnce(round, id, what, hooks, timing, wake);
    if (ctx.done()) co_return Error();
    const bool woke = wake.count() != wakeups;
    if (!woke && err.find<RejectedError>()) co_return err;
    auto delay = online ? timing.firstDelay : backoff;
    if (woke) {
      err = wake.last();
      // A burst of wake-ups (a network that comes and goes) reconnects at
      // once only the first time; the rest wait like any other loss.
      if (wake.takeImmediate()) {
        delay = std::chrono::nanoseconds::zero();
        backoff = timing.firstDelay;
      }
    }
    callback(Event{.Kind = EventOffline, .Time = std::chrono::system_clock::now(), .Err = err, .RetryIn = delay});
    if (delay == std::chrono::nanoseconds::zero()) continue;
    Context waiting = ctx.child();
    wake.bindWait(waiting);
    const auto beforeWait = wake.count();
    (void)co_await sleepFor(waiting, std::chrono::duration_cast<Context::Clock::duration>(delay));
    if (ctx.done()) co_return Error();
    backoff = wake.count() != beforeWait ? timing.firstDelay : std::min(delay * 2, timing.maxDelay);
  }
}

}  // namespace pellowbank::tunnel
