// The request-line and status-line helpers of the forwarding, on any bytes:
// what they give is always a part of what they got.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/forward.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto [method, path] = pellowbank::tunnel::splitRequestLine(line);
  if (line.find(method) == std::string_view::npos || line.find(path) == std::string_view::npos) std::abort();
  std::string summary = pellowbank::tunnel::statusSummary(line);
  if (line.find(summary) == std::string_view::npos) std::abort();
  return 0;
}
