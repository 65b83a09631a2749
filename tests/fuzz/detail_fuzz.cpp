// The inspector's capture and detail on any bytes, fed in any pieces: the
// first byte says where the request ends and the answer starts, each next
// byte how long a piece is. The tap must keep within its limits, the detail
// must be valid JSON for both shells' commands, and a replay's request must
// be built or refused, never crash.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json/parse.hpp>

#include "tunnel/capture.hpp"
#include "tunnel/exchange_detail.hpp"
#include "tunnel/replay.hpp"

using namespace pellowbank::tunnel;

namespace {

// Feeds `bytes` to `sink` in pieces whose sizes come from `sizes`.
template <class Sink>
void inPieces(std::string_view bytes, std::string_view& sizes, Sink sink) {
  while (!bytes.empty()) {
    std::size_t n = 1;
    if (!sizes.empty()) {
      n = static_cast<unsigned char>(sizes.front()) + 1;
      sizes.remove_prefix(1);
    }
    n = std::min(n * 37, bytes.size());
    sink(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view all(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t split = std::min<std::size_t>(all.size(), data[0] * all.size() / 255);
  const bool reset = data[1] & 1;
  std::string_view sizes = all.substr(0, std::min<std::size_t>(all.size(), 64));

  CaptureLimits limits;
  limits.head = 4096;  // small limits reach the cuts with small inputs
  limits.requestWhole = 8192;
  limits.requestPart = 2048;
  limits.answerBody = 2048;
  CaptureStore store(limits);
  auto tap = store.begin(1, std::chrono::system_clock::now(), std::chrono::steady_clock::now());
  inPieces(all.substr(0, split), sizes, [&](std::string_view p) { tap->request(p); });
  std::string_view answer = all.substr(split);
  if (auto nl = answer.find('\n'); nl != std::string_view::npos) tap->status(answer.substr(0, nl + 1));
  inPieces(answer, sizes, [&](std::string_view p) { tap->answer(p); });
  tap->end(true, false, "", reset ? AnswerEnd::SiteReset : AnswerEnd::SiteClosed);

  auto snapshot = store.snapshot(1);
  if (!snapshot) std::abort();
  if (snapshot->request.head.size() > limits.head || snapshot->answer.head.size() > limits.head ||
      snapshot->request.body.size() > limits.requestWhole || snapshot->answer.body.size() > limits.answerBody)
    std::abort();
  for (CurlShell shell : {CurlShell::Posix, CurlShell::PowerShell}) {
    boost::system::error_code ec;
    (void)boost::json::parse(toJSON(exchangeDetail(*snapshot, {.port = 8080}, shell)), ec);
    if (ec) std::abort();
  }
  (void)replayRequest(*snapshot, std::nullopt);
  return 0;
}
