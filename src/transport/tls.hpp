// TLS over a connected socket: the system's trust (or, on Windows, its
// chain engine), TLS 1.2 or later, SNI and the server's name or address
// checked.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/result.hpp"
#include "transport/target.hpp"

namespace pellowbank::transport {

// The handshake as a client of `host` (a name or an address literal),
// bounded by ctx. "tls: failed to verify certificate: ..." for a chain or
// name that does not verify.
boost::asio::awaitable<Result<TlsStream>> tlsHandshake(Context ctx, tcp::socket sock, const std::string& host);

#ifndef _WIN32
// Adds a trusted root (PEM) to the verifier, next to the system's. For tests
// that run TLS servers with a certificate authority of their own. (Windows
// asks its chain engine: tests there add roots to the ROOT store.)
Error trustRootForTesting(std::string_view pem);
#endif

}  // namespace pellowbank::transport
