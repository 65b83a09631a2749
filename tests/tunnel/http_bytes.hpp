// Bytes for the capture tests: gzip and deflate bodies (Beast's deflate,
// the gzip and zlib wrappers written here) and WebSocket frames.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>

namespace pellowbank::testing {

inline std::string rawDeflate(std::string_view in) {
  namespace zlib = boost::beast::zlib;
  zlib::deflate_stream ds;
  ds.reset(6, 15, 8, zlib::Strategy::normal);
  std::string out(in.size() + in.size() / 8 + 1024, '\0');
  zlib::z_params zs{};
  zs.next_in = in.data();
  zs.avail_in = in.size();
  zs.next_out = out.data();
  zs.avail_out = out.size();
  boost::system::error_code ec;
  ds.write(zs, zlib::Flush::finish, ec);
  out.resize(out.size() - zs.avail_out);
  return out;
}

inline void putLittle32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline std::string gzipOf(std::string_view in) {
  std::string out("\x1f\x8b\x08\x08\0\0\0\0\0\x03", 10);  // FNAME set
  out += "body.txt";
  out += '\0';
  out += rawDeflate(in);
  boost::crc_32_type crc;
  crc.process_bytes(in.data(), in.size());
  putLittle32(out, crc.checksum());
  putLittle32(out, static_cast<std::uint32_t>(in.size()));
  return out;
}

// The zlib format (RFC 1950); the trailing Adler-32 is not checked by the
// reader, so zeros do.
inline std::string zlibOf(std::string_view in) { return std::string("\x78\x9c", 2) + rawDeflate(in) + std::string(4, '\0'); }

// One WebSocket frame; a visitor's frames are masked.
inline std::string wsFrame(unsigned opcode, std::string_view payload, bool fin = true, bool masked = false) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const char mask = masked ? static_cast<char>(0x80) : 0;
  if (payload.size() < 126) {
    f += static_cast<char>(mask | static_cast<char>(payload.size()));
  } else if (payload.size() < 65536) {
    f += static_cast<char>(mask | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
  } else {
    f += static_cast<char>(mask | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xFF);
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) f.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}

}  // namespace pellowbank::testing
