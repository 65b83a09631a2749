// The control listener's HTTP: its requests, and writing its own answers.
#pragma once

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/await.hpp"

namespace pellowbank::devserver::detail {

// A request to the control listener, read whole (its body is bounded).
using Request = boost::beast::http::request<boost::beast::http::string_body>;

// The answer, with its length set, under a time limit. A failed write is not
// reported: the connection's next read fails, or its close drops it.
template <class Stream>
boost::asio::awaitable<void> writeAnswer(Stream& stream,
                                         boost::beast::http::response<boost::beast::http::string_body>& res) {
  res.prepare_payload();
  boost::beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  co_await boost::beast::http::async_write(stream, res, kTuple);
}

}  // namespace pellowbank::devserver::detail
