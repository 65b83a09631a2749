// The multiplexer's frame reader fed arbitrary bytes from the peer, in either
// role, in pieces of varying size, while streams are taken, read, written to
// and closed: it never fails unsafely and always ends once the bytes do.
#include <algorithm>
#include <cstdint>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "yamux/yamux.hpp"

namespace {

using namespace pellowbank;
namespace asio = boost::asio;

// The peer's bytes, read in pieces of 1 to 64 bytes by a schedule taken from
// the input itself; what we write goes nowhere.
class FuzzConn : public yamux::Conn {
 public:
  FuzzConn(const std::uint8_t* data, std::size_t size, std::uint8_t seed) : data_(data), size_(size), seed_(seed) {}
  asio::awaitable<Result<std::size_t>> readSome(asio::mutable_buffer buf) override {
    if (closed_ || at_ == size_) co_return ErrEOF;
    seed_ = static_cast<std::uint8_t>(seed_ * 33 + 7);
    std::size_t n = std::min({buf.size(), size_ - at_, std::size_t{1} + seed_ % 64});
    std::copy_n(data_ + at_, n, static_cast<std::uint8_t*>(buf.data()));
    at_ += n;
    co_return n;
  }
  asio::awaitable<Error> write(asio::const_buffer) override {
    if (closed_) co_return yamux::ErrSessionShutdown;
    co_return Error();
  }
  void close() override { closed_ = true; }

 private:
  const std::uint8_t* data_;
  std::size_t size_, at_ = 0;
  std::uint8_t seed_;
  bool closed_ = false;
};

asio::awaitable<void> useStream(std::shared_ptr<yamux::Stream> s) {
  char buf[256];
  for (int i = 0; i < 64; ++i) {
    auto n = co_await s->readSome(asio::buffer(buf));
    if (!n) break;
    Error e = co_await s->write(asio::buffer(buf, *n));
    if (e) break;
  }
  s->close();
}

asio::awaitable<void> acceptAll(std::shared_ptr<yamux::Session> session) {
  for (int i = 0; i < 1024; ++i) {
    auto s = co_await session->accept();
    if (!s) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, useStream(std::move(*s)), asio::detached);
  }
}

asio::awaitable<void> openOne(std::shared_ptr<yamux::Session> session) {
  auto s = co_await session->open();
  if (!s) co_return;
  Error e = co_await (*s)->write(asio::buffer("hello", 5));
  if (!e) co_await useStream(std::move(*s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  asio::io_context io;
  yamux::Config cfg;
  cfg.enableKeepAlive = false;
  auto conn = std::make_unique<FuzzConn>(data + 1, size - 1, data[0]);
  auto session = data[0] & 1 ? yamux::Client(io.get_executor(), std::move(conn), cfg)
                             : yamux::Server(io.get_executor(), std::move(conn), cfg);
  asio::co_spawn(io, acceptAll(session), asio::detached);
  asio::co_spawn(io, openOne(session), asio::detached);
  io.run();
  session->close();
  io.restart();
  io.run();
  return 0;
}
