/*
 * Turns a coded body back into its content, one coding at a time, under an output limit.
 * decodeContent splits the coding list and walks it from the last entry to the first, so the
 * output of one decoder is the input of the next. Each decoder reports in a Step whether its
 * stream ended, broke or met the limit, and decodeContent makes the note from that. gunzip and
 * inflateEither strip their own wrappers and share inflateRaw for the deflate data inside.
 */
#include "tunnel/detail/content_decode.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <boost/beast/zlib/inflate_stream.hpp>
#include <boost/crc.hpp>

#ifdef PB_HAVE_BROTLI
#include <brotli/decode.h>
#endif

#include "base/ascii.hpp"

namespace pellowbank::tunnel::detail {

namespace {

namespace zlib = boost::beast::zlib;

// How one decoding pass went.
struct Step {
  std::size_t consumed = 0;
  bool ended = false;   // the coded stream's end was reached
  bool failed = false;  // the input is not what the coding says
  bool full = false;    // the output limit stopped it
};

// Appends what fits below `limit`; true when the limit is reached.
bool put(std::string& out, const char* data, std::size_t n, std::size_t limit) {
  // The inner min keeps the subtraction from wrapping when `out` is already past the limit. With a
  // limit of 10 and 8 bytes held, 5 new bytes append 2 and the result is true.
  out.append(data, std::min(n, limit - std::min(limit, out.size())));
  return out.size() >= limit && n > 0;
}

Step inflateRaw(std::string_view in, std::string& out, std::size_t limit) {
  zlib::inflate_stream is;
  // 15 is the window size in bits (32 KiB), the largest deflate allows, so streams made with a
  // smaller window decode too.
  is.reset(15);
  zlib::z_params zs{};
  zs.next_in = in.data();
  zs.avail_in = in.size();
  char buf[16 * 1024];
  Step s;
  for (;;) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    const std::size_t before = zs.avail_in;
    boost::system::error_code ec;
    is.write(zs, zlib::Flush::sync, ec);
    const std::size_t produced = sizeof buf - zs.avail_out;
    const bool full = put(out, buf, produced, limit);
    if (ec == zlib::error::end_of_stream) {
      s.ended = true;
      break;
    }
    // need_buffers is no corruption: this round could not go on, and the progress test below
    // decides whether to stop.
    if (ec && ec != zlib::error::need_buffers) {
      s.failed = true;
      break;
    }
    if (full) {
      s.full = true;
      break;
    }
    if (produced == 0 && zs.avail_in == before) break;  // it needs more than there is
  }
  // What lies after the deflate stream stays uncounted, which is how gunzip finds the member's
  // trailer.
  s.consumed = in.size() - zs.avail_in;
  return s;
}

std::uint32_t little32(std::string_view b) {
  std::uint32_t v = 0;
  // Runs from the top byte down, so 01 02 00 00 gives 0x0201, 513. `b` must hold at least four
  // bytes. The unsigned cast keeps bytes from 0x80 up from sign-extending.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
  return v;
}

// The length of the gzip member header at the start of `in`; 0 when it
// is incomplete, npos when it is not one.
std::size_t gzipHeader(std::string_view in) {
  constexpr std::size_t kNone = std::string_view::npos;
  // Tested byte by byte, so a single wrong byte already rules gzip out, while a short start that
  // matches so far counts as incomplete.
  if (in.size() >= 1 && static_cast<unsigned char>(in[0]) != 0x1F) return kNone;
  if (in.size() >= 2 && static_cast<unsigned char>(in[1]) != 0x8B) return kNone;
  if (in.size() >= 3 && in[2] != 8) return kNone;
  if (in.size() < 10) return 0;
  const unsigned flags = static_cast<unsigned char>(in[3]);
  std::size_t pos = 10;
  if (flags & 4) {  // FEXTRA
    if (in.size() < pos + 2) return 0;
    // Two length bytes, low one first, then that many bytes: 05 00 moves pos from 10 to 17. This
    // may pass the end of `in`; the steps below then give 0.
    pos += 2 + (static_cast<unsigned char>(in[pos]) | static_cast<std::size_t>(static_cast<unsigned char>(in[pos + 1])) << 8);
  }
  for (unsigned bit : {8u, 16u}) {  // FNAME, FCOMMENT: zero-terminated
    if (!(flags & bit)) continue;
    auto zero = in.find('\0', std::min(pos, in.size()));
    if (zero == std::string_view::npos) return 0;
    pos = zero + 1;
  }
  if (flags & 2) pos += 2;  // FHCRC
  return pos <= in.size() ? pos : 0;
}

// gzip, member after member; the checksum and size of each are checked
// when the whole member was decoded.
Step gunzip(std::string_view in, std::string& out, std::size_t limit, bool complete) {
  Step total;
  const std::size_t start = in.size();
  bool first = true;
  while (!in.empty()) {
    std::size_t header = gzipHeader(in);
    if (header == std::string_view::npos) {
      total.failed = first;  // bytes after the last member are ignored
      total.ended = !first;
      break;
    }
    if (header == 0) break;
    first = false;
    // `out` gathers the members one after another, but checksum and size cover one member, so its
    // start is remembered.
    const std::size_t from = out.size();
    Step s = inflateRaw(in.substr(header), out, limit);
    if (s.failed || s.full) {
      total.failed = s.failed;
      total.full = s.full;
      break;
    }
    if (!s.ended) break;
    in.remove_prefix(header + s.consumed);
    // The trailer is eight bytes, the CRC-32 and then the size. Missing bytes mean corruption only
    // if the content was supposed to be whole.
    if (in.size() < 8) {
      total.failed = complete;
      break;
    }
    boost::crc_32_type crc;
    crc.process_bytes(out.data() + from, out.size() - from);
    // gzip stores the size modulo 2^32, hence the cast before comparing.
    if (crc.checksum() != little32(in) || static_cast<std::uint32_t>(out.size() - from) != little32(in.substr(4))) {
      total.failed = true;
      break;
    }
    in.remove_prefix(8);
    total.ended = true;
  }
  total.consumed = start - in.size();
  return total;
}

// HTTP's deflate is the zlib format; some servers send raw deflate.
Step inflateEither(std::string_view in, std::string& out, std::size_t limit) {
  if (in.size() >= 2) {
    const unsigned cmf = static_cast<unsigned char>(in[0]), flg = static_cast<unsigned char>(in[1]);
    // The zlib header test: method 8, a window of at most 32 KiB, and both bytes as one big-endian
    // number divisible by 31. 78 9C passes, as 0x789C is 30876, or 31 * 996. Anything else is
    // tried as raw deflate.
    if ((cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (cmf << 8 | flg) % 31 == 0) {
      if (flg & 0x20) return Step{.failed = true};  // a preset dictionary nobody has
      Step s = inflateRaw(in.substr(2), out, limit);
      s.consumed += 2;
      return s;
    }
  }
  return inflateRaw(in, out, limit);
}

#ifdef PB_HAVE_BROTLI
Step unbrotli(std::string_view in, std::string& out, std::size_t limit) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return Step{.failed = true};
  std::size_t availIn = in.size();
  const auto* nextIn = reinterpret_cast<const std::uint8_t*>(in.data());
  std::uint8_t buf[16 * 1024];
  Step s;
  for (;;) {
    std::size_t availOut = sizeof buf;
    std::uint8_t* nextOut = buf;
    // The decoder advances nextIn and availIn itself, so a result asking for more output just goes
    // round again with an empty buffer. Exits use break, not return, to reach the destroy call
    // below.
    auto r = BrotliDecoderDecompressStream(st, &availIn, &nextIn, &availOut, &nextOut, nullptr);
    const bool full = put(out, reinterpret_cast<const char*>(buf), sizeof buf - availOut, limit);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      s.ended = true;
      break;
    }
    if (r == BROTLI_DECODER_RESULT_ERROR) {
      s.failed = true;
      break;
    }
    if (full) {
      s.full = true;
      break;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) break;
  }
  BrotliDecoderDestroyInstance(st);
  s.consumed = in.size() - availIn;
  return s;
}
#endif

