// Opening a tunnel: the endpoint's address and the device handshake on the
// WebSocket.
//
// Threading: handshake runs on the network executor, on the caller's task
// alone; nothing else may use the WebSocket meanwhile.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/result.hpp"
#include "client/identity.hpp"
#include "protocol/handshake.hpp"
#include "transport/websocket.hpp"

namespace pellowbank::client {

// Longest handshake message we read.
constexpr std::size_t kHandshakeReadLimit = 32768;

// The tunnel endpoint of a control server: trailing "/" removed, "https://"
// becomes "wss://" and "http://" becomes "ws://" (exact case), then
// "/connect" appended.
std::string controlURL(std::string_view server);

// The public address of a ready tunnel as it may be used (printed, drawn as
// a QR code, opened): an absolute http or https address with a host and no
// spaces or control bytes. Anything else is treated as absent ("").
std::string checkedPublicAddress(std::string_view url);

// Says hello, answers a challenge with the device's signature, and returns
// the server's verdict as it came (OK false is a reply, not an error), its
// address checked.
// Every failure reads "handshake: <cause>". A bad record closes the WebSocket
// with 1007, an oversized one with 1009; ctx ending closes it at once.
boost::asio::awaitable<Result<protocol::HelloReply>> handshake(Context ctx, transport::WebSocket& ws,
                                                                const Identity& identity, std::string name);

}  // namespace pellowbank::client
