// What the development server's test harness shares: includes, names and
// the coroutine runner.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/await.hpp"
#include "crypto/crypto.hpp"
#include "devserver/devserver.hpp"
#include "protocol/api.hpp"
#include "protocol/handshake.hpp"
#include "support/capture_writer.hpp"
#include "support/coro_test.hpp"
#include "tunnel/forward.hpp"
#include "yamux/yamux.hpp"

namespace pellowbank::devserver::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using pellowbank::testing::eventually;
using pellowbank::testing::runOn;
using pellowbank::testing::sleep;

// Runs a coroutine test body on a fresh io_context, for at most `limit`.
inline void runAsync(std::function<asio::awaitable<void>()> body, std::chrono::steady_clock::duration limit = 20s) {
  // Gathers the includes and short names that the harness headers build on, and gives tests a
  // plain function that drives a coroutine to its end. The context is local to the call, so
  // nothing carries over between bodies: when it is destroyed, operations still pending on it,
  // such as those of detached coroutines, are dropped with it.
  asio::io_context ioc;
  // A lambda coroutine reaches its captures through the lambda object, so the function has to stay
  // alive until the body ends; moving it hands it on to runOn().
  runOn(ioc, std::move(body), limit);
}

}  // namespace pellowbank::devserver::test