std::vector<std::string> codingList(std::string_view codings) {
  std::vector<std::string> out;
  while (!codings.empty()) {
    auto comma = codings.find(',');
    std::string one = ascii::lower(codings.substr(0, comma));
    // For an item of blanks alone the search gives npos and everything is erased; in the next line
    // npos + 1 wraps to 0, which is valid on the empty string.
    one.erase(0, one.find_first_not_of(" \t"));
    one.erase(one.find_last_not_of(" \t") + 1);
    if (!one.empty() && one != "identity") out.push_back(std::move(one));
    codings = comma == std::string_view::npos ? std::string_view() : codings.substr(comma + 1);
  }
  return out;
}

}  // namespace

bool isIdentity(std::string_view codings) { return codingList(codings).empty(); }

Decoded decodeContent(std::string_view content, std::string_view codings, bool complete, std::size_t limit) {
  const auto list = codingList(codings);
  std::string current(content);
  // Whether the current layer's input is complete. It starts as the caller's word and can only
  // turn false, so a layer fed with cut output is not called corrupt for lacking its end.
  bool whole = complete;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    std::string next;
    Step s;
    if (*it == "gzip" || *it == "x-gzip") s = gunzip(current, next, limit, whole);
    else if (*it == "deflate") s = inflateEither(current, next, limit);
#ifdef PB_HAVE_BROTLI
    else if (*it == "br") s = unbrotli(current, next, limit);
#endif
    else return {std::string(content), "encoding_unsupported"};
    // Whole input that does not end where its coding says is corrupt.
    if (s.failed || (whole && !s.ended && !s.full)) return {std::string(content), "decode_failed"};
    whole = whole && s.ended && !s.full;
    current = std::move(next);
  }
  return {std::move(current), whole ? "" : "truncated"};
}

}  // namespace pellowbank::tunnel::detail
