// Test plumbing for the multiplexer: an in-memory pipe Conn, a raw peer that
// speaks frames by hand, a loopback TCP pair, and a runner for coroutine
// test bodies.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/await.hpp"
#include "base/writer.hpp"
#include "support/capture_writer.hpp"
#include "support/coro_test.hpp"
#include "yamux/yamux.hpp"

namespace pellowbank::yamux::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pellowbank::testing::eventually;
using pellowbank::testing::sleep;

// Runs a coroutine test body on a fresh io_context, for at most `limit`.
inline void runAsync(std::function<asio::awaitable<void>(asio::any_io_executor)> body,
                     std::chrono::steady_clock::duration limit = 20s) {
  asio::io_context ioc;
  pellowbank::testing::runOn(ioc, [&] { return body(ioc.get_executor()); }, limit);
  // Let closed sessions wind down; whatever still waits is dropped.
  ioc.run_for(200ms);
}

// One direction of an in-memory pipe.
struct PipeDir {
  explicit PipeDir(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  std::deque<std::string> chunks;
  std::size_t off = 0;  // into chunks.front()
  bool eof = false;     // the writer is gone: reads end after the data
  Error endErr;         // what reads give at the end (ErrEOF when unset)
  asio::steady_timer wake;
};

struct Pipe {
  explicit Pipe(const asio::any_io_executor& ex) : dir{PipeDir(ex), PipeDir(ex)} {}
  PipeDir dir[2];
  bool stallWrites[2] = {false, false};  // writes from that side never finish
};

// An end of a Pipe. Side 0 writes dir[0] and reads dir[1].
class PipeConn : public Conn {
 public:
  PipeConn(std::shared_ptr<Pipe> p, int side) : p_(std::move(p)), side_(side) {}
  ~PipeConn() override { close(); }

  asio::awaitable<Result<std::size_t>> readSome(asio::mutable_buffer buf) override {
    auto keep = p_;
    PipeDir& in = p_->dir[1 - side_];
    for (;;) {
      if (closed_) co_return Error::Typed(NetError{}, "io: read/write on closed pipe");
      if (!in.chunks.empty()) {
        std::size_t n = 0;
        auto* out = static_cast<char*>(buf.data());
        while (n < buf.size() && !in.chunks.empty()) {
          std::string& c = in.chunks.front();
          std::size_t k = std::min(buf.size() - n, c.size() - in.off);
          std::memcpy(out + n, c.data() + in.off, k);
          n += k;
          in.off += k;
          if (in.off == c.size()) {
            in.chunks.pop_front();
            in.off = 0;
          }
        }
        co_return n;
      }
      if (in.eof) co_return in.endErr ? in.endErr : ErrEOF;
      (void)co_await in.wake.async_wait(kTuple);
    }
  }

  asio::awaitable<Error> write(asio::const_buffer buf) override {
    auto keep = p_;
    PipeDir& out = p_->dir[side_];
    while (p_->stallWrites[side_] && !closed_) {
      asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
      (void)co_await t.async_wait(kTuple);
    }
    if (closed_ || out.eof) co_return Error::Typed(NetError{}, "io: read/write on closed pipe");
    out.chunks.emplace_back(static_cast<const char*>(buf.data()), buf.size());
    out.wake.cancel();
    co_return Error{};
  }

  void close() override { closeWith(Error{}); }

  // Closes this end; the other end's reads give `err` after the data.
  void closeWith(Error err) {
    if (closed_) return;
    closed_ = true;
    p_->dir[side_].eof = true;
    p_->dir[side_].endErr = err;
    p_->dir[side_].wake.cancel();
    p_->dir[1 - side_].wake.cancel();
  }

