// Sending a kept request again, straight to the local site (never through
// the tunnel): as it went, or rebuilt from an edit. A replay is captured as
// an exchange of its own (replayOf) and reported as a request event with
// Replay set.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "tunnel/capture.hpp"
#include "tunnel/events.hpp"
#include "tunnel/local_dialer.hpp"

namespace pellowbank::tunnel {

struct ReplayEdit {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
};

// The bytes to send: the request as kept ("body_incomplete" when its head or
// body was kept only in part), or rebuilt from `edit` with the original
// version and a Content-Length for the body ("bad_arguments" when a part
// cannot go into a request).
Result<std::string> replayRequest(const ExchangeSnapshot& original, const std::optional<ReplayEdit>& edit);

// Sends `request` and reads the answer until its framing ends, the site
// closes or `limit` passes; gives the new exchange's id, or
// "local_unreachable". Runs on the network executor.
boost::asio::awaitable<Result<std::uint64_t>> replay(LocalDialer& dialer, CaptureStore& store,
                                                     const EventCallback& callback, std::string request,
                                                     std::uint64_t replayOf,
                                                     std::chrono::nanoseconds limit = std::chrono::seconds(30));

}  // namespace pellowbank::tunnel
