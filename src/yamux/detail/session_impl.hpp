// The session and its streams as the two source files that implement them
// see each other. Internal to the multiplexer; everything runs on the
// session's executor, so nothing here needs a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/await.hpp"
#include "yamux/detail/frame.hpp"
#include "yamux/detail/handoffs.hpp"
#include "yamux/yamux.hpp"

namespace pellowbank::yamux::detail {

using Clock = std::chrono::steady_clock;
// Whether a coroutine's cancellation was requested (by a `||` around it,
// say); the state is read once per call and follows later requests.
inline bool cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// Wakes every coroutine waiting on it. A waiter checks its condition, then
// waits; both happen without a suspension in between, so no wake-up is lost.
class Signal {
 public:
  explicit Signal(const boost::asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  boost::asio::awaitable<void> wait() { (void)co_await timer_.async_wait(kTuple); }
  void notify() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

class SessionImpl;

class StreamImpl final : public Stream, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(std::shared_ptr<SessionImpl> session, std::uint32_t id);

  std::uint32_t id() const override { return id_; }
  boost::asio::awaitable<Result<std::size_t>> readSome(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<Error> write(boost::asio::const_buffer buf) override;
  void close() override;
  void reset() override;

 private:
  friend class SessionImpl;

  std::size_t buffered() const { return rbuf_.size() - rpos_; }
  void sendWindowUpdate(std::uint16_t flags);
  void append(const char* p, std::size_t n);
  // Copies what a waiting reader can take; gives the count.
  std::size_t deliverToReader(const char* p, std::size_t n);
  void wakeAll() {
    readSig_.notify();
    writeSig_.notify();
  }

  std::shared_ptr<SessionImpl> session_;
  std::uint32_t id_;
  // The stream's life by its two directions: each ends with a FIN, both at
  // once with a reset (from either side). The session's end is kept apart:
  // after it a reader still gets the EOF of a FIN that came before it.
  enum class State { Open, LocalClosed, RemoteClosed, Closed, Reset };
  State state_ = State::Open;
  bool localClosed() const { return state_ == State::LocalClosed || state_ == State::Closed; }
  bool remoteClosed() const { return state_ == State::RemoteClosed || state_ == State::Closed; }
  bool isReset() const { return state_ == State::Reset; }
  bool sessionDone_ = false;
  bool acked_ = false;  // the peer's ACK arrived (streams we opened)
  bool readBusy_ = false;
  bool writeBusy_ = false;

  std::uint32_t recvWindow_ = kStreamWindow;
  std::uint32_t inTransit_ = 0;  // announced payload not yet read off the connection
  std::uint64_t sendWindow_ = kStreamWindow;

  // Received bytes not yet read. Grows with data, freed once drained.
  std::vector<char> rbuf_;
  std::size_t rpos_ = 0;

  LentBuffer reader_;   // a waiting reader's buffer, filled by the session
  FrameTicket frame_;   // the current write's data frame

  Signal readSig_;
  Signal writeSig_;
  std::unique_ptr<boost::asio::steady_timer> closeTimer_;
  std::unique_ptr<boost::asio::steady_timer> openTimer_;
};

struct Frame {
  Header hdr;
  boost::asio::const_buffer payload;
  std::shared_ptr<StreamImpl> stream;  // set for data frames whose writer waits
};

class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(boost::asio::any_io_executor ex, std::unique_ptr<Conn> conn, Config cfg, bool client);

  void start();

  boost::asio::awaitable<Result<std::shared_ptr<Stream>>> accept() override;
  boost::asio::awaitable<Result<std::shared_ptr<Stream>>> open() override;
  void close() override { closeWith(ErrSessionShutdown, kGoAwayNormal); }
  bool isClosed() const override { return closed_; }
  std::size_t numStreams() const override { return streams_.size(); }
  Error closeReason() const override { return reason_; }
  boost::asio::awaitable<Result<Clock::duration>> ping() override;

  // ---- used by streams ----

  void sendControl(const Header& h);
  // Frames whose order against the stream's data matters (data, FIN, RST).
  void sendData(const Header& h, boost::asio::const_buffer payload, std::shared_ptr<StreamImpl> waiter);
  // Takes a data frame back that the writer has not started on.
  void unqueue(const StreamImpl* s);
  void forget(std::uint32_t id) { streams_.erase(id); }
  const Config& cfg() const { return cfg_; }
  const boost::asio::any_io_executor& executor() const { return ex_; }
  bool closed() const { return closed_; }

  void logErr(const std::string& msg) const;
  void logWarn(const std::string& msg) const;

 private:
  struct PingWait {
    boost::asio::steady_timer* timer;
    bool answered;
  };

  // Ends the session once. With a go-away code the writer sends a go away
  // before it closes the connection; otherwise the connection closes now.
  void closeWith(Error why, std::optional<std::uint32_t> goAway);

  void protocolError(Error why, const std::string& msg);

  // ---- writer ----

  boost::asio::awaitable<void> writeLoop();

  // ---- reader ----

  // Makes at least `need` bytes available in the read buffer.
  boost::asio::awaitable<Error> fill(std::size_t need);

  boost::asio::awaitable<void> readLoop();
  // Runs until the connection fails (its error) or the session closes.
  boost::asio::awaitable<Error> readFrames();

  void handleGoAway(std::uint32_t code);

  // A SYN from the peer: a new stream for accept(), or RST when we are going
  // away or the backlog is full. False when the session ended. Ids need not
  // grow: a peer that opens streams from several tasks at once sends their
  // SYNs in any order, so any id of its parity that is not live is new.
  bool incomingStream(std::uint32_t id);

  boost::asio::awaitable<Error> handleStreamFrame(std::uint8_t type, std::uint16_t flags, std::uint32_t id,
                                           std::uint32_t length);

  // Moves `n` payload bytes to the stream (or drops them without one).
  boost::asio::awaitable<Error> deliver(std::shared_ptr<StreamImpl> s, std::size_t n);

  // ---- keep-alive ----

  boost::asio::awaitable<void> keepAlive();

  // One line per interval at most, so that a peer cannot flood the log.
  void logDiscard(std::uint32_t id);

  boost::asio::any_io_executor ex_;
  std::unique_ptr<Conn> conn_;
  Config cfg_;
  bool client_;
  std::uint32_t nextId_;
  std::uint32_t nextPingId_ = 0;

  bool closed_ = false;
  Error reason_;
  bool localGoAway_ = false;
  bool remoteGoAway_ = false;
  bool writerRunning_ = false;
  std::uint64_t writeGen_ = 0;
  bool writeTimedOut_ = false;

  std::unordered_map<std::uint32_t, std::shared_ptr<StreamImpl>> streams_;
  std::deque<std::shared_ptr<StreamImpl>> acceptQ_;
  Signal acceptSig_;
  std::unordered_map<std::uint32_t, PingWait*> pings_;

  std::deque<Frame> ctrlQ_;
  std::deque<Frame> dataQ_;
  Signal writerSig_;
  Signal ctrlRoomSig_;  // the writer took control frames
  boost::asio::steady_timer keepAliveTimer_;
  Clock::time_point lastDiscardLog_{};
  std::uint64_t discardsUnlogged_ = 0;

  std::unique_ptr<char[]> rb_;
  std::size_t rbBeg_ = 0;
  std::size_t rbEnd_ = 0;
};

}  // namespace pellowbank::yamux::detail
