// The session: one reader coroutine dispatching frames, one writer coroutine
// draining the frame queues, and an optional keep-alive coroutine. Everything
// runs on the session's executor, so no state here needs a lock.
#include <algorithm>
#include <stdexcept>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/await.hpp"
#include "logfile/logfile.hpp"
#include "yamux/detail/session_impl.hpp"

namespace pellowbank::yamux {

namespace asio = boost::asio;

// closeWith() keeps one of these errors, or the connection's own, as reason_, which accept() and
// closeReason() hand out. open() and ping() on an ended session give ErrSessionShutdown whatever
// the reason was.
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

// The fallback for connections without a gathering write: one write per buffer, in order. It stops
// at the first error, by which time earlier buffers have already been written.
asio::awaitable<Error> Conn::writev(std::span<const asio::const_buffer> bufs) {
  for (const auto& b : bufs)
    if (auto e = co_await write(b)) co_return e;
  co_return Error{};
}

namespace detail {

namespace {

constexpr std::size_t kReadBufferSize = kStreamWindow;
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

}  // namespace

// Ids step by two from here, so a client opens 1, 3, 5 and a server 2, 4, 6. The two ends can then
// open streams at the same time without a clash, and incomingStream() checks the peer's ids
// against this split.
SessionImpl::SessionImpl(asio::any_io_executor ex, std::unique_ptr<Conn> conn, Config cfg, bool client)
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

// Kept apart from the constructor because shared_from_this() works only once a shared_ptr owns the
// session. Each lambda holds self, so the session outlives its coroutines even when the caller
// drops its pointer.
void SessionImpl::start() {
  auto self = shared_from_this();
  asio::co_spawn(ex_, [self]() { return self->readLoop(); }, asio::detached);
  asio::co_spawn(ex_, [self]() { return self->writeLoop(); }, asio::detached);
  if (cfg_.enableKeepAlive) asio::co_spawn(ex_, [self]() { return self->keepAlive(); }, asio::detached);
}

// notify() wakes every waiting accept() at once, so each goes round the loop and checks the queue
// again; those that find it empty wait once more. closeWith() clears the queue, so streams not yet
// accepted are not handed out after the end.
asio::awaitable<Result<std::shared_ptr<Stream>>> SessionImpl::accept() {
  auto self = shared_from_this();
  for (;;) {
    if (!acceptQ_.empty()) {
      auto s = std::move(acceptQ_.front());
      acceptQ_.pop_front();
      // The ACK goes out now, not when the SYN came: the peer learns that
      // the application took the stream up.
      if (!s->isReset() && !closed_) s->sendWindowUpdate(kFlagACK);
      co_return std::shared_ptr<Stream>(std::move(s));
    }
    if (closed_) co_return reason_;
    co_await acceptSig_.wait();
  }
}

// Returns as soon as the SYN is queued, without waiting for the peer's ACK. The stream is in
// streams_ by then, so frames that answer it find it.
asio::awaitable<Result<std::shared_ptr<Stream>>> SessionImpl::open() {
  if (closed_) co_return ErrSessionShutdown;
  if (remoteGoAway_) co_return ErrGoAway;
  // Stops before the id can wrap: the last ids given are 0xFFFFFFFD for a client and 0xFFFFFFFC
  // for a server, and the next step of two lands at or above the limit.
  if (nextId_ >= 0xFFFFFFFFu - 1) co_return ErrStreamsExhausted;
  std::uint32_t id = nextId_;
  nextId_ += 2;
  auto s = std::make_shared<StreamImpl>(shared_from_this(), id);
  streams_.emplace(id, s);
  s->sendWindowUpdate(kFlagSYN);
  if (cfg_.streamOpenTimeout > Clock::duration::zero()) {
    s->openTimer_ = std::make_unique<asio::steady_timer>(ex_, cfg_.streamOpenTimeout);
    // The weak pointer keeps the timer from holding a finished stream alive. Cancelling cannot
    // recall a handler that is already due with no error, so the handler checks the stream's own
    // state as well as ec.
    s->openTimer_->async_wait([w = std::weak_ptr<StreamImpl>(s)](boost::system::error_code ec) {
      auto s = w.lock();
      if (ec || !s || s->acked_ || s->isReset() || s->sessionDone_) return;
      s->session_->logErr("yamux: aborted stream open (id: " + std::to_string(s->id_) + "): timeout");
      s->reset();
    });
  }
  co_return std::shared_ptr<Stream>(std::move(s));
}

asio::awaitable<Result<Clock::duration>> SessionImpl::ping() {
  auto self = shared_from_this();
  if (closed_) co_return ErrSessionShutdown;
  std::uint32_t id = nextPingId_++;
  asio::steady_timer timer(ex_, cfg_.connectionWriteTimeout);
  PingWait w{&timer, false};
  // The map points into this coroutine's frame, so the entry must be erased as soon as the wait is
  // over, before w and timer go away.
  pings_[id] = &w;
  sendControl(encode(kTypePing, kFlagSYN, 0, id));
  auto start = Clock::now();
  (void)co_await timer.async_wait(kTuple);
  pings_.erase(id);
  // An answer, closeWith() and the timeout all end the same wait, and only the flags tell them
  // apart. The answer is checked first, so a pong that arrived just before the session closed
  // still counts.
  if (w.answered) co_return Clock::now() - start;
  if (closed_) co_return ErrSessionShutdown;
  co_return ErrTimeout;
}

// The queue limit is not applied here: readFrames() stops taking frames instead, so a control
// frame is dropped only when the session is closed.
void SessionImpl::sendControl(const Header& h) {
  if (closed_) return;
  ctrlQ_.push_back(Frame{h, {}, nullptr});
  writerSig_.notify();
}

// The frame only refers to the payload, so the writer's bytes must stay in place until its ticket
// is finished or the frame is unqueued. A closed session drops the frame and leaves the ticket as
// it was, so the writer has to look at closed() itself.
void SessionImpl::sendData(const Header& h, asio::const_buffer payload, std::shared_ptr<StreamImpl> waiter) {
  if (closed_) return;
  dataQ_.push_back(Frame{h, payload, std::move(waiter)});
  writerSig_.notify();
}

// A frame that the write loop has taken is no longer in dataQ_ and is not affected, since the
// connection may be reading its payload. Frames without a waiter have a null stream and never
// match.
void SessionImpl::unqueue(const StreamImpl* s) {
  auto it = std::find_if(dataQ_.begin(), dataQ_.end(), [s](const Frame& f) { return f.stream.get() == s; });
  if (it != dataQ_.end()) dataQ_.erase(it);
}

void SessionImpl::logErr(const std::string& msg) const {
  if (cfg_.logOutput) logfile::LineLogger(cfg_.logOutput, "[ERR]").print(msg);
}

void SessionImpl::logWarn(const std::string& msg) const {
  if (cfg_.logOutput) logfile::LineLogger(cfg_.logOutput, "[WARN]").print(msg);
}

// The first caller sets the reason; later calls return at once. Setting closed_ before anything
// else also makes sendControl() and sendData() refuse new frames, so the queues cleared below stay
// empty apart from the go away. Frames already in the writer's batch are not finished here,
// because the connection still uses their bytes; writeLoop() finishes them when its write ends.
void SessionImpl::closeWith(Error why, std::optional<std::uint32_t> goAway) {
  if (closed_) return;
  closed_ = true;
  reason_ = std::move(why);
  keepAliveTimer_.cancel();
  for (auto& [id, w] : pings_) w->timer->cancel();
  // A stream the peer reset is no longer in streams_, but its writer may
  // still wait for its queued frame: wake it here.
  for (auto& f : dataQ_)
    if (f.stream) {
      f.stream->frame_.finish(ErrSessionShutdown);
      f.stream->writeSig_.notify();
    }
  dataQ_.clear();
  ctrlQ_.clear();
  ctrlRoomSig_.notify();
  // Streams point back to the session through session_, so emptying the map breaks that ownership
  // cycle. The local copy keeps them alive while they are marked and woken.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) {
    s->sessionDone_ = true;
    if (s->closeTimer_) s->closeTimer_->cancel();
    if (s->openTimer_) s->openTimer_->cancel();
    s->wakeAll();
  }
  // A stream that the peer reset before it was accepted has left streams_ but still sits in this
  // queue, so the loop above can miss it.
  for (auto& s : acceptQ_) s->sessionDone_ = true;
  acceptQ_.clear();
  acceptSig_.notify();
  // Without a running writer nobody would send the go away or close the connection afterwards, so
  // it is closed here. The frame is pushed directly because sendControl() refuses once closed_ is
  // set.
  if (goAway && writerRunning_) {
    localGoAway_ = true;
    ctrlQ_.push_back(Frame{encode(kTypeGoAway, 0, 0, *goAway), {}, nullptr});
    writerSig_.notify();  // the writer closes the connection after it
  } else {
    conn_->close();
    writerSig_.notify();
  }
}

void SessionImpl::protocolError(Error why, const std::string& msg) {
  logErr("yamux: " + msg);
  closeWith(std::move(why), kGoAwayProtocolError);
}

// Sends batches until the session is closed and both queues are empty. That order lets a go away
// queued by closeWith() go out before the connection is closed at the end.
asio::awaitable<void> SessionImpl::writeLoop() {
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
    // The byte limit is checked before a frame is added, so a batch may pass it by part of one
    // frame. With payloads of 64 KiB the batch stops at 16 frames, exactly 1 MiB, well before the
    // frame limit.
    while (!dataQ_.empty() && batch.size() < kMaxBatchFrames && bytes < kMaxBatchBytes) {
      Frame& f = dataQ_.front();
      if (f.stream) f.stream->frame_.take();
      bytes += f.payload.size();
      batch.push_back(std::move(f));
      dataQ_.pop_front();
    }
    // A second pass, because the buffers point at headers stored inside batch: they may be taken
    // only once batch has its final contents, and batch must stay untouched until the write ends.
    for (const Frame& f : batch) {
      bufs.emplace_back(f.hdr.data(), f.hdr.size());
      if (f.payload.size()) bufs.push_back(f.payload);
    }
    // A connection that takes no bytes for the write timeout is dead.
    const std::uint64_t gen = ++writeGen_;
    writeTimedOut_ = false;
    deadline.expires_after(cfg_.connectionWriteTimeout);
    // The generation number covers a timer that expires just as the write finishes: its handler
    // may already be queued when cancel() runs, but writeGen_ has moved on by then and the handler
    // does nothing.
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
    // Only now is the connection done with the payloads, so only now may the waiting writers go
    // on. They get the general shutdown error, while the specific one goes to closeWith() below.
    for (Frame& f : batch)
      if (f.stream) {
        f.stream->frame_.finish(err ? ErrSessionShutdown : Error{});
        f.stream->writeSig_.notify();
      }
    // Lets go of the streams before the loop may wait for a long time; otherwise an idle writer
    // would keep the last batch's streams alive.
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

// The need must not exceed kReadBufferSize, or there would be no room to read it into. Bytes
// beyond the need stay for later calls. With need 12, rbBeg_ 100 and rbEnd_ 105, the 5 leftover
// bytes move to the front and reading goes on until at least 12 are there. The move makes earlier
// pointers into rb_ stale.
asio::awaitable<Error> SessionImpl::fill(std::size_t need) {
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

asio::awaitable<void> SessionImpl::readLoop() {
  auto self = shared_from_this();
  Error err = co_await readFrames();
  // If the session is already closed, its reason is set and a read error is most likely just the
  // result of closing the connection. Otherwise an EOF ends the session like any failure, only
  // without a log line.
  if (closed_) co_return;
  if (!err.is(ErrEOF)) logErr("yamux: failed to read frame: " + err.text());
  closeWith(err, std::nullopt);
}

// An empty error means that the session has ended, not that a frame succeeded. closed_ is checked
// after each suspension, because any other coroutine may close the session in the meantime.
asio::awaitable<Error> SessionImpl::readFrames() {
  for (;;) {
    while (ctrlQ_.size() >= kMaxControlQueue && !closed_) co_await ctrlRoomSig_.wait();
    if (closed_) co_return Error{};
    if (auto e = co_await fill(kHeaderSize)) co_return e;
    if (closed_) co_return Error{};
    const auto* raw = reinterpret_cast<const std::uint8_t*>(rb_.get() + rbBeg_);
    // decode() copies the fields out, so the header's bytes can be given up at once; for a data
    // frame rbBeg_ then stands at the payload, where deliver() expects it.
    const auto [version, type, flags, id, length] = decode(raw);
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
        // A ping with SYN is a request and goes back with the same value. Without SYN it is an
        // answer, matched to its waiter by that value; one that comes after ping() gave up finds
        // no entry and is ignored.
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

// A normal go away only stops open() from making new streams, and existing ones carry on. Every
// other code ends the session without sending a go away in return.
void SessionImpl::handleGoAway(std::uint32_t code) {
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

// On a client, id 4 passes the parity test and id 3 is a protocol error. A refused stream still
// gives true, since the session goes on; with no entry in streams_, its frame's payload is then
// dropped by handleStreamFrame().
bool SessionImpl::incomingStream(std::uint32_t id) {
  bool peerParity = client_ ? id % 2 == 0 : id % 2 == 1;
  if (id == 0 || !peerParity) {
    protocolError(ErrInvalidStreamID, "invalid stream id in SYN: " + std::to_string(id));
    return false;
  }
  if (streams_.count(id)) {
    protocolError(ErrDuplicateStream, "duplicate stream declared: " + std::to_string(id));
    return false;
  }
  // The backlog counts only streams waiting for accept(), not all live ones.
  if (localGoAway_ || static_cast<int>(acceptQ_.size()) >= cfg_.acceptBacklog) {
    if (!localGoAway_) logWarn("yamux: backlog exceeded, forcing stream reset: " + std::to_string(id));
    sendControl(encode(kTypeWindowUpdate, kFlagRST, id, 0));
    return true;
  }
  auto s = std::make_shared<StreamImpl>(shared_from_this(), id);
  streams_.emplace(id, s);
  acceptQ_.push_back(std::move(s));
  acceptSig_.notify();
  return true;
}

asio::awaitable<Error> SessionImpl::handleStreamFrame(std::uint8_t type, std::uint16_t flags, std::uint32_t id,
                                                      std::uint32_t length) {
  if (id == 0) {
    protocolError(ErrInvalidStreamID, "stream frame on stream 0");
    co_return Error{};
  }
  // The SYN is handled before the lookup so that the same frame can also carry data, an ACK or a
  // window delta for the stream it creates.
  if ((flags & kFlagSYN) && !incomingStream(id)) co_return Error{};

  std::shared_ptr<StreamImpl> s;
  if (auto it = streams_.find(id); it != streams_.end()) s = it->second;

  // In a window update the length is a delta with no bytes behind it, so treating it as payload
  // would swallow the frames that follow.
  std::uint32_t dataLen = type == kTypeData ? length : 0;
  if (s && (flags & kFlagRST)) {
    // Both directions end now; any payload is dropped.
    s->state_ = StreamImpl::State::Reset;
    forget(id);
    if (s->closeTimer_) s->closeTimer_->cancel();
    s->wakeAll();
    s = nullptr;
  }
  // The payload is read and dropped even without a stream, since the next header starts only after
  // it.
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
      // The delta comes on top of the initial window, even when it arrives with the SYN. The sum
      // is kept in 64 bits, so large 32-bit grants do not wrap it.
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
    // The whole frame is charged against the window before its bytes arrive. inTransit_ holds the
    // part still on its way, and deliver() counts it down. Plain assignment is enough because the
    // reader handles one frame at a time.
    s->recvWindow_ -= dataLen;
    s->inTransit_ = dataLen;
    if (auto e = co_await deliver(s, dataLen)) co_return e;
    if (closed_) co_return Error{};
  }
  if (flags & kFlagFIN) {
    if (s->remoteClosed()) {
      protocolError(ErrUnexpectedFlag, "unexpected FIN flag on stream " + std::to_string(id));
      co_return Error{};
    }
    // A reset stream has left streams_: this one is open or half closed.
    s->state_ = s->localClosed() ? StreamImpl::State::Closed : StreamImpl::State::RemoteClosed;
    s->readSig_.notify();
    if (s->state_ == StreamImpl::State::Closed) {
      if (s->closeTimer_) s->closeTimer_->cancel();
      forget(id);
    }
  }
  co_return Error{};
}

// Takes exactly n bytes off the connection's stream, first from rb_, then from new reads. The
// state is looked at again on each round, because the stream may be reset while a read is
// suspended; the rest of the payload is then dropped, but still consumed.
asio::awaitable<Error> SessionImpl::deliver(std::shared_ptr<StreamImpl> s, std::size_t n) {
  while (n > 0) {
    std::size_t avail = rbEnd_ - rbBeg_;
    if (avail > 0) {
      std::size_t take = std::min(avail, n);
      if (s && !s->isReset()) {
        const char* p = rb_.get() + rbBeg_;
        s->inTransit_ -= static_cast<std::uint32_t>(take);
        // A waiting reader gets what fits and the remainder goes to the stream's own buffer, which
        // keeps the bytes in order.
        std::size_t given = s->deliverToReader(p, take);
        s->append(p + given, take - given);
      }
      rbBeg_ += take;
      n -= take;
      continue;
    }
    rbBeg_ = rbEnd_ = 0;
    // Only reached with rb_ empty, so the direct read cannot overtake buffered bytes. With 40000
    // bytes left, a buffer of 16384 or more qualifies; with 5000 left, 5000 is enough.
    // beginFill(n) caps the read at this frame's payload, so the next header never lands in the
    // reader's buffer.
    if (s && !s->isReset() && s->reader_.roomFor(std::min(n, kDirectReadMin))) {
      // The reader is waiting with room: the connection fills its buffer.
      auto r = co_await conn_->readSome(s->reader_.beginFill(n));
      s->reader_.endFill(r);
      s->readSig_.notify();
      if (!r) co_return r.error();
      s->inTransit_ -= static_cast<std::uint32_t>(*r);
      n -= *r;
      // Let the reader take its bytes and wait again, so that the next
      // read can go straight into its buffer too.
      co_await asio::post(ex_, asio::use_awaitable);
      if (closed_) co_return Error{};
      continue;
    }
    // This read may run past the frame; the surplus stays in rb_ for the frames after it.
    auto r = co_await conn_->readSome(asio::buffer(rb_.get(), kReadBufferSize));
    if (!r) co_return r.error();
    rbEnd_ = *r;
  }
  co_return Error{};
}

// The interval starts anew after each answered ping, so pings from here never overlap. With an
// interval of 30 s and a write timeout of 10 s, a silent peer is noticed about 40 s after the last
// answer. closeWith() cancels the timer, so the loop ends without waiting out the interval.
asio::awaitable<void> SessionImpl::keepAlive() {
  auto self = shared_from_this();
  for (;;) {
    keepAliveTimer_.expires_after(cfg_.keepAliveInterval);
    (void)co_await keepAliveTimer_.async_wait(kTuple);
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

// For discards at 0, 0.2, 0.7 and 1.1 s after a quiet spell, the first is logged, the next two are
// counted, and the fourth is logged with "(and 2 more since the last)". The count covers all
// streams, not just the id named in the line.
void SessionImpl::logDiscard(std::uint32_t id) {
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

namespace {

std::shared_ptr<Session> start(asio::any_io_executor ex, std::unique_ptr<Conn> conn, Config cfg, bool client) {
  auto s = std::make_shared<SessionImpl>(std::move(ex), std::move(conn), std::move(cfg), client);
  s->start();
  return s;
}

}  // namespace

}  // namespace detail

// Gives the first rule broken, or an empty error. A stream open timeout of zero is allowed and
// means that open() sets no timer, whereas the other two timeouts must be positive. The keep-alive
// interval matters only when keep-alive is on.
Error verifyConfig(const Config& cfg) {
  using Clock = std::chrono::steady_clock;
  if (cfg.acceptBacklog <= 0) return Error::New("yamux: backlog must be positive");
  if (cfg.enableKeepAlive && cfg.keepAliveInterval <= Clock::duration::zero())
    return Error::New("yamux: keep-alive interval must be positive");
  if (cfg.connectionWriteTimeout <= Clock::duration::zero())
    return Error::New("yamux: connection write timeout must be positive");
  if (cfg.streamOpenTimeout < Clock::duration::zero()) return Error::New("yamux: stream open timeout is negative");
  if (cfg.streamCloseTimeout <= Clock::duration::zero())
    return Error::New("yamux: stream close timeout must be positive");
  if (cfg.maxStreamWindowSize < kStreamWindow)
    return Error::New("yamux: max stream window size must be at least 256 KiB");
  return {};
}

namespace {

// Throws before a session exists or a coroutine is started. The connection has been moved into the
// parameter by then, so it is destroyed and the caller does not get it back.
std::shared_ptr<Session> checkedStart(asio::any_io_executor ex, std::unique_ptr<Conn> conn, Config cfg, bool client) {
  if (auto err = verifyConfig(cfg)) throw std::invalid_argument(err.text());
  return detail::start(std::move(ex), std::move(conn), std::move(cfg), client);
}

}  // namespace

// The two ends of a connection need opposite roles: with two clients, each would refuse the
// other's odd ids as a protocol error.
std::shared_ptr<Session> Client(asio::any_io_executor ex, std::unique_ptr<Conn> conn, Config cfg) {
  return checkedStart(std::move(ex), std::move(conn), std::move(cfg), true);
}

std::shared_ptr<Session> Server(asio::any_io_executor ex, std::unique_ptr<Conn> conn, Config cfg) {
  return checkedStart(std::move(ex), std::move(conn), std::move(cfg), false);
}

}  // namespace pellowbank::yamux
