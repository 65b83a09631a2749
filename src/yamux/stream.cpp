// A stream: its receive buffer and window, reads that may take bytes
// straight off the connection, and writes bounded by the peer's window.
#include <algorithm>
#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "base/context.hpp"
#include "base/scope_exit.hpp"
#include "yamux/detail/session_impl.hpp"

namespace pellowbank::yamux::detail {

namespace asio = boost::asio;

StreamImpl::StreamImpl(std::shared_ptr<SessionImpl> session, std::uint32_t id)
    : session_(std::move(session)),
      id_(id),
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
  std::size_t k = reader_.copyIn(p, n);
  if (k > 0) readSig_.notify();
  return k;
}

void StreamImpl::sendWindowUpdate(std::uint16_t flags) {
  if (sessionDone_ || isReset() || session_->closed()) return;
  // After the peer's FIN no more data comes, so no more window is needed.
  if (remoteClosed() && flags == 0) return;
  const std::uint32_t max = std::max(session_->cfg().maxStreamWindowSize, kStreamWindow);
  // Bytes of a frame still on their way count as held: granting window for
  // them would let the peer send more than we can hold.
  std::uint64_t held = buffered() + reader_.held() + inTransit_ + recvWindow_;
  std::uint32_t delta = held < max ? static_cast<std::uint32_t>(max - held) : 0;
  // An update every quarter of the window, not every half: over a link with
  // a long round trip, the window a sender sees is the whole less what was
  // read but not yet granted, so a smaller step keeps more of it in flight
  // (at 80 ms, about 2.9 MB/s a stream against 2.5), for one 12-byte frame
  // per 64 KiB read.
  if (delta < max / 4 && flags == 0) return;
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
  ScopeExit release([this] {
    readBusy_ = false;
    readSig_.notify();
  });
  for (;;) {
    if (reader_.state() == LentBuffer::State::filling) {  // the connection reads into our buffer
      co_await readSig_.wait();
      continue;
    }
    reader_.withdraw();
    if (cancelled(cancel)) {
      // Bytes already in the caller's buffer go back in front of the rest:
      // the caller never sees a cancelled read's bytes.
      auto back = reader_.take();
      const char* p = static_cast<const char*>(back.data());
      rbuf_.insert(rbuf_.begin() + static_cast<std::ptrdiff_t>(rpos_), p, p + back.size());
      co_return ErrCanceled;
    }
    // A reset ends reading at once: what arrived before it is dropped.
    if (isReset()) {
      rbuf_.clear();
      rpos_ = 0;
      (void)reader_.take();
      co_return ErrStreamReset;
    }
    if (auto got = reader_.take(); got.size() > 0) {
      sendWindowUpdate(0);
      co_return got.size();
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
    if (remoteClosed()) co_return ErrEOF;
    if (sessionDone_) co_return ErrSessionShutdown;
    reader_.lend(buf);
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
  ScopeExit release([this] {
    writeBusy_ = false;
    writeSig_.notify();
  });

  const char* p = static_cast<const char*>(buf.data());
  std::size_t left = buf.size();
  while (left > 0) {
    for (;;) {
      if (isReset()) co_return ErrStreamReset;
      if (localClosed()) co_return ErrStreamClosed;
      if (sessionDone_ || session_->closed()) co_return ErrSessionShutdown;
      if (sendWindow_ > 0) break;
      if (cancelled(cancel)) co_return ErrCanceled;
      co_await writeSig_.wait();
    }
    auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>({sendWindow_, left, kMaxSentPayload}));
    sendWindow_ -= n;
    frame_.queue();
    session_->sendData(encode(kTypeData, 0, id_, n), asio::buffer(p, n), self);

    asio::steady_timer timer(session_->executor(), session_->cfg().connectionWriteTimeout);
    timer.async_wait([self, number = frame_.number()](boost::system::error_code ec) {
      if (!ec && self->frame_.timeUp(number)) self->writeSig_.notify();
    });
    for (;;) {
      co_await writeSig_.wait();
      if (frame_.state() != FrameTicket::State::queued) {
        if (frame_.state() == FrameTicket::State::done) break;
        continue;  // taken: the connection reads our bytes until it is done
      }
      if (frame_.late() || cancelled(cancel)) break;
    }
    timer.cancel();
    if (frame_.state() == FrameTicket::State::queued) {
      // Take it back: the bytes never left.
      session_->unqueue(this);
      frame_.takeBack();
      sendWindow_ += n;
      co_return cancelled(cancel) ? ErrCanceled : ErrConnectionWriteTimeout;
    }
    if (frame_.error()) co_return frame_.error();
    p += n;
    left -= n;
  }
  co_return Error{};
}

void StreamImpl::close() {
  if (isReset() || localClosed() || sessionDone_ || session_->closed()) return;
  state_ = remoteClosed() ? State::Closed : State::LocalClosed;
  writeSig_.notify();
  session_->sendData(encode(kTypeWindowUpdate, kFlagFIN, id_, 0), {}, nullptr);
  if (state_ == State::Closed) {
    session_->forget(id_);
    return;
  }
  // The peer gets streamCloseTimeout to close its half; then the stream is
  // reset so that it cannot linger for ever.
  closeTimer_ = std::make_unique<asio::steady_timer>(session_->executor(), session_->cfg().streamCloseTimeout);
  closeTimer_->async_wait([w = weak_from_this()](boost::system::error_code ec) {
    auto s = w.lock();
    if (ec || !s || s->remoteClosed() || s->isReset() || s->sessionDone_) return;
    s->reset();
  });
}

void StreamImpl::reset() {
  if (isReset() || sessionDone_ || session_->closed() || state_ == State::Closed) return;
  state_ = State::Reset;
  session_->sendData(encode(kTypeWindowUpdate, kFlagRST, id_, 0), {}, nullptr);
  session_->forget(id_);
  if (closeTimer_) closeTimer_->cancel();
  if (openTimer_) openTimer_->cancel();
  wakeAll();
}

}  // namespace pellowbank::yamux::detail
