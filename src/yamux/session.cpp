// The session: one reader coroutine dispatching frames, one writer coroutine
// draining the frame queues, and an optional keep-alive coroutine. Everything
// runs on the session's executor, so no state here needs a lock.
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context.hpp"
#include "logfile/logfile.hpp"
#include "yamux/yamux.hpp"

namespace pellowbank::yamux {

const Error ErrSessionShutdown = Error::New("session shutdown");
const Error ErrStreamReset = Error::New("stream reset");
const Error ErrStreamClosed = Error::New("stream closed");
const Error ErrTimeout = Error::Typed(NetError{true}, "i/o deadline reached");
const Error ErrKeepAliveTimeout = Error::Typed(NetError{true}, "keepalive timeout");
const Error ErrGoAway = Error::New("remote end is not accepting connections");
const Error ErrConnectionWriteTimeout = Error::Typed(NetError{true}, "connection write timeout");
const Error ErrStreamsExhausted = Error::New("streams exhausted");
const Error ErrInvalidVersion = Error::New("invalid protocol version");
const Error ErrInvalidMsgType = Error::New("invalid msg type");
const Error ErrInvalidStreamID = Error::New("invalid stream id");
const Error ErrDuplicateStream = Error::New("duplicate stream initiated");
const Error ErrUnexpectedFlag = Error::New("unexpected flag");
const Error ErrRecvWindowExceeded = Error::New("recv window exceeded");
const Error ErrRemoteProtocolError = Error::New("yamux protocol error");
const Error ErrRemoteInternalError = Error::New("remote yamux internal error");
const Error ErrUnexpectedGoAway = Error::New("unexpected go away received");

asio::awaitable<Error> Conn::writev(std::span<const asio::const_buffer> bufs) {
  for (const auto& b : bufs)
    if (auto e = co_await write(b)) co_return e;
  co_return Error{};
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto tok = asio::as_tuple(asio::use_awaitable);

constexpr std::uint8_t kVersion = 0;
enum : std::uint8_t { kTypeData = 0, kTypeWindowUpdate = 1, kTypePing = 2, kTypeGoAway = 3 };
enum : std::uint16_t { kFlagSYN = 0x1, kFlagACK = 0x2, kFlagFIN = 0x4, kFlagRST = 0x8 };
enum : std::uint32_t { kGoAwayNormal = 0, kGoAwayProtocolError = 1, kGoAwayInternalError = 2 };
constexpr std::uint32_t kInitialWindow = 256 * 1024;
constexpr std::size_t kHeaderSize = 12;
// One data frame carries at most one initial window, whatever a peer grants:
// the WebSocket adapter promises messages of at most that size.
constexpr std::uint32_t kMaxFramePayload = kInitialWindow;
constexpr std::size_t kReadBufferSize = 256 * 1024;
// Read the connection straight into a waiting reader's buffer when it can
// take at least this much (or the rest of the frame); smaller buffers would
// cost a system call each.
constexpr std::size_t kDirectReadMin = 16 * 1024;
// Control frames (pongs, RSTs, window updates) waiting for the writer. The
// reader stops taking frames from the peer while this many wait, so a peer
// that floods pings or SYNs and reads slowly cannot grow the queue.
constexpr std::size_t kMaxControlQueue = 1024;
// Lines about frames dropped for unknown streams: at most one per interval.
constexpr auto kDiscardLogInterval = std::chrono::seconds(1);
// A writer batch: at most this many frames (two buffers each) and bytes.
constexpr std::size_t kMaxBatchFrames = 32;
constexpr std::size_t kMaxBatchBytes = 1024 * 1024;

using Header = std::array<std::uint8_t, kHeaderSize>;

Header encode(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
  return Header{kVersion,
                type,
                static_cast<std::uint8_t>(flags >> 8),
                static_cast<std::uint8_t>(flags),
                static_cast<std::uint8_t>(id >> 24),
                static_cast<std::uint8_t>(id >> 16),
                static_cast<std::uint8_t>(id >> 8),
                static_cast<std::uint8_t>(id),
                static_cast<std::uint8_t>(length >> 24),
                static_cast<std::uint8_t>(length >> 16),
                static_cast<std::uint8_t>(length >> 8),
                static_cast<std::uint8_t>(length)};
}

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Whether a coroutine's cancellation was requested (by a `||` around it,
// say); the state is read once per call and follows later requests.
bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// Wakes every coroutine waiting on it. A waiter checks its condition, then
// waits; both happen without a suspension in between, so no wake-up is lost.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  asio::awaitable<void> wait() { (void)co_await timer_.async_wait(tok); }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

class SessionImpl;

class StreamImpl final : public Stream, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(std::shared_ptr<SessionImpl> session, std::uint32_t id, bool opened);

  std::uint32_t id() const override { return id_; }
  asio::awaitable<Result<std::size_t>> readSome(asio::mutable_buffer buf) override;
  asio::awaitable<Error> write(asio::const_buffer buf) override;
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
  bool opened_;            // we sent the SYN
  bool acked_ = false;     // the peer's ACK arrived (streams we opened)
  bool accepted_ = false;  // taken by accept() (streams the peer opened)
  bool localClosed_ = false;
  bool remoteClosed_ = false;
  bool reset_ = false;
  bool sessionDone_ = false;
  bool readBusy_ = false;
  bool writeBusy_ = false;

  std::uint32_t recvWindow_ = kInitialWindow;
  std::uint32_t inTransit_ = 0;  // announced payload not yet read off the connection
  std::uint64_t sendWindow_ = kInitialWindow;

  // Received bytes not yet read. Grows with data, freed once drained.
  std::vector<char> rbuf_;
  std::size_t rpos_ = 0;

  // A reader waiting for bytes: the session fills its buffer directly.
  asio::mutable_buffer pending_;
  bool pendingActive_ = false;
  bool directInFlight_ = false;  // the connection is reading into pending_
  std::size_t pendingFilled_ = 0;

  // The data frame of the current write.
  bool frameQueued_ = false;  // in the session's data queue, not yet taken
  bool frameDone_ = false;
  bool frameTimedOut_ = false;
  std::uint64_t frameGen_ = 0;
  Error frameErr_;

  Signal readSig_;
  Signal writeSig_;
  std::unique_ptr<asio::steady_timer> closeTimer_;
  std::unique_ptr<asio::steady_timer> openTimer_;
};

struct Frame {
  Header hdr;
  asio::const_buffer payload;
  std::shared_ptr<StreamImpl> stream;  // set for data frames whose writer waits
};

class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(asio::any_io_executor ex, std::unique_ptr<Conn> conn, Config cfg, bool client)
      : ex_(std::move(ex)),
        conn_(std::move(conn)),
        cfg_(std::move(cfg)),
        client_(client),
        nextId_(client ? 1 : 2),
        acceptSig_(ex_),
        writerSig_(ex_),
        ctrlRoomSig_(ex_),
        keepAliveTimer_(ex_),
        rb_(new char[kReadBufferSize]) {}

