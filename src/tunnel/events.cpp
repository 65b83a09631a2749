/*
 * Hands out request ids and turns tunnel events into lines on the standard log. logEvent picks the
 * wording by kind and formats spans on the way: a request's time is rounded by fmtDuration, which
 * then calls durationText, while a retry delay goes to durationText unrounded. The id counter is
 * the only state kept between calls.
 */
#include "tunnel/events.hpp"

#include <atomic>
#include <cstdint>

#include "base/ascii.hpp"
#include "logfile/logfile.hpp"

namespace pellowbank::tunnel {

namespace {

// Whole units with a fraction of `digits` places, trailing zeros dropped.
std::string fixed(std::uint64_t whole, std::uint64_t frac, int digits) {
  std::string out = std::to_string(whole);
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  // The padding keeps the place value: 1005000 ns is whole 1 and frac 5000, padded to 005000,
  // which gives 1.005. It needs frac below 10^digits.
  f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::uint64_t nextRequestId() {
  static std::atomic<std::uint64_t> last{0};
  // fetch_add gives the value before the addition, hence the + 1. Relaxed order is enough, as the
  // counter publishes no other data.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string durationText(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Negating the lowest int64 would overflow, so 1 is added before the negation and put back after
  // the cast.
  std::uint64_t u = n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fixed(u / 1000, u % 1000, 3) + "\u00b5s";
  if (u < 1000000000) return sign + fixed(u / 1000000, u % 1000000, 6) + "ms";
  std::uint64_t secs = u / 1000000000, frac = u % 1000000000;
  std::uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + fixed(s, frac, 9) + "s";
}

std::string fmtDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < 1ms) return "<1ms";
  // Halves round away from zero; d is positive here.
  auto ms = (d.count() + 500000) / 1000000;
  // 1499999 ns gives 1ms and 1500000 ns gives 2ms.
  return durationText(milliseconds(ms));
}

void logEvent(Event ev) {
  switch (ev.Kind) {
    case EventOnline:
      logfile::stdlog::print("tunnel ready: " + ascii::printable(ev.URL));
      break;
    case EventOffline:
      logfile::stdlog::print("connection lost: " + ascii::printable(ev.Err.text()) + "; reconnecting in " +
                             durationText(ev.RetryIn));
      break;
    case EventRequest:
      logfile::stdlog::print(ascii::printable(ev.Method) + " " + ascii::printable(ev.Path) + " -> " +
                             ascii::printable(ev.Status) + " (" + fmtDuration(ev.Duration) + ")");
      break;
    default:
      break;
  }
}

}  // namespace pellowbank::tunnel
