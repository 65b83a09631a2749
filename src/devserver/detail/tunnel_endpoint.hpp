// The tunnel endpoint: a /connect request that asks for a WebSocket, from
// the control listener over plain TCP or TLS.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "devserver/detail/accounts.hpp"
#include "devserver/detail/connections.hpp"
#include "devserver/detail/fault_switches.hpp"
#include "devserver/detail/http_answer.hpp"
#include "devserver/detail/tunnel_registry.hpp"
#include "devserver/devserver.hpp"
#include "logfile/logfile.hpp"

namespace pellowbank::devserver::detail {

// What the endpoint touches of the server.
struct EndpointParts {
  const Options& opt;
  Accounts& accounts;
  TunnelRegistry& tunnels;
  FaultSwitches& faults;
  const PublicNames& names;
  ConnectionTracker& connections;
  const logfile::LineLogger& log;
};

// `parts` shares the server's lifetime: the tunnel keeps the server alive.
boost::asio::awaitable<void> serveConnect(std::shared_ptr<EndpointParts> parts, boost::beast::tcp_stream stream,
                                          Request req);
boost::asio::awaitable<void> serveConnect(std::shared_ptr<EndpointParts> parts,
                                          boost::beast::ssl_stream<boost::beast::tcp_stream> stream, Request req);

}  // namespace pellowbank::devserver::detail
