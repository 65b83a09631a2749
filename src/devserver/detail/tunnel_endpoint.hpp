// The tunnel endpoint: a /connect request that asks for a WebSocket, from
// the control listener over plain TCP or TLS.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "devserver/detail/core.hpp"

namespace pellowbank::devserver::detail {

boost::asio::awaitable<void> serveConnect(std::shared_ptr<Core> core, boost::beast::tcp_stream stream, Request req);
boost::asio::awaitable<void> serveConnect(std::shared_ptr<Core> core,
                                          boost::beast::ssl_stream<boost::beast::tcp_stream> stream, Request req);

}  // namespace pellowbank::devserver::detail
