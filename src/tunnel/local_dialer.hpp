// Connections to the local site, one per public request. The site's
// addresses are kept for a second: looking them up costs a hand-off to the
// resolver's thread and a read of the hosts file, more than the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/context.hpp"
#include "base/result.hpp"

namespace pellowbank::tunnel {

// The local site every public request goes to.
struct LocalSite {
  std::string host = "localhost";
  std::uint16_t port = 0;
  // "host:port", as messages name it.
  std::string address() const;
};

// Used on the network executor only.
class LocalDialer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kKeepAddresses = std::chrono::seconds(1);

  explicit LocalDialer(LocalSite site) : site_(std::move(site)) {}
  const LocalSite& site() const { return site_; }

  // A connection to the first of the site's addresses that answers. A
  // failure drops the kept addresses, so the next request looks them up.
  boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dial(Context ctx);

 private:
  LocalSite site_;
  // Shared with the dials under way, as a failure may drop them meanwhile.
  std::shared_ptr<const std::vector<boost::asio::ip::tcp::endpoint>> addresses_;
  Clock::time_point lookedUp_;
};

}  // namespace pellowbank::tunnel
