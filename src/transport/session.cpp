/*
 * Starts the yamux client over a WebSocket: fixed settings are built and checked, then the socket
 * is wrapped as a byte stream and handed over.
 */
#include "transport/session.hpp"

namespace pellowbank::transport {

using namespace std::chrono_literals;

yamux::Config config(std::shared_ptr<Writer> debugWriter) {
  yamux::Config c;
  c.acceptBacklog = 256;
  c.enableKeepAlive = true;
  c.keepAliveInterval = 20s;
  c.connectionWriteTimeout = 10s;
  c.maxStreamWindowSize = yamux::kStreamWindow;
  c.streamOpenTimeout = 75s;
  c.streamCloseTimeout = 5min;
  c.logOutput = std::move(debugWriter);
  return c;
}

Result<std::shared_ptr<yamux::Session>> ClientSession(Context ctx, WebSocketPtr ws,
                                                      std::shared_ptr<Writer> debugWriter) {
  if (!ws) return Error::New("yamux: no WebSocket to run on");
  // Taken before the yamux::Client call, whose arguments move ws away.
  auto ex = ws->executor();
  auto cfg = config(std::move(debugWriter));
  // Rejected settings return here, before ws is wrapped or a session exists.
  if (auto err = yamux::verifyConfig(cfg)) return err;
  auto session = yamux::Client(ex, webSocketConn(std::move(ctx), std::move(ws)), std::move(cfg));
  if (!session) return Error::New("yamux: the session could not be started");
  return session;
}

}  // namespace pellowbank::transport
