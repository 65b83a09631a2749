// Connections for the HTTP client and the WebSocket: name resolution and TCP
// connect bounded by a Context, through the environment's proxy when it has
// one (proxy.hpp, reached with CONNECT), with TLS when the target asks for it
// (tls.hpp); and the errors they give. lookupHost, connectFirst and
// joinHostPort serve the tunnel's local connections too.
//
// Threading: every coroutine here runs on the network executor; a Context may
// end from any thread (its end is posted to the executor).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "base/context.hpp"
#include "base/context_asio.hpp"
#include "base/result.hpp"
#include "transport/target.hpp"

namespace pellowbank::transport {

// Resolves host and connects to each address in turn until one answers.
boost::asio::awaitable<Result<tcp::socket>> dialTCP(Context ctx, std::string host, std::string port);
// The two halves of dialTCP, for a caller that keeps the addresses a while:
// the addresses host resolves to (never empty), and a connection to the first
// of them that answers (no Nagle delay).
boost::asio::awaitable<Result<std::vector<tcp::endpoint>>> lookupHost(Context ctx, std::string host, std::string port);
boost::asio::awaitable<Result<tcp::socket>> connectFirst(Context ctx, std::span<const tcp::endpoint> addresses);

// A connection to the target through the environment's proxy if any, with
// TLS when the target asks for it.
boost::asio::awaitable<Result<Stream>> dial(Context ctx, Target target);

// Closes the connection at once (no TLS close_notify, no waiting).
void closeStream(Stream& s);
tcp::socket& lowestLayer(Stream& s);

// The error of an operation that stopped because its context ended: the
// context's error stays in the chain, the text reads "<prefix>: i/o timeout"
// or "<prefix>: operation was canceled".
Error contextEnded(const Context& ctx, const std::string& prefix);

// Errors in the manner of the network library our texts follow.
// "<op>: <system message>", a NetError (timeout when the system says so)
// around a SysError-like cause.
Error netError(std::string_view op, const boost::system::error_code& ec);
// "use of closed network connection": an operation on a connection that was
// closed on our side.
extern const Error ErrNetClosing;

}  // namespace pellowbank::transport
