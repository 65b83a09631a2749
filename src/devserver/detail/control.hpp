// The control listener: HTTP/1.1 (or HTTPS) for the control API and the
// admin endpoint; /connect goes on to the tunnel endpoint.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "devserver/detail/api.hpp"
#include "devserver/detail/connections.hpp"
#include "devserver/detail/tunnel_endpoint.hpp"
#include "devserver/devserver.hpp"
#include "logfile/logfile.hpp"

namespace pellowbank::devserver::detail {

// What the listener touches of the server, and the parts it hands on to.
struct ControlParts {
  const Options& opt;
  const std::shared_ptr<boost::asio::ssl::context>& tls;  // null: plain HTTP
  ConnectionTracker& connections;
  const logfile::LineLogger& log;
  ApiParts& api;
  EndpointParts& endpoint;
};

// `parts` shares the server's lifetime.
boost::asio::awaitable<void> serveControl(std::shared_ptr<ControlParts> parts, boost::asio::ip::tcp::socket socket);

}  // namespace pellowbank::devserver::detail
