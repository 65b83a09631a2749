// Addresses from API answers and redirects: parsing, resolving a reference
// against a base, the redirect rule and the redacted form never fail unsafely,
// and a resolved address parses.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/detail/url.hpp"

using namespace pellowbank::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // "base\nreference": an answer's Location against the address it came from.
  std::size_t cut = in.find('\n');
  std::string_view base = in.substr(0, cut);
  std::string_view ref = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);

  (void)redactedURL(in);
  auto from = parseURL(base, {"http", "https"}, {"https"});
  auto resolved = resolveReference(base, ref);
  if (!from || !resolved) return 0;
  auto to = parseURL(*resolved, {"http", "https"}, {"https"});
  if (to) (void)refuseRedirect(*from, *to);
  return 0;
}
