// A message transport (a WebSocket) as a session's byte stream. Reads run
// the binary messages' payloads together (their boundaries mean nothing,
// an empty one adds nothing); a text message ends the stream; a writev goes
// as one binary message per messageRuns() run. Subclasses supply the
// transport's own operations and its rules for ends and failures.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "base/result.hpp"
#include "yamux/yamux.hpp"

namespace pellowbank::yamux {

// The largest message a message-based connection sends: one stream window.
inline constexpr std::size_t kMaxMessage = kStreamWindow;

// Cuts a writev's buffers into runs of whole buffers of at most `limit`
// bytes each (a larger buffer runs alone), so that a message-based
// connection sends several small frames as one message.
std::vector<std::span<const boost::asio::const_buffer>> messageRuns(std::span<const boost::asio::const_buffer> bufs,
                                                             std::size_t limit = kMaxMessage);

class MessageConn : public Conn {
 public:
  boost::asio::awaitable<Result<std::size_t>> readSome(boost::asio::mutable_buffer buf) final;
  boost::asio::awaitable<Error> write(boost::asio::const_buffer buf) final;
  boost::asio::awaitable<Error> writev(std::span<const boost::asio::const_buffer> bufs) final;

 protected:
  // Payload bytes of the current or next message, possibly none (an empty
  // message); `text` tells that the message is a text message.
  virtual boost::asio::awaitable<Result<std::size_t>> readPayload(boost::asio::mutable_buffer buf, bool& text) = 0;
  // One binary message of the buffers' bytes.
  virtual boost::asio::awaitable<Error> writeMessage(std::span<const boost::asio::const_buffer> bufs) = 0;
  // A text message came: ends the connection as the transport's rules ask
  // and gives the error that readSome returns.
  virtual Error refuseText() = 0;
};

}  // namespace pellowbank::yamux
