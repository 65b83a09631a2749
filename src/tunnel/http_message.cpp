/*
 * Splits HTTP/1 heads into their parts, decides from them how a body is delimited, and unpacks
 * chunked bodies. A caller finds the end of a head with headEnd, parses it, asks requestFraming or
 * answerFraming for the body's extent, and feeds a Dechunker when that is chunked. Parsing is
 * lenient and reports trouble through return values: npos, an empty view, code 0 or the Failed
 * state. Only Dechunker holds state between calls.
 */
#include "tunnel/detail/http_message.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace pellowbank::tunnel::detail {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (isBlank(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The next line of `s` from `pos` without its line end; pos moves past it.
std::string_view nextLine(std::string_view s, std::size_t& pos) {
  auto lf = s.find('\n', pos);
  // A last line without a line feed runs to the end, and pos then equals s.size(), which ends the
  // callers' loop. pos must not start beyond that, or substr throws.
  std::size_t end = lf == std::string_view::npos ? s.size() : lf;
  std::string_view line = s.substr(pos, end - pos);
  pos = lf == std::string_view::npos ? s.size() : lf + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Whether the comma-separated `list` ends with `token` (any case): a
// transfer coding list is chunked only when chunked comes last.
bool lastTokenIs(std::string_view list, std::string_view token) {
  // "gzip, chunked" gives "chunked"; "chunked, gzip" gives "gzip".
  auto comma = list.rfind(',');
  std::string_view last = trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
  return ascii::equalFold(last, token);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A Content-Length of digits only (a list of equal values counts as one).
bool contentLength(const std::vector<Field>& fields, std::uint64_t* out) {
  std::string_view v = fieldValue(fields, "content-length");
  auto comma = v.find(',');
  if (comma != std::string_view::npos) v = trim(v.substr(0, comma));
  if (v.empty()) return false;
  std::uint64_t n = 0;
  for (char c : v) {
    // The bound is checked before multiplying, so n * 10 + 9 always fits in 64 bits; the price is
    // that the few highest values are refused too. Signs and inner blanks also fail, and `out` is
    // then left as it was.
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *out = n;
  return true;
}

}  // namespace

// Gives the offset just past the blank line: 5 for "A\r\n\r\n". Only the search for line feeds
// starts at `from`; the look back may read earlier bytes, so a blank line split across two reads
// is still found.
std::size_t headEnd(std::string_view bytes, std::size_t from) {
  for (std::size_t i = bytes.find('\n', from); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
    // A line feed right after a line feed (a CR between allowed) ends the head.
    if (i >= 1 && bytes[i - 1] == '\n') return i + 1;
    if (i >= 2 && bytes[i - 1] == '\r' && bytes[i - 2] == '\n') return i + 1;
  }
  return std::string_view::npos;
}

// Missing parts of the first line stay empty. Parsing stops at the blank line, so a body behind
// the head does no harm.
Head parseHead(std::string_view block) {
  Head h;
  std::size_t pos = 0;
  std::string_view first = nextLine(block, pos);
  // Method, target, version; or version, code, reason (which keeps its spaces).
  for (int part = 0; part < 3; ++part) {
    while (!first.empty() && isBlank(first.front())) first.remove_prefix(1);
    if (part == 2) {
      // The rest of the line is taken whole, so "HTTP/1.1 404 Not Found" keeps "Not Found"
      // together.
      h.first[2] = std::string(trim(first));
      break;
    }
    std::size_t sp = 0;
    while (sp < first.size() && !isBlank(first[sp])) ++sp;
    h.first[part] = std::string(first.substr(0, sp));
    first.remove_prefix(sp);
  }
  while (pos < block.size()) {
    std::string_view line = nextLine(block, pos);
    if (line.empty()) break;
    // A line that starts with a blank continues the field before it, joined by a single space.
    // Without a field before it, it is read as a field of its own.
    if (isBlank(line.front()) && !h.fields.empty()) {
      h.fields.back().second += ' ';
      h.fields.back().second += trim(line);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      // Kept as a name without a value, so that the line still appears in the list.
      h.fields.emplace_back(std::string(trim(line)), std::string());
      continue;
    }
    // The name stays as sent, even with a blank before the colon; fieldValue trims it when
    // comparing.
    h.fields.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  return h;
}

// The first match wins. The view points into `fields` and lasts only while they are unchanged; a
// missing field and an empty one look alike.
std::string_view fieldValue(const std::vector<Field>& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (ascii::equalFold(trim(k), name)) return v;
  return {};
}

int statusCode(const Head& answer) {
  const std::string& code = answer.first[1];
  // 0 lies outside every range the callers test, so a malformed code is treated neither as interim
  // nor as bodiless.
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

// Chunked goes before Content-Length. With neither, a request has no body: it cannot end by
// closing, as the answer comes back on the same connection.
BodyFraming requestFraming(const Head& request) {
  std::string_view te = fieldValue(request.fields, "transfer-encoding");
  if (!te.empty() && lastTokenIs(te, "chunked")) return {Framing::Chunked};
  std::uint64_t n = 0;
  if (contentLength(request.fields, &n) && n > 0) return {Framing::Length, n};
  return {};
}

BodyFraming answerFraming(const Head& answer, std::string_view requestMethod) {
  int code = statusCode(answer);
  // This comes before any field is read, because an answer to HEAD or a 304 may state the length
  // of a body that is not sent.
  if (ascii::equalFold(requestMethod, "HEAD") || (code >= 100 && code < 200) || code == 204 || code == 304) return {};
  std::string_view te = fieldValue(answer.fields, "transfer-encoding");
  if (!te.empty()) return {lastTokenIs(te, "chunked") ? Framing::Chunked : Framing::UntilClose};
  std::uint64_t n = 0;
  if (contentLength(answer.fields, &n)) return {n ? Framing::Length : Framing::None, n};
  // Without a usable length, only the connection's end delimits the answer.
  return {Framing::UntilClose};
}

void Dechunker::sizeLineEnded() {
  // A size line without digits must fail here, or its size_ of 0 would pass for the last chunk.
  if (!digits_) state_ = State::Failed;
  else state_ = size_ == 0 ? State::TrailerStart : State::Data;
}

// Input may be split anywhere, as the position within the framing lives in the members. Returns
// the bytes consumed; on failure that includes the offending one. `out` may be null to count
// content only.
std::size_t Dechunker::feed(std::string_view in, std::string* out, std::size_t limit) {
  std::size_t i = 0;
  while (i < in.size() && state_ != State::Done && state_ != State::Failed) {
    const char c = in[i];
    if (state_ == State::Data) {
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size_, in.size() - i));
      // `limit` bounds what is stored, not what is read: content_ and the framing go on past it.
      if (out && out->size() < limit) out->append(in.substr(i, std::min(take, limit - out->size())));
      content_ += take;
      size_ -= take;
      i += take;
      // size_ has run down to 0, so the next size line builds up from zero.
      if (size_ == 0) state_ = State::DataCR;
      continue;
    }
    ++i;
    switch (state_) {
      case State::Size:
        if (int d = hexDigit(c); d >= 0) {
          // Below 2^59, another hex digit still fits in 64 bits.
          if (size_ >> 59) state_ = State::Failed;  // no real chunk is that large
          size_ = size_ * 16 + static_cast<std::uint64_t>(d);
          digits_ = true;
        } else if (c == ';' || isBlank(c)) {
          state_ = State::Extension;
        } else if (c == '\r') {
          state_ = State::SizeLF;
        } else if (c == '\n') {
          sizeLineEnded();
        } else {
          state_ = State::Failed;
        }
        break;
      case State::Extension:
        // Extensions are skipped unread, up to the line feed.
        if (c == '\n') sizeLineEnded();
        break;
      case State::SizeLF:
        if (c == '\n') sizeLineEnded();
        else state_ = State::Failed;
        break;
      case State::DataCR:
        state_ = c == '\r' ? State::DataLF : c == '\n' ? State::Size : State::Failed;
        // Makes the next size line bring digits of its own.
        digits_ = false;
        break;
      case State::DataLF:
        state_ = c == '\n' ? State::Size : State::Failed;
        break;
      case State::TrailerStart:
        // At the start of a line: an empty one ends the body, and anything else is a trailer
        // field, skipped to its line feed.
        state_ = c == '\r' ? State::TrailerLF : c == '\n' ? State::Done : State::TrailerLine;
        break;
      case State::TrailerLine:
        if (c == '\n') state_ = State::TrailerStart;
        break;
      case State::TrailerLF:
        state_ = c == '\n' ? State::Done : State::Failed;
        break;
      default:
        break;
    }
  }
  return i;
}

}  // namespace pellowbank::tunnel::detail