  void start() {
    auto self = shared_from_this();
    asio::co_spawn(ex_, [self]() { return self->readLoop(); }, asio::detached);
    asio::co_spawn(ex_, [self]() { return self->writeLoop(); }, asio::detached);
    if (cfg_.enableKeepAlive) asio::co_spawn(ex_, [self]() { return self->keepAlive(); }, asio::detached);
  }

  asio::awaitable<Result<std::shared_ptr<Stream>>> accept() override {
    auto self = shared_from_this();
    for (;;) {
      if (!acceptQ_.empty()) {
        auto s = std::move(acceptQ_.front());
        acceptQ_.pop_front();
        s->accepted_ = true;
        // The ACK goes out now, not when the SYN came: the peer learns that
        // the application took the stream up.
        if (!s->reset_ && !closed_) s->sendWindowUpdate(kFlagACK);
        co_return std::shared_ptr<Stream>(std::move(s));
      }
      if (closed_) co_return reason_;
      co_await acceptSig_.wait();
    }
  }

  asio::awaitable<Result<std::shared_ptr<Stream>>> open() override {
    if (closed_) co_return ErrSessionShutdown;
    if (remoteGoAway_) co_return ErrGoAway;
    if (nextId_ >= 0xFFFFFFFFu - 1) co_return ErrStreamsExhausted;
    std::uint32_t id = nextId_;
    nextId_ += 2;
    auto s = std::make_shared<StreamImpl>(shared_from_this(), id, true);
    streams_.emplace(id, s);
    s->sendWindowUpdate(kFlagSYN);
    if (cfg_.streamOpenTimeout > Clock::duration::zero()) {
      s->openTimer_ = std::make_unique<asio::steady_timer>(ex_, cfg_.streamOpenTimeout);
      s->openTimer_->async_wait([w = std::weak_ptr<StreamImpl>(s)](boost::system::error_code ec) {
        auto s = w.lock();
        if (ec || !s || s->acked_ || s->reset_ || s->sessionDone_) return;
        s->session_->logErr("yamux: aborted stream open (id: " + std::to_string(s->id_) + "): timeout");
        s->reset();
      });
    }
    co_return std::shared_ptr<Stream>(std::move(s));
  }

