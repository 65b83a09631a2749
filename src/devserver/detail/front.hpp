// The public front door: each visitor's requests, routed by Host to the
// tunnel that serves the name.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "devserver/detail/accounts.hpp"
#include "devserver/detail/connections.hpp"
#include "devserver/detail/tunnel_registry.hpp"
#include "devserver/devserver.hpp"
#include "logfile/logfile.hpp"

namespace pellowbank::devserver::detail {

// What the front door touches of the server.
struct FrontParts {
  const Options& opt;
  Accounts& accounts;
  const TunnelRegistry& tunnels;
  const PublicNames& names;
  ConnectionTracker& connections;
  const logfile::LineLogger& log;
};

// `parts` shares the server's lifetime.
boost::asio::awaitable<void> servePublic(std::shared_ptr<FrontParts> parts, boost::asio::ip::tcp::socket socket);

}  // namespace pellowbank::devserver::detail
