// Test plumbing for the development server: the server on a thread of its
// own, and on the test's side an HTTP client, signed requests, a WebSocket
// client for /connect with the handshake done by hand, a tunnel that
// forwards streams with the client's own forwarding, a small local site and
// a raw visitor of the front door. Everything runs on loopback.
#pragma once

#include "devserver/harness/connect.hpp"
#include "devserver/harness/http.hpp"
#include "devserver/harness/server.hpp"
#include "devserver/harness/site.hpp"
#include "devserver/harness/visitor.hpp"