  void close() override { closeWith(ErrSessionShutdown, kGoAwayNormal); }
  bool isClosed() const override { return closed_; }
  std::size_t numStreams() const override { return streams_.size(); }
  Error closeReason() const override { return reason_; }

  asio::awaitable<Result<Clock::duration>> ping() override {
    auto self = shared_from_this();
    if (closed_) co_return ErrSessionShutdown;
    std::uint32_t id = nextPingId_++;
    asio::steady_timer timer(ex_, cfg_.connectionWriteTimeout);
    PingWait w{&timer, false};
    pings_[id] = &w;
    sendControl(encode(kTypePing, kFlagSYN, 0, id));
    auto start = Clock::now();
    (void)co_await timer.async_wait(tok);
    pings_.erase(id);
    if (w.answered) co_return Clock::now() - start;
    if (closed_) co_return ErrSessionShutdown;
    co_return ErrTimeout;
  }

  // ---- used by streams ----

  void sendControl(const Header& h) {
    if (closed_) return;
    ctrlQ_.push_back(Frame{h, {}, nullptr});
    writerSig_.notify();
  }
  // Frames whose order against the stream's data matters (data, FIN, RST).
  void sendData(const Header& h, asio::const_buffer payload, std::shared_ptr<StreamImpl> waiter) {
    if (closed_) return;
    dataQ_.push_back(Frame{h, payload, std::move(waiter)});
    writerSig_.notify();
  }
  // Takes a data frame back that the writer has not started on.
  void unqueue(const StreamImpl* s) {
    auto it = std::find_if(dataQ_.begin(), dataQ_.end(), [s](const Frame& f) { return f.stream.get() == s; });
    if (it != dataQ_.end()) dataQ_.erase(it);
  }
  void forget(std::uint32_t id) { streams_.erase(id); }
  const Config& cfg() const { return cfg_; }
  const asio::any_io_executor& executor() const { return ex_; }
  bool closed() const { return closed_; }

  void logErr(const std::string& msg) const {
    if (cfg_.logOutput) logfile::LineLogger(cfg_.logOutput, "[ERR]").print(msg);
  }
  void logWarn(const std::string& msg) const {
    if (cfg_.logOutput) logfile::LineLogger(cfg_.logOutput, "[WARN]").print(msg);
  }

 private:
  struct PingWait {
    asio::steady_timer* timer;
    bool answered;
  };

