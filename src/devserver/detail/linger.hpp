// How a connection ends after our refusal.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace pellowbank::devserver::detail {

// Ends our side of a connection after a refusal, then reads and drops what
// the peer still sends for a moment: closing with unread bytes would reset
// the connection, and the peer could lose the refusal.
boost::asio::awaitable<void> lingerClose(boost::asio::ip::tcp::socket& socket);

}  // namespace pellowbank::devserver::detail
