#include "tunnel/local_dialer.hpp"

#include "transport/dialer.hpp"

namespace pellowbank::tunnel {

std::string LocalSite::address() const { return transport::joinHostPort(host, std::to_string(port)); }

boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> LocalDialer::dial(Context ctx) {
  if (!addresses_ || Clock::now() - lookedUp_ >= kKeepAddresses) {
    std::string port = std::to_string(site_.port);  // named (g++ 12, base/await.hpp)
    auto found = co_await transport::lookupHost(ctx, site_.host, port);
    if (!found) co_return found.error();
    // Requests that looked up at the same time each keep theirs; any will do.
    addresses_ = std::make_shared<const std::vector<boost::asio::ip::tcp::endpoint>>(std::move(*found));
    lookedUp_ = Clock::now();
  }
  auto addresses = addresses_;
  auto socket = co_await transport::connectFirst(ctx, *addresses);
  if (!socket && addresses_ == addresses) addresses_.reset();
  co_return socket;
}

}  // namespace pellowbank::tunnel