  // Ends the session once. With a go-away code the writer sends a go away
  // before it closes the connection; otherwise the connection closes now.
  void closeWith(Error why, std::optional<std::uint32_t> goAway) {
    if (closed_) return;
    closed_ = true;
    reason_ = std::move(why);
    keepAliveTimer_.cancel();
    for (auto& [id, w] : pings_) w->timer->cancel();
    // A stream the peer reset is no longer in streams_, but its writer may
    // still wait for its queued frame: wake it here.
    for (auto& f : dataQ_)
      if (f.stream) {
        f.stream->frameQueued_ = false;
        f.stream->frameDone_ = true;
        f.stream->frameErr_ = ErrSessionShutdown;
        f.stream->writeSig_.notify();
      }
    dataQ_.clear();
    ctrlQ_.clear();
    ctrlRoomSig_.notify();
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) {
      s->sessionDone_ = true;
      if (s->closeTimer_) s->closeTimer_->cancel();
      if (s->openTimer_) s->openTimer_->cancel();
      s->wakeAll();
    }
    for (auto& s : acceptQ_) s->sessionDone_ = true;
    acceptQ_.clear();
    acceptSig_.notify();
    if (goAway && writerRunning_) {
      localGoAway_ = true;
      ctrlQ_.push_back(Frame{encode(kTypeGoAway, 0, 0, *goAway), {}, nullptr});
      writerSig_.notify();  // the writer closes the connection after it
    } else {
      conn_->close();
      writerSig_.notify();
    }
  }

  void protocolError(Error why, const std::string& msg) {
    logErr("yamux: " + msg);
    closeWith(std::move(why), kGoAwayProtocolError);
  }

  // ---- writer ----

  asio::awaitable<void> writeLoop() {
    auto self = shared_from_this();
    writerRunning_ = true;
    std::vector<Frame> batch;
    std::vector<asio::const_buffer> bufs;
    batch.reserve(kMaxBatchFrames);
    bufs.reserve(2 * kMaxBatchFrames);
    asio::steady_timer deadline(ex_);
    for (;;) {
      if (ctrlQ_.empty() && dataQ_.empty()) {
        if (closed_) break;
        co_await writerSig_.wait();
        continue;
      }
      batch.clear();
      bufs.clear();
      std::size_t bytes = 0;
      // Control frames first: window updates and pings must not wait behind
      // bulk data. A stream's SYN or ACK still precedes its data.
      while (!ctrlQ_.empty() && batch.size() < kMaxBatchFrames) {
        batch.push_back(std::move(ctrlQ_.front()));
        ctrlQ_.pop_front();
      }
      ctrlRoomSig_.notify();
      while (!dataQ_.empty() && batch.size() < kMaxBatchFrames && bytes < kMaxBatchBytes) {
        Frame& f = dataQ_.front();
        if (f.stream) f.stream->frameQueued_ = false;
        bytes += f.payload.size();
        batch.push_back(std::move(f));
        dataQ_.pop_front();
      }
      for (const Frame& f : batch) {
        bufs.emplace_back(f.hdr.data(), f.hdr.size());
        if (f.payload.size()) bufs.push_back(f.payload);
      }
      // A connection that takes no bytes for the write timeout is dead.
      const std::uint64_t gen = ++writeGen_;
      writeTimedOut_ = false;
      deadline.expires_after(cfg_.connectionWriteTimeout);
      deadline.async_wait([self, gen](boost::system::error_code ec) {
        if (ec || gen != self->writeGen_) return;  // finished in time
        self->writeTimedOut_ = true;
        if (!self->closed_) self->logErr("yamux: failed to write frames: " + ErrConnectionWriteTimeout.text());
        self->closeWith(ErrConnectionWriteTimeout, std::nullopt);
        // A session already closing (its go away queued behind this write)
        // returned above without closing: a stuck write ends only with its
        // connection.
        self->conn_->close();
      });
      Error err = co_await conn_->writev(bufs);
      ++writeGen_;
      deadline.cancel();
      if (writeTimedOut_) err = ErrConnectionWriteTimeout;
      for (Frame& f : batch)
        if (f.stream) {
          f.stream->frameDone_ = true;
          f.stream->frameErr_ = err ? ErrSessionShutdown : Error{};
          f.stream->writeSig_.notify();
        }
      batch.clear();
      if (err) {
        if (!closed_) logErr("yamux: failed to write frames: " + err.text());
        closeWith(err, std::nullopt);
        break;
      }
    }
    writerRunning_ = false;
    conn_->close();
  }

  // ---- reader ----

  // Makes at least `need` bytes available in the read buffer.
  asio::awaitable<Error> fill(std::size_t need) {
    if (rbEnd_ - rbBeg_ >= need) co_return Error{};
    if (rbBeg_ > 0) {
      std::memmove(rb_.get(), rb_.get() + rbBeg_, rbEnd_ - rbBeg_);
      rbEnd_ -= rbBeg_;
      rbBeg_ = 0;
    }
    while (rbEnd_ < need) {
      auto r = co_await conn_->readSome(asio::buffer(rb_.get() + rbEnd_, kReadBufferSize - rbEnd_));
      if (!r) co_return r.error();
      rbEnd_ += *r;
    }
    co_return Error{};
  }

  asio::awaitable<void> readLoop() {
    auto self = shared_from_this();
    Error err = co_await readFrames();
    if (closed_) co_return;
    if (!err.is(ErrEOF)) logErr("yamux: failed to read frame: " + err.text());
    closeWith(err, std::nullopt);
  }

  // Runs until the connection fails (its error) or the session closes.
  asio::awaitable<Error> readFrames() {
    for (;;) {
      while (ctrlQ_.size() >= kMaxControlQueue && !closed_) co_await ctrlRoomSig_.wait();
      if (closed_) co_return Error{};
      if (auto e = co_await fill(kHeaderSize)) co_return e;
      if (closed_) co_return Error{};
      const std::uint8_t* h = reinterpret_cast<const std::uint8_t*>(rb_.get() + rbBeg_);
      std::uint8_t version = h[0], type = h[1];
      std::uint16_t flags = static_cast<std::uint16_t>(h[2] << 8 | h[3]);
      std::uint32_t id = be32(h + 4), length = be32(h + 8);
      rbBeg_ += kHeaderSize;
      if (version != kVersion) {
        protocolError(ErrInvalidVersion, "invalid protocol version: " + std::to_string(version));
        co_return Error{};
      }
      switch (type) {
        case kTypeData:
        case kTypeWindowUpdate:
          if (auto e = co_await handleStreamFrame(type, flags, id, length)) co_return e;
          break;
        case kTypePing:
          if (flags & kFlagSYN) {
            sendControl(encode(kTypePing, kFlagACK, 0, length));
          } else if (auto it = pings_.find(length); it != pings_.end()) {
            it->second->answered = true;
            it->second->timer->cancel();
          }
          break;
        case kTypeGoAway:
          handleGoAway(length);
          break;
        default:
          protocolError(ErrInvalidMsgType, "invalid message type: " + std::to_string(type));
          co_return Error{};
      }
      if (closed_) co_return Error{};
    }
  }

  void handleGoAway(std::uint32_t code) {
    switch (code) {
      case kGoAwayNormal:
        remoteGoAway_ = true;
        return;
      case kGoAwayProtocolError:
        logErr("yamux: received protocol error go away");
        closeWith(ErrRemoteProtocolError, std::nullopt);
        return;
      case kGoAwayInternalError:
        logErr("yamux: received internal error go away");
        closeWith(ErrRemoteInternalError, std::nullopt);
        return;
      default:
        logErr("yamux: received unexpected go away: " + std::to_string(code));
        closeWith(ErrUnexpectedGoAway, std::nullopt);
    }
  }

  // A SYN from the peer: a new stream for accept(), or RST when we are going
  // away or the backlog is full. False when the session ended. Ids need not
  // grow: a peer that opens streams from several tasks at once sends their
  // SYNs in any order, so any id of its parity that is not live is new.
  bool incomingStream(std::uint32_t id) {
    bool peerParity = client_ ? id % 2 == 0 : id % 2 == 1;
    if (id == 0 || !peerParity) {
      protocolError(ErrInvalidStreamID, "invalid stream id in SYN: " + std::to_string(id));
      return false;
    }
    if (streams_.count(id)) {
      protocolError(ErrDuplicateStream, "duplicate stream declared: " + std::to_string(id));
      return false;
    }
    if (localGoAway_ || static_cast<int>(acceptQ_.size()) >= cfg_.acceptBacklog) {
      if (!localGoAway_) logWarn("yamux: backlog exceeded, forcing stream reset: " + std::to_string(id));
      sendControl(encode(kTypeWindowUpdate, kFlagRST, id, 0));
      return true;
    }
    auto s = std::make_shared<StreamImpl>(shared_from_this(), id, false);
    streams_.emplace(id, s);
    acceptQ_.push_back(std::move(s));
    acceptSig_.notify();
    return true;
  }

  asio::awaitable<Error> handleStreamFrame(std::uint8_t type, std::uint16_t flags, std::uint32_t id,
                                           std::uint32_t length) {
    if (id == 0) {
      protocolError(ErrInvalidStreamID, "stream frame on stream 0");
      co_return Error{};
    }
    if ((flags & kFlagSYN) && !incomingStream(id)) co_return Error{};

    std::shared_ptr<StreamImpl> s;
    if (auto it = streams_.find(id); it != streams_.end()) s = it->second;

    std::uint32_t dataLen = type == kTypeData ? length : 0;
    if (s && (flags & kFlagRST)) {
      // Both directions end now; any payload is dropped.
      s->reset_ = true;
      forget(id);
      if (s->closeTimer_) s->closeTimer_->cancel();
      s->wakeAll();
      s = nullptr;
    }
    if (!s) {
      if (dataLen > 0) logDiscard(id);
      co_return co_await deliver(nullptr, dataLen);
    }

    if (flags & kFlagACK) {
      s->acked_ = true;
      if (s->openTimer_) s->openTimer_->cancel();
    }
    if (type == kTypeWindowUpdate) {
      if (length > 0) {
        s->sendWindow_ += length;
        s->writeSig_.notify();
      }
    } else if (dataLen > 0) {
      if (dataLen > s->recvWindow_) {
        protocolError(ErrRecvWindowExceeded, "receive window exceeded (stream: " + std::to_string(id) +
                                                  ", remain: " + std::to_string(s->recvWindow_) +
                                                  ", recv: " + std::to_string(dataLen) + ")");
        co_return Error{};
      }
      s->recvWindow_ -= dataLen;
      s->inTransit_ = dataLen;
      if (auto e = co_await deliver(s, dataLen)) co_return e;
      if (closed_) co_return Error{};
    }
    if (flags & kFlagFIN) {
      if (s->remoteClosed_) {
        protocolError(ErrUnexpectedFlag, "unexpected FIN flag on stream " + std::to_string(id));
        co_return Error{};
      }
      s->remoteClosed_ = true;
      s->readSig_.notify();
      if (s->localClosed_ && !s->reset_) {
        if (s->closeTimer_) s->closeTimer_->cancel();
        forget(id);
      }
    }
    co_return Error{};
  }

  // Moves `n` payload bytes to the stream (or drops them without one).
  asio::awaitable<Error> deliver(std::shared_ptr<StreamImpl> s, std::size_t n) {
    while (n > 0) {
      std::size_t avail = rbEnd_ - rbBeg_;
      if (avail > 0) {
        std::size_t take = std::min(avail, n);
        if (s && !s->reset_) {
          const char* p = rb_.get() + rbBeg_;
          s->inTransit_ -= static_cast<std::uint32_t>(take);
          std::size_t given = s->deliverToReader(p, take);
          s->append(p + given, take - given);
        }
        rbBeg_ += take;
        n -= take;
        continue;
      }
      rbBeg_ = rbEnd_ = 0;
      if (s && !s->reset_ && s->pendingActive_ && s->pendingFilled_ == 0 &&
          s->pending_.size() >= std::min(n, kDirectReadMin)) {
        // The reader is waiting with room: the connection fills its buffer.
        std::size_t want = std::min(n, s->pending_.size());
        s->directInFlight_ = true;
        auto r = co_await conn_->readSome(asio::buffer(s->pending_.data(), want));
        s->directInFlight_ = false;
        if (!r) {
          s->readSig_.notify();
          co_return r.error();
        }
        s->inTransit_ -= static_cast<std::uint32_t>(*r);
        s->pendingFilled_ = *r;
        s->pendingActive_ = false;
        s->readSig_.notify();
        n -= *r;
        // Let the reader take its bytes and wait again, so that the next
        // read can go straight into its buffer too.
        co_await asio::post(ex_, asio::use_awaitable);
        if (closed_) co_return Error{};
        continue;
      }
      auto r = co_await conn_->readSome(asio::buffer(rb_.get(), kReadBufferSize));
      if (!r) co_return r.error();
      rbEnd_ = *r;
    }
    co_return Error{};
  }

  // ---- keep-alive ----

  asio::awaitable<void> keepAlive() {
    auto self = shared_from_this();
    for (;;) {
      keepAliveTimer_.expires_after(cfg_.keepAliveInterval);
      (void)co_await keepAliveTimer_.async_wait(tok);
      if (closed_) co_return;
      auto r = co_await ping();
      if (closed_) co_return;
      if (!r) {
        logErr("yamux: keepalive failed: " + r.error().text());
        closeWith(ErrKeepAliveTimeout, std::nullopt);
        co_return;
      }
    }
  }

  // One line per interval at most, so that a peer cannot flood the log.
  void logDiscard(std::uint32_t id) {
    auto now = Clock::now();
    if (now - lastDiscardLog_ < kDiscardLogInterval) {
      ++discardsUnlogged_;
      return;
    }
    std::string more = discardsUnlogged_ ? " (and " + std::to_string(discardsUnlogged_) + " more since the last)" : "";
    logWarn("yamux: discarding data for stream: " + std::to_string(id) + more);
    lastDiscardLog_ = now;
    discardsUnlogged_ = 0;
  }

  asio::any_io_executor ex_;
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
  asio::steady_timer keepAliveTimer_;
  Clock::time_point lastDiscardLog_{};
  std::uint64_t discardsUnlogged_ = 0;

  std::unique_ptr<char[]> rb_;
  std::size_t rbBeg_ = 0;
  std::size_t rbEnd_ = 0;
};

