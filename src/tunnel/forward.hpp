// Forwarding one public request: the stream's bytes to the local site and the
// answer back, unchanged, with a 502 of our own when the local site fails.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tunnel/events.hpp"
#include "yamux/yamux.hpp"

namespace pellowbank::client {

// Runs on the network executor until the forwarding is over; owns the stream
// and closes it last. Calls the callback at most once.
boost::asio::awaitable<void> handleStream(std::shared_ptr<yamux::Stream> stream, std::string localAddr,
                                          EventCallback callback);

// Method and path of a request line (empty when missing).
std::pair<std::string, std::string> splitRequestLine(std::string_view line);

// "HTTP/1.1 200 OK\r\n" gives "200 OK".
std::string statusSummary(std::string_view line);

// The whole 502 answer for a message.
std::string localErrorAnswer(std::string_view message);
boost::asio::awaitable<Error> writeLocalError(yamux::Stream& sink, std::string_view message);

// A request line longer than this (no line feed within it) is not HTTP any
// real client sends; the stream is reset without an answer or an event.
constexpr std::size_t kMaxRequestLine = 1 << 20;

}  // namespace pellowbank::client
