// A bridge call as the page sends it: the call record, then its arguments as
// the application decodes them. Nothing fails unsafely (numbers of every size
// included), and a number taken as whole is whole.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/bridge.hpp"
#include "shell/page.hpp"

using namespace pellowbank;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto call = shell::parseBridgeCall(text);
  if (!call) return 0;
  auto args = app::detail::parseArgs(call->argsJson);
  if (!args) std::abort();  // the record's arguments are an array already
  for (std::size_t i = 0; i <= args->size(); ++i) {
    (void)app::detail::textArg(*args, i);
    (void)app::detail::boolArg(*args, i);
    (void)app::detail::editArg(*args, i);
    auto n = app::detail::intArg(*args, i);
    if (n && i < args->size() && (*args)[i].is_double() && std::trunc((*args)[i].get_double()) != (*args)[i].get_double())
      std::abort();
  }
  return 0;
}
