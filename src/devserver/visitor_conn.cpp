/*
 * Carries one visitor's socket: read() gathers input in in_, write() sends under a time limit, and
 * failures come back as values. refuse() answers with a plain-text page and sets refused_.
 * finish() comes last and looks at that flag to choose whether to linger before closing.
 */
#include "devserver/detail/visitor_conn.hpp"

#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/await.hpp"
#include "devserver/detail/linger.hpp"

namespace pellowbank::devserver::detail {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string page(unsigned status, std::string_view reason, std::string_view text) {
  std::string body = "pellowbank: " + std::string(text) + "\n";
  // The length counts the prefix and newline too: the text "no" gives a body of 15 bytes.
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

}  // namespace

VisitorConn::VisitorConn(tcp::socket socket, Clock::duration writeLimit)
    : sock_(std::move(socket)), deadlines_(sock_), writeLimit_(writeLimit) {}

// A limit of zero sets no deadline. Bytes are committed to in_ only on success, so a failed read
// leaves the buffered input as it was.
asio::awaitable<VisitorConn::ReadResult> VisitorConn::read(Clock::duration limit, std::size_t most) {
  auto buf = in_.prepare(most);
  ReadResult r;
  const bool limited = limit != Clock::duration::zero();
  if (limited) deadlines_.set(SocketDeadlines::Read, Clock::now() + limit);
  std::tie(r.ec, r.n) = co_await sock_.async_read_some(buf, kTuple);
  if (limited) {
    deadlines_.clear(SocketDeadlines::Read);
    // Tells an expired deadline from other failures. A read that succeeded just as time ran out
    // still counts as data.
    if (r.ec && deadlines_.expired(SocketDeadlines::Read)) {
      r.timedOut = true;
      r.ec = asio::error::timed_out;
      co_return r;
    }
  }
  if (!r.ec) in_.commit(r.n);
  co_return r;
}

asio::awaitable<bool> VisitorConn::write(const void* data, std::size_t n) {
  // One deadline covers the whole buffer, however many sends async_write needs.
  deadlines_.set(SocketDeadlines::Write, Clock::now() + writeLimit_);
  auto [ec, written] = co_await asio::async_write(sock_, asio::buffer(data, n), kTuple);
  deadlines_.clear(SocketDeadlines::Write);
  co_return !ec;
}

asio::awaitable<void> VisitorConn::refuse(unsigned status, std::string_view reason, std::string_view text) {
  refused_ = true;
  // The page must stay in this coroutine's frame, since write() takes only a pointer to it.
  auto p = page(status, reason, text);
  co_await write(p.data(), p.size());
}

void VisitorConn::cancel() {
  boost::system::error_code ec;
  sock_.cancel(ec);
}

void VisitorConn::close() {
  boost::system::error_code ec;
  sock_.close(ec);
}

void VisitorConn::shutdownSend() {
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> VisitorConn::finish() {
  if (refused_) co_await lingerClose(sock_);
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  sock_.close(ec);
}

}  // namespace pellowbank::devserver::detail
