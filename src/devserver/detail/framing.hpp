// Where an HTTP/1.1 message ends in a byte stream, for the front door that
// relays messages unchanged: a parser that keeps nothing of the body, and
// feeding it bytes as they arrive.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/optional.hpp>

#include "base/ascii.hpp"

namespace pellowbank::devserver::detail {

// Follows one HTTP message through the bytes and keeps only what routing
// and the log need.
template <bool isRequest>
class Framer : public boost::beast::http::basic_parser<isRequest> {
 public:
  std::string method;
  boost::beast::http::verb verb = boost::beast::http::verb::unknown;
  std::string target;
  std::string host;
  int hosts = 0;
  int status = 0;

 private:
  static std::string_view lastToken(std::string_view list) {
    auto comma = list.rfind(',');
    if (comma != std::string_view::npos) list.remove_prefix(comma + 1);
    while (!list.empty() && (list.front() == ' ' || list.front() == '\t')) list.remove_prefix(1);
    while (!list.empty() && (list.back() == ' ' || list.back() == '\t')) list.remove_suffix(1);
    return list;
  }

  bool codings = false;  // a Transfer-Encoding field came
  bool chunkedLast = false;
  bool length = false;  // a Content-Length field came
  void on_request_impl(boost::beast::http::verb v, boost::beast::string_view m, boost::beast::string_view t, int, boost::system::error_code&) override {
    verb = v;
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
  }
  void on_response_impl(int code, boost::beast::string_view, int, boost::system::error_code&) override { status = code; }
  void on_field_impl(boost::beast::http::field f, boost::beast::string_view, boost::beast::string_view value, boost::system::error_code&) override {
    if (f == boost::beast::http::field::host) {
      ++hosts;
      host.assign(value.data(), value.size());
    }
    if (f == boost::beast::http::field::content_length) length = true;
    if (f == boost::beast::http::field::transfer_encoding) {
      codings = true;
      chunkedLast = ascii::equalFold(lastToken(std::string_view(value.data(), value.size())), "chunked");
    }
  }
  void on_header_impl(boost::system::error_code& ec) override {
    // A request whose last coding is not chunked has no length a server can
    // know (RFC 9112, 6.3): it is refused, not read as a request without a
    // body whose bytes would then pass for the next request.
    if (isRequest && codings && !chunkedLast) ec = boost::beast::http::error::bad_transfer_encoding;
    // An answer in that case ends with its connection, and one that also
    // names a length contradicts itself: which end would the visitor's next
    // answer start at? Refused the same way (our 502).
    if (!isRequest && codings && !chunkedLast && length) ec = boost::beast::http::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::system::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}
};

// Feeds the buffered bytes from `from` on to the parser; gives how many of
// them belong to the message. The parser keeps nothing of what it took: a
// header that arrives in pieces is fed on from where it stopped, never from
// its start again. Running short of bytes is not an error.
template <bool R>
std::size_t feed(Framer<R>& p, const boost::beast::flat_buffer& buf, std::size_t from, boost::system::error_code& ec) {
  auto data = static_cast<const char*>(buf.data().data());
  std::size_t used = from, size = buf.size();
  while (used < size && !p.is_done()) {
    auto n = p.put(boost::asio::buffer(data + used, size - used), ec);
    used += n;
    if (ec == boost::beast::http::error::need_more) {
      ec = {};
      break;
    }
    if (ec || n == 0) break;
  }
  return used - from;
}

}  // namespace pellowbank::devserver::detail
