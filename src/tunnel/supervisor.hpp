// Keeping one tunnel up: attempts, the session, one forwarding task per
// public request, and waits with back-off between losses.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/writer.hpp"
#include "client/identity.hpp"
#include "tunnel/capture.hpp"
#include "tunnel/events.hpp"
#include "tunnel/forward.hpp"
#include "tunnel/wake_watch.hpp"

namespace pellowbank::tunnel {

// The waits of the supervisor. Tests shorten them; the program never does.
struct RunTiming {
  std::chrono::nanoseconds firstDelay = std::chrono::seconds(1);
  std::chrono::nanoseconds maxDelay = std::chrono::seconds(30);
  std::chrono::nanoseconds attemptDeadline = std::chrono::seconds(10);
  // Requests forwarded at once; 0: from the descriptor limit (forwardingCap).
  std::size_t maxForwarding = 0;
  // What ends a session or a wait at once for a new attempt: a wake from
  // sleep, a change of network.
  WakeSettings wake;
};

// What a tunnel publishes: the public name and the local site behind it.
struct Publication {
  std::string name;
  LocalSite site;
};

// What a running tunnel tells: its events (null: logEvent), the
// multiplexer's debug lines (null: none), and where forwarding keeps each
// exchange for the inspector (null: nowhere).
struct RunHooks {
  EventCallback callback;
  std::shared_ptr<Writer> debug;
  std::shared_ptr<CaptureStore> capture;
};

// Runs on the network executor until ctx is cancelled (no error) or the
// server refuses the tunnel (an error holding a client::RejectedError).
// Every other failure is an EventOffline and another attempt. A wake from
// sleep or a network change ends an attempt, a wait, or a session that no
// longer answers a ping (an EventOffline with ErrWokeFromSleep or
// ErrNetworkChanged); the next attempt goes out at once, at most once per
// WakeSettings::immediateEvery, and starts the back-off again.
boost::asio::awaitable<Error> Run(Context ctx, client::IdentityPtr id, Publication what, RunHooks hooks = {},
                                  RunTiming timing = {});

}  // namespace pellowbank::tunnel
