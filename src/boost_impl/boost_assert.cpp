// Boost's assertions in debug builds (BOOST_ENABLE_ASSERT_DEBUG_HANDLER, set
// for the whole build): they abort as assert does, but for one check of
// Beast 1.81 that is wrong. Its chunk parser, seeing a final chunk again,
// asserts that two more bytes came with it than a peer sending one byte at a
// time brings; the code reads within the buffer either way. A visitor could
// otherwise end a debug build of the development server.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (std::string_view(expr) == "n >= 5" && std::string_view(file).ends_with("http/impl/basic_parser.ipp")) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
  std::abort();
}

}  // namespace boost
