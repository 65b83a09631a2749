// The tunnel's WebSocket (RFC 6455, client side): Dial opens it with a plain
// upgrade (no subprotocol, no extension, no header of our own), through the
// environment's proxy and with verified TLS for wss.
//
// Threading: a WebSocket lives on the network executor; its operations are
// called from coroutines there. At most one read and one write run at a
// time; close and drop may come at any moment. A Context given to an
// operation may end from any thread: the socket is then closed and the
// operation fails with the context's error.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "base/context.hpp"
#include "base/result.hpp"

namespace pellowbank::transport {

// The status of a close frame the peer sent; found in the chain of the error
// that its arrival caused.
struct CloseStatus {
  int code = 0;  // 1005 when the frame carried none
  std::string reason;
};

// Close codes we send.
constexpr int kCloseNormal = 1000;
constexpr int kCloseGoingAway = 1001;
constexpr int kCloseUnsupportedData = 1003;
constexpr int kCloseInvalidPayload = 1007;
constexpr int kCloseTooBig = 1009;

enum class MessageType { text, binary };

struct Message {
  MessageType type = MessageType::binary;
  std::string data;
};

namespace detail {
class WsCore;
}

class WebSocket {
 public:
  explicit WebSocket(std::shared_ptr<detail::WsCore> core);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // One whole message, text or binary. A message longer than `limit` bytes
  // closes the WebSocket with 1009 and fails.
  boost::asio::awaitable<Result<Message>> read(Context ctx, std::size_t limit);
  // Sends one message.
  boost::asio::awaitable<Error> write(Context ctx, MessageType type, std::string_view data);
  // Sends a close frame, waits a little for the peer's (bounded by ctx and a
  // few seconds), then closes the connection.
  boost::asio::awaitable<Error> close(Context ctx, int code, std::string_view reason);
  // Closes the connection at once, without a closing handshake. Idempotent.
  void drop();

  boost::asio::any_io_executor executor() const;
  const std::shared_ptr<detail::WsCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::WsCore> core_;
};

using WebSocketPtr = std::shared_ptr<WebSocket>;

// Opens a WebSocket to a ws, wss, http or https address (the scheme is read
// without regard to case). Redirects before the upgrade are followed (at most
// 10 requests). A failure reads "failed to WebSocket dial: <cause>"; a failed
// request keeps its RequestError, NetError and context error in the chain.
boost::asio::awaitable<Result<WebSocketPtr>> Dial(Context ctx, std::string url);

}  // namespace pellowbank::transport