StreamImpl::StreamImpl(std::shared_ptr<SessionImpl> session, std::uint32_t id, bool opened)
    : session_(std::move(session)),
      id_(id),
      opened_(opened),
      readSig_(session_->executor()),
      writeSig_(session_->executor()) {}

void StreamImpl::append(const char* p, std::size_t n) {
  if (n == 0) return;
  if (rpos_ == rbuf_.size()) {
    rbuf_.clear();
    rpos_ = 0;
  } else if (rpos_ > 0 && rbuf_.size() + n > rbuf_.capacity()) {
    rbuf_.erase(rbuf_.begin(), rbuf_.begin() + static_cast<std::ptrdiff_t>(rpos_));
    rpos_ = 0;
  }
  rbuf_.insert(rbuf_.end(), p, p + n);
}

std::size_t StreamImpl::deliverToReader(const char* p, std::size_t n) {
  if (!pendingActive_ || directInFlight_) return 0;
  std::size_t room = pending_.size() - pendingFilled_;
  std::size_t k = std::min(room, n);
  std::memcpy(static_cast<char*>(pending_.data()) + pendingFilled_, p, k);
  pendingFilled_ += k;
  pendingActive_ = false;
  readSig_.notify();
  return k;
}

void StreamImpl::sendWindowUpdate(std::uint16_t flags) {
  if (sessionDone_ || reset_ || session_->closed()) return;
  // After the peer's FIN no more data comes, so no more window is needed.
  if (remoteClosed_ && flags == 0) return;
  const std::uint32_t max = std::max(session_->cfg().maxStreamWindowSize, kInitialWindow);
  // Bytes of a frame still on their way count as held: granting window for
  // them would let the peer send more than we can hold.
  std::uint64_t held = buffered() + pendingFilled_ + inTransit_ + recvWindow_;
  std::uint32_t delta = held < max ? static_cast<std::uint32_t>(max - held) : 0;
  if (delta < max / 2 && flags == 0) return;
  recvWindow_ += delta;
  session_->sendControl(encode(kTypeWindowUpdate, flags, id_, delta));
}

