#include "yamux/message_conn.hpp"

namespace pellowbank::yamux {

boost::asio::awaitable<Result<std::size_t>> MessageConn::readSome(boost::asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return std::size_t{0};
  for (;;) {
    bool text = false;
    auto n = co_await readPayload(buf, text);
    if (!n) co_return n.error();
    if (text) co_return refuseText();
    if (*n > 0) co_return *n;
  }
}

boost::asio::awaitable<Error> MessageConn::write(boost::asio::const_buffer buf) {
  co_return co_await writev(std::span(&buf, 1));
}

boost::asio::awaitable<Error> MessageConn::writev(std::span<const boost::asio::const_buffer> bufs) {
  for (auto run : messageRuns(bufs)) {
    auto err = co_await writeMessage(run);
    if (err) co_return err;
  }
  co_return Error();
}

}  // namespace pellowbank::yamux
