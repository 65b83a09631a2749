// The front door's framing of requests and answers: a message fed in pieces,
// as it arrives from a visitor or a local site, frames exactly as when it
// arrives whole (same end, same outcome, same fields), and never unsafely.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "devserver/detail/framing.hpp"

namespace {

using pellowbank::devserver::detail::Framer;
using pellowbank::devserver::detail::feed;

struct Outcome {
  bool done = false, failed = false;
  std::size_t used = 0;
  std::string method, target, host;
  int hosts = 0, status = 0;
  bool operator==(const Outcome&) const = default;
};

template <bool isRequest>
Outcome frame(std::string_view bytes, std::size_t piece) {
  Framer<isRequest> p;
  p.header_limit(8 * 1024);
  p.body_limit(boost::none);
  p.eager(true);
  boost::beast::flat_buffer buf;
  Outcome out;
  for (std::size_t at = 0; at < bytes.size() && !p.is_done();) {
    std::size_t n = std::min(piece, bytes.size() - at);
    auto room = buf.prepare(n);
    std::copy_n(bytes.data() + at, n, static_cast<char*>(room.data()));
    buf.commit(n);
    at += n;
    boost::system::error_code ec;
    out.used += feed(p, buf, out.used, ec);
    if (ec) {
      out.failed = true;
      break;
    }
  }
  out.done = p.is_done();
  out.method = p.method;
  out.target = p.target;
  out.host = p.host;
  out.hosts = p.hosts;
  out.status = p.status;
  // Whatever the outcome, the bytes taken never exceed what arrived.
  if (out.used > bytes.size()) std::abort();
  return out;
}

template <bool isRequest>
void compare(std::string_view bytes, std::size_t piece) {
  Outcome whole = frame<isRequest>(bytes, bytes.size() + 1);
  Outcome pieces = frame<isRequest>(bytes, piece);
  // A message that frames one way frames the same way the other, to the
  // byte. A bad header that has not ended yet may be refused one way while
  // the other still waits for its end (the parser judges what it has looked
  // at); the front door then refuses it at its header limit or time limit.
  if ((whole.done || pieces.done) && !(whole == pieces)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t piece = 1 + data[0] % 37;
  if (data[0] & 0x80)
    compare<false>(bytes, piece);
  else
    compare<true>(bytes, piece);
  return 0;
}
