// A yamux stream multiplexer, in the client or the server role, over any
// ordered byte stream (a TCP socket, a WebSocket seen as bytes).
//
// Threading: a Session, its Streams and its Conn live on one executor (the
// network thread); every call here is made from coroutines on that executor.
// Nothing here is safe to call from another thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "base/writer.hpp"

namespace pellowbank::yamux {

// The byte stream under a session. The session reads it from one coroutine
// and writes it from one coroutine (never two writes at once).
class Conn {
 public:
  virtual ~Conn() = default;
  // At least one byte, or an error (ErrEOF at the end).
  virtual boost::asio::awaitable<Result<std::size_t>> readSome(boost::asio::mutable_buffer buf) = 0;
  // All of the bytes; a WebSocket adapter sends them as one message.
  virtual boost::asio::awaitable<Error> write(boost::asio::const_buffer buf) = 0;
  // Several queued frames at once (headers and payloads in order): all the
  // session writes. By default one write() per buffer; a socket overrides it
  // with one gather write, a MessageConn with a few messages.
  virtual boost::asio::awaitable<Error> writev(std::span<const boost::asio::const_buffer> bufs);
  // Ends the stream; pending reads and writes fail. Idempotent.
  virtual void close() = 0;
};

// Every stream's receive window when it opens, fixed by the protocol; one
// data frame carries at most this much.
inline constexpr std::uint32_t kStreamWindow = 256 * 1024;

struct Config {
  int acceptBacklog = 256;
  bool enableKeepAlive = true;
  std::chrono::steady_clock::duration keepAliveInterval = std::chrono::seconds(30);
  std::chrono::steady_clock::duration connectionWriteTimeout = std::chrono::seconds(10);
  std::uint32_t maxStreamWindowSize = kStreamWindow;  // at least kStreamWindow
  std::chrono::steady_clock::duration streamOpenTimeout = std::chrono::seconds(75);
  std::chrono::steady_clock::duration streamCloseTimeout = std::chrono::minutes(5);
  // Diagnostics ("[ERR] ..." / "[WARN] ..." lines with the date-and-time
  // prefix); nullptr discards them.
  std::shared_ptr<Writer> logOutput;
};

class Session;

// One bidirectional stream. Reads and writes may run at the same time (one
// reader, one writer); close and reset from anywhere on the executor.
// readSome and write may be cancelled (a `||` with a timer around them):
// they then give ErrCanceled once the caller's buffer is theirs no more; a
// cancelled read's bytes stay for the next read, and a cancelled write may
// have sent part of its bytes.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual std::uint32_t id() const = 0;
  // Some bytes (waits until at least one is there), or an error: ErrEOF once
  // the peer half-closed and everything was read; ErrStreamReset (at once:
  // bytes not yet read are dropped with the reset); and once
  // the session ended, what had arrived and then ErrSessionShutdown.
  virtual boost::asio::awaitable<Result<std::size_t>> readSome(boost::asio::mutable_buffer buf) = 0;
  // All of the bytes, as the peer's window allows, or an error
  // (ErrStreamClosed, ErrStreamReset, ErrSessionShutdown,
  // ErrConnectionWriteTimeout). The buffer must stay valid until it returns.
  virtual boost::asio::awaitable<Error> write(boost::asio::const_buffer buf) = 0;
  // Half close: sends FIN. Reads go on until the peer's FIN. If the peer has
  // not closed its side within streamCloseTimeout, the stream is reset.
  virtual void close() = 0;
  // Sends RST; pending reads and writes fail at once.
  virtual void reset() = 0;
};

class Session {
 public:
  virtual ~Session() = default;
  // The next stream the peer opened (acknowledged when taken), or the error
  // that ended the session (its chain keeps the cause, such as a WebSocket
  // close status carried by the Conn's read error).
  virtual boost::asio::awaitable<Result<std::shared_ptr<Stream>>> accept() = 0;
  // Opens a stream to the peer (ErrGoAway after the peer's go away). A
  // stream the peer has not acknowledged within streamOpenTimeout is reset.
  virtual boost::asio::awaitable<Result<std::shared_ptr<Stream>>> open() = 0;
  // Sends go away, fails every stream, closes the Conn. Idempotent.
  virtual void close() = 0;
  virtual bool isClosed() const = 0;
  virtual std::size_t numStreams() const = 0;
  // Round-trip time of one ping, or an error.
  virtual boost::asio::awaitable<Result<std::chrono::steady_clock::duration>> ping() = 0;
  // The error that ended the session; "no error" while it runs.
  virtual Error closeReason() const = 0;
};

// Why a configuration cannot run a session ("no error" when it can): a
// backlog or an interval that is zero or less, a window under kStreamWindow.
Error verifyConfig(const Config& cfg);

// Starts a session; its reader, writer and keep-alive run as coroutines on
// `ex` until it closes. Throws std::invalid_argument for a configuration
// that verifyConfig refuses.
std::shared_ptr<Session> Client(boost::asio::any_io_executor ex, std::unique_ptr<Conn> conn, Config cfg);
std::shared_ptr<Session> Server(boost::asio::any_io_executor ex, std::unique_ptr<Conn> conn, Config cfg);

// Errors a caller may compare by identity.
extern const Error ErrSessionShutdown;   // "session shutdown"
extern const Error ErrStreamReset;       // "stream reset"
extern const Error ErrStreamClosed;      // "stream closed" (write after close)
extern const Error ErrTimeout;           // "i/o deadline reached" (a NetError with timeout)
extern const Error ErrKeepAliveTimeout;  // "keepalive timeout" (a NetError with timeout)
extern const Error ErrGoAway;            // "remote end is not accepting connections"
// A frame not handed to the connection within connectionWriteTimeout (a
// NetError with timeout); when the connection itself stalls, it also ends the
// session.
extern const Error ErrConnectionWriteTimeout;  // "connection write timeout"
extern const Error ErrStreamsExhausted;        // "streams exhausted"
// Why a session ended on bad input from the peer (a go away with the protocol
// error code was sent).
extern const Error ErrInvalidVersion;      // "invalid protocol version"
extern const Error ErrInvalidMsgType;      // "invalid msg type"
extern const Error ErrInvalidStreamID;     // "invalid stream id"
extern const Error ErrDuplicateStream;     // "duplicate stream initiated"
extern const Error ErrUnexpectedFlag;      // "unexpected flag"
extern const Error ErrRecvWindowExceeded;  // "recv window exceeded"
// Why a session ended on the peer's go away with an error code.
extern const Error ErrRemoteProtocolError;  // "yamux protocol error"
extern const Error ErrRemoteInternalError;  // "remote yamux internal error"
extern const Error ErrUnexpectedGoAway;     // "unexpected go away received"

// A Conn over a connected TCP socket (servers, tests, benchmarks).
std::unique_ptr<Conn> tcpConn(boost::asio::ip::tcp::socket socket);

}  // namespace pellowbank::yamux
