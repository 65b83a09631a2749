// The multiplexer session of a tunnel: yamux in the client role over the
// WebSocket, once the handshake is done.
//
// Threading: everything here lives on the WebSocket's executor; the Context
// may end from any thread.
#pragma once

#include <memory>

#include "base/context.hpp"
#include "base/result.hpp"
#include "base/writer.hpp"
#include "transport/websocket.hpp"
#include "yamux/yamux.hpp"

namespace pellowbank::transport {

// The WebSocket as a byte stream. Every write is one binary message (the
// frames the session queued, at most one stream window of them); reads
// give the payloads of binary messages one after another, with no size limit.
// A text message closes the WebSocket with 1003 and fails the read; a close
// frame with 1000 or 1001 reads as ErrEOF, any other status as an error
// carrying CloseStatus. Ending ctx drops the connection; close() sends a close
// frame with 1000 and an empty reason.
std::unique_ptr<yamux::Conn> webSocketConn(Context ctx, WebSocketPtr ws);

// The session's settings: backlog 256, keep-alive every 20 s, write timeout
// 10 s, 256 KiB windows, open timeout 75 s, close timeout 5 min; diagnostics
// to debugWriter, or dropped when it is null.
yamux::Config config(std::shared_ptr<Writer> debugWriter);

// Starts the client session over ws. ctx bounds the session's whole life.
Result<std::shared_ptr<yamux::Session>> ClientSession(Context ctx, WebSocketPtr ws,
                                                      std::shared_ptr<Writer> debugWriter);

}  // namespace pellowbank::transport
