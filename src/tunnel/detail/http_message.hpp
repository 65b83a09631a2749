// Reading what was kept of an HTTP/1.x message, after the fact: the head's
// lines and fields, how the body is framed, and de-chunking. Forwarding
// never calls these; the detail and replay do.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellowbank::tunnel::detail {

using Field = std::pair<std::string, std::string>;

// A head: the first line's three parts (a request's method, target and
// version; an answer's version, code and reason) and the fields in order.
struct Head {
  std::string first[3];
  std::vector<Field> fields;
};

// Just past the blank line that ends a head in `bytes` (LF or CRLF line
// ends), searching from `from`; npos when there is none yet.
std::size_t headEnd(std::string_view bytes, std::size_t from = 0);

// The head in `block`: lines up to the blank line or the block's end; a
// continuation line (leading space) joins the previous value.
Head parseHead(std::string_view block);

// The first field named `name` (any case), trimmed; empty when none.
std::string_view fieldValue(const std::vector<Field>& fields, std::string_view name);

// The answer's status code, 0 when the first line has none.
int statusCode(const Head& answer);

enum class Framing { None, Length, Chunked, UntilClose };
struct BodyFraming {
  Framing kind = Framing::None;
  std::uint64_t length = 0;  // Framing::Length
};
BodyFraming requestFraming(const Head& request);
BodyFraming answerFraming(const Head& answer, std::string_view requestMethod);

// De-chunks incrementally: content goes to `out` while it holds less than
// `limit`, the rest is counted. Malformed framing stops it for good.
class Dechunker {
 public:
  // Bytes of `in` taken; fewer than given only once done or failed.
  std::size_t feed(std::string_view in, std::string* out, std::size_t limit);
  bool done() const { return state_ == State::Done; }
  bool failed() const { return state_ == State::Failed; }
  std::uint64_t contentBytes() const { return content_; }

 private:
  enum class State { Size, Extension, SizeLF, Data, DataCR, DataLF, TrailerStart, TrailerLine, TrailerLF, Done, Failed };
  void sizeLineEnded();
  State state_ = State::Size;
  std::uint64_t size_ = 0, content_ = 0;
  bool digits_ = false;
};

}  // namespace pellowbank::tunnel::detail
