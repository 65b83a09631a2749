// The WebSocket's engine, behind the public WebSocket: the stream (plain or
// TLS) is chosen at dial time, so the operations are virtual. These calls
// take no Context; the callers bind one. Internal to the transport module.
#pragma once

#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "base/result.hpp"
#include "transport/websocket.hpp"

namespace pellowbank::transport::detail {

class WsCore {
 public:
  virtual ~WsCore() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  // One whole message of at most `limit` bytes (the peer gets 1009 beyond).
  virtual boost::asio::awaitable<Result<Message>> readMessage(std::size_t limit) = 0;
  // Payload bytes of the current or next message, without a size limit;
  // `type` tells the message's type. May give 0 bytes (an empty message).
  virtual boost::asio::awaitable<Result<std::size_t>> readSome(boost::asio::mutable_buffer buf, MessageType& type) = 0;
  // One message of the buffers' bytes.
  virtual boost::asio::awaitable<Error> write(MessageType type, std::span<const boost::asio::const_buffer> data) = 0;
  // Sends a close frame and waits for the peer's answer; unbounded.
  virtual boost::asio::awaitable<Error> closeHandshake(int code, std::string reason) = 0;
  // Closes the TCP connection now. Idempotent.
  virtual void drop() = 0;
};

}  // namespace pellowbank::transport::detail
