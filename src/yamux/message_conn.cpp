/*
 * Adapts a transport of whole messages to the byte stream a session uses: reads skip empty
 * messages, and writes go out as runs of whole buffers, one message per run.
 */
#include "yamux/message_conn.hpp"

namespace pellowbank::yamux {

namespace asio = boost::asio;

std::vector<std::span<const asio::const_buffer>> messageRuns(std::span<const asio::const_buffer> bufs,
                                                             std::size_t limit) {
  std::vector<std::span<const asio::const_buffer>> runs;
  std::size_t start = 0, bytes = 0;
  for (std::size_t i = 0; i < bufs.size(); ++i) {
    // With limit 100, buffers of 60, 30, 20 and 150 bytes give runs of 90, 20 and 150. The test i
    // > start keeps a leading oversized buffer from producing an empty run.
    if (i > start && bytes + bufs[i].size() > limit) {
      runs.push_back(bufs.subspan(start, i - start));
      start = i;
      bytes = 0;
    }
    bytes += bufs[i].size();
  }
  if (start < bufs.size()) runs.push_back(bufs.subspan(start));
  return runs;
}

boost::asio::awaitable<Result<std::size_t>> MessageConn::readSome(boost::asio::mutable_buffer buf) {
  // With no room in buf the count could not rise above 0, so the loop below would have no
  // successful way out.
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