 private:
  std::shared_ptr<Pipe> p_;
  int side_;
  bool closed_ = false;
};

struct PipePair {
  std::shared_ptr<Pipe> pipe;
  PipeConn* a;  // owned by whoever takes `aConn`
  PipeConn* b;
  std::unique_ptr<PipeConn> aConn, bConn;
};

inline PipePair makePipe(const asio::any_io_executor& ex) {
  PipePair p;
  p.pipe = std::make_shared<Pipe>(ex);
  p.aConn = std::make_unique<PipeConn>(p.pipe, 0);
  p.bConn = std::make_unique<PipeConn>(p.pipe, 1);
  p.a = p.aConn.get();
  p.b = p.bConn.get();
  return p;
}

// A connected loopback TCP pair.
inline asio::awaitable<std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket>> tcpPair(
    asio::any_io_executor clientEx, asio::any_io_executor serverEx) {
  asio::ip::tcp::acceptor acc(serverEx, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket c(clientEx);
  auto [ec1] = co_await c.async_connect(acc.local_endpoint(), kTuple);
  EXPECT_FALSE(ec1) << ec1.message();
  auto [ec2, s] = co_await acc.async_accept(serverEx, kTuple);
  EXPECT_FALSE(ec2) << ec2.message();
  co_return std::pair{std::move(c), std::move(s)};
}

// Frames by hand.
enum : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum : std::uint16_t { kSYN = 1, kACK = 2, kFIN = 4, kRST = 8 };

inline std::string frame(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                         std::string_view payload = {}, std::uint8_t version = 0) {
  std::string f(12, '\0');
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  f[0] = static_cast<char>(version);
  f[1] = static_cast<char>(type);
  f[2] = static_cast<char>(flags >> 8);
  f[3] = static_cast<char>(flags);
  put32(4, id);
  put32(8, length);
  f += payload;
  return f;
}
inline std::string dataFrame(std::uint32_t id, std::string_view payload, std::uint16_t flags = 0) {
  return frame(kData, flags, id, static_cast<std::uint32_t>(payload.size()), payload);
}

struct RawFrame {
  std::uint8_t version = 0, type = 0;
  std::uint16_t flags = 0;
  std::uint32_t id = 0, length = 0;
  std::string payload;
};

// The far end of a session, driven frame by frame.
class RawPeer {
 public:
  explicit RawPeer(std::unique_ptr<Conn> c) : conn_(std::move(c)) {}

  asio::awaitable<Error> send(std::string bytes) { co_return co_await conn_->write(asio::buffer(bytes)); }

  // The next frame, with its payload for data frames.
  asio::awaitable<Result<RawFrame>> next() {
    if (auto e = co_await need(12)) co_return e;
    RawFrame f;
    auto* h = reinterpret_cast<const std::uint8_t*>(buf_.data());
    f.version = h[0];
    f.type = h[1];
    f.flags = static_cast<std::uint16_t>(h[2] << 8 | h[3]);
    f.id = std::uint32_t(h[4]) << 24 | std::uint32_t(h[5]) << 16 | std::uint32_t(h[6]) << 8 | h[7];
    f.length = std::uint32_t(h[8]) << 24 | std::uint32_t(h[9]) << 16 | std::uint32_t(h[10]) << 8 | h[11];
    buf_.erase(0, 12);
    if (f.type == kData) {
      if (auto e = co_await need(f.length)) co_return e;
      f.payload = buf_.substr(0, f.length);
      buf_.erase(0, f.length);
    }
    co_return f;
  }

  // The next frame that is not a ping request (those are answered).
  asio::awaitable<Result<RawFrame>> nextAnswering() {
    for (;;) {
      auto f = co_await next();
      if (!f || f->type != kPing || !(f->flags & kSYN)) co_return f;
      (void)co_await send(frame(kPing, kACK, 0, f->length));
    }
  }

  Conn& conn() { return *conn_; }

 private:
  asio::awaitable<Error> need(std::size_t n) {
    char tmp[65536];
    while (buf_.size() < n) {
      auto r = co_await conn_->readSome(asio::buffer(tmp));
      if (!r) co_return r.error();
      buf_.append(tmp, *r);
    }
    co_return Error{};
  }

  std::unique_ptr<Conn> conn_;
  std::string buf_;
};

using BufferWriter = pellowbank::testing::CaptureWriter;

class StderrWriter : public Writer {
 public:
  Error write(std::string_view data) override {
    std::fwrite(data.data(), 1, data.size(), stderr);
    return {};
  }
};

// Short timings for tests.
inline Config testConfig() {
  Config c;
  c.enableKeepAlive = false;
  c.connectionWriteTimeout = 2s;
  if (std::getenv("YAMUX_TEST_LOG")) c.logOutput = std::make_shared<StderrWriter>();
  return c;
}

// Reads until EOF or an error; gives what came and the final error.
inline asio::awaitable<std::pair<std::string, Error>> readAll(Stream& s, std::size_t chunk = 65536) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    auto r = co_await s.readSome(asio::buffer(buf));
    if (!r) co_return std::pair{out, r.error()};
    out.append(buf.data(), *r);
  }
}

// The error of one read (none if bytes came).
inline asio::awaitable<Error> readOnce(Stream& s) {
  char b[64];
  co_return (co_await s.readSome(asio::buffer(b))).error();
}

inline asio::awaitable<Result<std::string>> readExactly(Stream& s, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    auto r = co_await s.readSome(asio::buffer(out.data() + got, n - got));
    if (!r) co_return r.error();
    got += *r;
  }
  co_return out;
}

}  // namespace pellowbank::yamux::test
