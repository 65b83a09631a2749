// What a stream's reader and writer hand to the session and back, each as a
// small state with its moves in one place. Network thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <boost/asio/buffer.hpp>

#include "base/error.hpp"
#include "base/result.hpp"

namespace pellowbank::yamux::detail {

// The buffer of a reader waiting for bytes, lent to the session, which fills
// it with a copy of bytes at hand or by reading the connection into it:
//   none   -> lent     the reader waits (lend)
//   lent   -> filled   the session copies bytes in (copyIn)
//   lent   -> filling  the session reads the connection into it (beginFill)
//   filling-> filled   that read brought bytes (endFill); none when it
//                      brought none; lent again when it failed
//   lent   -> none     the reader wakes without bytes (withdraw)
//   filled -> none     the reader takes its bytes (take)
// While filling, the buffer is the connection's: the reader waits for the
// read to end, cancelled or not.
class LentBuffer {
 public:
  enum class State { none, lent, filling, filled };

  State state() const { return state_; }
  // Bytes in the reader's buffer that it has not taken yet.
  std::size_t held() const { return state_ == State::filled ? filled_ : 0; }

  void lend(boost::asio::mutable_buffer buf) {
    buf_ = buf;
    state_ = State::lent;
  }
  void withdraw() {
    if (state_ != State::lent) return;
    buf_ = {};
    state_ = State::none;
  }
  // Copies what fits of n bytes; gives the count (0 unless lent).
  std::size_t copyIn(const char* p, std::size_t n) {
    if (state_ != State::lent || n == 0) return 0;
    filled_ = std::min(n, buf_.size());
    std::memcpy(buf_.data(), p, filled_);
    state_ = filled_ > 0 ? State::filled : State::none;
    return filled_;
  }
  // Whether a read of the connection may go straight into the buffer: it is
  // lent and has room for at least `least` bytes.
  bool roomFor(std::size_t least) const { return state_ == State::lent && buf_.size() >= least; }
  boost::asio::mutable_buffer beginFill(std::size_t most) {
    state_ = State::filling;
    return boost::asio::buffer(buf_.data(), std::min(most, buf_.size()));
  }
  void endFill(const Result<std::size_t>& read) {
    if (!read) {
      state_ = State::lent;
      return;
    }
    filled_ = *read;
    state_ = filled_ > 0 ? State::filled : State::none;
  }
  // The bytes filled, now the reader's (empty when none were).
  boost::asio::const_buffer take() {
    boost::asio::const_buffer got(buf_.data(), held());
    filled_ = 0;
    buf_ = {};
    state_ = State::none;
    return got;
  }

 private:
  State state_ = State::none;
  boost::asio::mutable_buffer buf_;
  std::size_t filled_ = 0;
};

// The data frame of a stream's current write, between the writer and the
// session's write loop:
//   idle    -> queued   the writer queues a frame (queue)
//   queued  -> taken    the write loop takes it into a batch (take)
//   queued|taken -> done   written, or failed with the session (finish)
//   queued  -> idle     the writer takes it back: cancelled, or `late`
//                       (still queued when the write timeout came)
// A taken frame is waited for whatever else happens: the connection reads
// the writer's bytes until it is done.
class FrameTicket {
 public:
  enum class State { idle, queued, taken, done };

  State state() const { return state_; }
  bool late() const { return late_; }
  const Error& error() const { return err_; }
  // Tells this frame's timer from an earlier frame's.
  std::uint64_t number() const { return number_; }

  void queue() {
    state_ = State::queued;
    late_ = false;
    err_ = {};
    ++number_;
  }
  void take() {
    if (state_ == State::queued) state_ = State::taken;
  }
  void finish(Error err) {
    state_ = State::done;
    err_ = std::move(err);
  }
  // The write timeout came for frame `number`; true when it is still queued.
  bool timeUp(std::uint64_t number) {
    if (number != number_ || state_ != State::queued) return false;
    late_ = true;
    return true;
  }
  void takeBack() { state_ = State::idle; }

 private:
  State state_ = State::idle;
  bool late_ = false;
  std::uint64_t number_ = 0;
  Error err_;
};

}  // namespace pellowbank::yamux::detail