asio::awaitable<Result<std::size_t>> StreamImpl::readSome(asio::mutable_buffer buf) {
  auto self = shared_from_this();
  if (buf.size() == 0) co_return std::size_t{0};
  // A cancelled wait (a `||` with a timer around this call) comes back here
  // and is handled where the caller's buffer is ours no more.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto cancel = co_await asio::this_coro::cancellation_state;
  while (readBusy_) {
    co_await readSig_.wait();
    if (cancelled(cancel)) co_return ErrCanceled;
  }
  readBusy_ = true;
  struct Release {
    StreamImpl* s;
    ~Release() {
      s->readBusy_ = false;
      s->readSig_.notify();
    }
  } release{this};
  for (;;) {
    if (directInFlight_) {  // our buffer is being filled: it must stay ours, cancelled or not
      co_await readSig_.wait();
      continue;
    }
    pendingActive_ = false;
    if (cancelled(cancel)) {
      // Bytes already in the caller's buffer go back in front of the rest:
      // the caller never sees a cancelled read's bytes.
      if (pendingFilled_ > 0) {
        const char* p = static_cast<const char*>(pending_.data());
        rbuf_.insert(rbuf_.begin() + static_cast<std::ptrdiff_t>(rpos_), p, p + pendingFilled_);
        pendingFilled_ = 0;
      }
      pending_ = {};
      co_return ErrCanceled;
    }
    // A reset ends reading at once: what arrived before it is dropped.
    if (reset_) {
      rbuf_.clear();
      rpos_ = 0;
      pendingFilled_ = 0;
      pending_ = {};
      co_return ErrStreamReset;
    }
    if (pendingFilled_ > 0) {
      std::size_t n = pendingFilled_;
      pendingFilled_ = 0;
      pending_ = {};
      sendWindowUpdate(0);
      co_return n;
    }
    if (buffered() > 0) {
      std::size_t n = std::min(buf.size(), buffered());
      std::memcpy(buf.data(), rbuf_.data() + rpos_, n);
      rpos_ += n;
      if (rpos_ == rbuf_.size()) {
        rpos_ = 0;
        if (rbuf_.capacity() > 16 * 1024) {
          std::vector<char>().swap(rbuf_);  // idle streams keep no buffer
        } else {
          rbuf_.clear();
        }
      }
      sendWindowUpdate(0);
      co_return n;
    }
    if (remoteClosed_) co_return ErrEOF;
    if (sessionDone_) co_return ErrSessionShutdown;
    pending_ = buf;
    pendingActive_ = true;
    co_await readSig_.wait();
  }
}

