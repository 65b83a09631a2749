// What a visitor feels over a real-looking link: the first byte of a small
// answer, a page with its assets, and one long transfer each way; every one
// bounded in time.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "tunnel/load.hpp"

namespace pellowbank::bench::net {

using tunnel::Target;

// Milliseconds from opening a new connection to the first byte of the
// answer to GET /small; negative when it failed.
asio::awaitable<double> firstByte(Target t);

// A page (GET /bytes/N for its document, then each asset) as a browser
// loads it: the document first, then the assets over `parallel` keep-alive
// connections opened for them; seconds to the last byte, negative when a
// request failed.
asio::awaitable<double> pageLoad(Target t, std::size_t document, const std::vector<std::size_t>& assets,
                                 int parallel);

// One download (GET /bytes/N) or upload (POST /upload of N bytes) cut at
// `limit`. A download cut short gives the rate of what arrived; an upload
// cut short has no rate (the visitor cannot see what the site got).
struct Rate {
  double mbPerSec = 0;
  bool cut = false, failed = false;
};
asio::awaitable<Rate> transfer(Target t, std::size_t bytes, bool upload, std::chrono::seconds limit);

}  // namespace pellowbank::bench::net
