// The local site, a child process of its own: with 10,000 requests in
// progress, the visitors' and the site's descriptors would not fit in one.
// GET /small: a 13-byte answer; GET /bytes/N: N bytes; POST /upload: reads
// the body, answers with its length; GET /slow: held until GET /release;
// GET /held: how many /slow requests arrived since the last release. It
// closes the connection after an answer when the request asks it to
// (HTTP/1.0 without keep-alive, or "Connection: close").
#pragma once

#include <string>

namespace pellowbank::bench::tunnel {

// The site's own process: prints its port, serves until SIGTERM (at most
// half an hour). It listens on `address` (loopback unless reached from
// another host).
int runSite(const std::string& address = "127.0.0.1");

}  // namespace pellowbank::bench::tunnel