asio::awaitable<Error> StreamImpl::write(asio::const_buffer buf) {
  auto self = shared_from_this();
  // Cancellation is handled where no frame of ours holds the caller's bytes:
  // a frame still queued is taken back; one the writer has taken is waited for.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto cancel = co_await asio::this_coro::cancellation_state;
  while (writeBusy_) {
    co_await writeSig_.wait();
    if (cancelled(cancel)) co_return ErrCanceled;
  }
  writeBusy_ = true;
  struct Release {
    StreamImpl* s;
    ~Release() {
      s->writeBusy_ = false;
      s->writeSig_.notify();
    }
  } release{this};

  const char* p = static_cast<const char*>(buf.data());
  std::size_t left = buf.size();
  while (left > 0) {
    for (;;) {
      if (reset_) co_return ErrStreamReset;
      if (localClosed_) co_return ErrStreamClosed;
      if (sessionDone_ || session_->closed()) co_return ErrSessionShutdown;
      if (sendWindow_ > 0) break;
      if (cancelled(cancel)) co_return ErrCanceled;
      co_await writeSig_.wait();
    }
    auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>({sendWindow_, left, kMaxFramePayload}));
    sendWindow_ -= n;
    frameQueued_ = true;
    frameDone_ = false;
    frameTimedOut_ = false;
    frameErr_ = {};
    const std::uint64_t gen = ++frameGen_;
    session_->sendData(encode(kTypeData, 0, id_, n), asio::buffer(p, n), self);

    asio::steady_timer timer(session_->executor(), session_->cfg().connectionWriteTimeout);
    timer.async_wait([self, gen](boost::system::error_code ec) {
      if (ec || gen != self->frameGen_ || !self->frameQueued_) return;
      self->frameTimedOut_ = true;
      self->writeSig_.notify();
    });
    bool gaveUp = false;
    while (!frameDone_ && !frameTimedOut_ && !gaveUp) {
      co_await writeSig_.wait();
      gaveUp = frameQueued_ && cancelled(cancel);
    }
    timer.cancel();
    if (!frameDone_) {
      // Still queued: take it back, the bytes never left.
      session_->unqueue(this);
      frameQueued_ = false;
      sendWindow_ += n;
      co_return gaveUp ? ErrCanceled : ErrConnectionWriteTimeout;
    }
    if (frameErr_) co_return frameErr_;
    p += n;
    left -= n;
  }
  co_return Error{};
}

