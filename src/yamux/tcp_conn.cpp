/*
 * Lets a session run over a connected TCP socket: reads, single writes and gather writes await
 * Asio and turn a failed operation into an Error through one helper, whose wording depends on
 * whether close() has run.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/ascii.hpp"
#include "base/await.hpp"
#include "yamux/yamux.hpp"

namespace pellowbank::yamux {

namespace asio = boost::asio;

namespace {
class TcpConn final : public Conn {
 public:
  explicit TcpConn(asio::ip::tcp::socket s) : s_(std::move(s)) {
    // Window updates and pings are small and must not wait for more bytes.
    boost::system::error_code ignored;
    s_.set_option(asio::ip::tcp::no_delay(true), ignored);
  }

  asio::awaitable<Result<std::size_t>> readSome(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await s_.async_read_some(buf, kTuple);
    // The byte count is looked at before the error code, so bytes that did arrive reach the caller
    // whatever ec says.
    if (n > 0) co_return n;
    if (ec == asio::error::eof) co_return ErrEOF;
    co_return fail("read", ec);
  }

  asio::awaitable<Error> write(asio::const_buffer buf) override {
    auto [ec, n] = co_await asio::async_write(s_, buf, kTuple);
    co_return ec ? fail("write", ec) : Error{};
  }

  asio::awaitable<Error> writev(std::span<const asio::const_buffer> bufs) override {
    auto [ec, n] = co_await asio::async_write(s_, bufs, kTuple);
    co_return ec ? fail("write", ec) : Error{};
  }

  void close() override {
    if (closed_) return;
    // Set before the socket closes: operations that the close aborts resume in fail() and find it
    // true.
    closed_ = true;
    boost::system::error_code ignored;
    s_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    s_.close(ignored);
  }

 private:
  Error fail(const char* op, const boost::system::error_code& ec) const {
    std::string msg = closed_ ? "use of closed network connection" : ascii::lowerFirstWord(ec.message());
    std::string text = std::string(op) + " tcp: " + msg;
    // Only the system's timed_out marks the NetError as a timeout. A read pending at close() gives
    // "read tcp: use of closed network connection".
    return Error::Typed(NetError{ec == asio::error::timed_out}, std::move(text));
  }

  asio::ip::tcp::socket s_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Conn> tcpConn(asio::ip::tcp::socket socket) { return std::make_unique<TcpConn>(std::move(socket)); }

}  // namespace pellowbank::yamux
