// pellowbank-sample-site: a small local web site for the demo and for trying
// a tunnel by hand. Serves one page on 127.0.0.1.
//   pellowbank-sample-site [--port PORT]   (0 picks a free port; printed on stdout)
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/await.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using pellowbank::kTuple;

namespace {

constexpr const char* kPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Hello from a local site</title></head>
<body style="font-family:system-ui,sans-serif;margin:3rem">
<h1>Hello from a local site</h1>
<p>This page is served by a program on the tunnel owner's computer.</p>
</body></html>
)";

// Answers requests on one connection until a read or write fails or keep-alive ends. The socket is
// taken by value, so the coroutine owns it and closes it on return.
asio::awaitable<void> serve(tcp::socket socket) {
  boost::beast::tcp_stream stream(std::move(socket));
  // Kept across rounds, because one read can also take in the start of the next request.
  boost::beast::flat_buffer buffer;
  for (;;) {
    // Renewed each round, this is one limit for reading a request and writing its response. A
    // connection idle for 30 seconds therefore ends with an error in ec.
    stream.expires_after(std::chrono::seconds(30));
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, kTuple);
    if (ec) co_return;
    http::response<http::string_body> res;
    res.version(req.version());
    // Set after the version, which decides the default: HTTP/1.1 stays open unless told otherwise,
    // HTTP/1.0 closes.
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, "text/html; charset=utf-8");
    // The whole target is compared, so "/?a=1" gets the 404 answer.
    if (req.target() == "/" || req.target() == "/index.html") {
      res.result(http::status::ok);
      res.body() = kPage;
    } else {
      res.result(http::status::not_found);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "not found\n";
    }
    // Derives Content-Length from the body, so it has to follow the last change to it.
    res.prepare_payload();
    std::cerr << req.method_string() << " " << req.target() << " -> " << res.result_int() << "\n";
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    if (wec || !res.keep_alive()) co_return;
  }
}

// Each connection runs in its own coroutine, so a slow client does not hold up the next accept.
// The acceptor is held by reference and has to outlive this coroutine's run.
asio::awaitable<void> listen(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::cerr << "usage: pellowbank-sample-site [--port PORT]\n";
      return 2;
    }
  }
  asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor acceptor(io);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  // The comma runs open first and then tests ec. Each later step is skipped after a failure, so
  // the first error is the one reported. The address option has to be set before bind to take
  // effect.
  if (acceptor.open(ep.protocol(), ec), !ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "pellowbank-sample-site: " << ec.message() << "\n";
    return 1;
  }
  // Printed once the socket is listening, so a program waiting for this line can connect at once.
  // The port is read back from the socket because 0 lets the system choose, and endl flushes it
  // even into a pipe.
  std::cout << "site http://127.0.0.1:" << acceptor.local_endpoint().port() << std::endl;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  asio::co_spawn(io, listen(acceptor), asio::detached);
  io.run();
  return 0;
}