void StreamImpl::close() {
  if (reset_ || localClosed_ || sessionDone_ || session_->closed()) return;
  localClosed_ = true;
  writeSig_.notify();
  session_->sendData(encode(kTypeWindowUpdate, kFlagFIN, id_, 0), {}, nullptr);
  if (remoteClosed_) {
    session_->forget(id_);
    return;
  }
  // The peer gets streamCloseTimeout to close its half; then the stream is
  // reset so that it cannot linger for ever.
  closeTimer_ = std::make_unique<asio::steady_timer>(session_->executor(), session_->cfg().streamCloseTimeout);
  closeTimer_->async_wait([w = weak_from_this()](boost::system::error_code ec) {
    auto s = w.lock();
    if (ec || !s || s->remoteClosed_ || s->reset_ || s->sessionDone_) return;
    s->reset();
  });
}

void StreamImpl::reset() {
  if (reset_ || sessionDone_ || session_->closed() || (localClosed_ && remoteClosed_)) return;
  reset_ = true;
  session_->sendData(encode(kTypeWindowUpdate, kFlagRST, id_, 0), {}, nullptr);
  session_->forget(id_);
  if (closeTimer_) closeTimer_->cancel();
  if (openTimer_) openTimer_->cancel();
  wakeAll();
}

std::shared_ptr<Session> start(asio::any_io_executor ex, std::unique_ptr<Conn> conn, Config cfg, bool client) {
  auto s = std::make_shared<SessionImpl>(std::move(ex), std::move(conn), std::move(cfg), client);
  s->start();
  return s;
}

}  // namespace

std::shared_ptr<Session> Client(asio::any_io_executor ex, std::unique_ptr<Conn> conn, Config cfg) {
  return start(std::move(ex), std::move(conn), std::move(cfg), true);
}

std::shared_ptr<Session> Server(asio::any_io_executor ex, std::unique_ptr<Conn> conn, Config cfg) {
  return start(std::move(ex), std::move(conn), std::move(cfg), false);
}

}  // namespace pellowbank::yamux
