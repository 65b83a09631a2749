// One visitor's request and the site's answer over a stream of the tunnel:
// the request's upload beside the answer's download, and after a 101 answer
// the raw bytes both ways. The account's bytes are counted and metered.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "devserver/detail/framing.hpp"
#include "devserver/detail/traffic.hpp"
#include "devserver/detail/visitor_conn.hpp"
#include "yamux/yamux.hpp"

namespace pellowbank::devserver::detail {

// What the log tells of one request.
struct Tally {
  unsigned status = 0;
  std::uint64_t up = 0, down = 0;
};

class Exchange {
 public:
  // `bodyTimeout`: the longest silence inside a request's body.
  Exchange(Traffic& traffic, std::chrono::steady_clock::duration bodyTimeout, VisitorConn& visitor);

  // Relays the request whose header `req` parsed (the first `pending` bytes
  // of the visitor's buffer) and its answer. True when the visitor's
  // connection may carry another request.
  boost::asio::awaitable<bool> run(Framer<true>& req, std::size_t pending, std::shared_ptr<yamux::Stream> stream,
                                   std::string email, Tally& tally);

 private:
  // The request's side, written by the upload only. From `sending` it moves
  // once: to `sent` (the whole request went on), `cut` (a write failed, or
  // the answer came first), `malformed` (its body broke its own framing) or
  // `visitorLeft`. From `sent` it may still move to `visitorLeft`: the
  // visitor is watched until the answer ends.
  enum class RequestState { sending, sent, cut, malformed, visitorLeft };
  // The answer's side, written by the download only: `awaited` until its
  // header goes to the visitor (`started`), then one of the ends. Before the
  // header, an end may come straight from `awaited`.
  enum class AnswerState {
    awaited,
    started,
    complete,           // the connection may carry another request
    completeThenClose,  // the answer said close, or ended with its stream
    upgraded,           // a 101: raw bytes follow
    failed,             // broken or cut short: the connection closes
    visitorLeft,        // a write to the visitor failed
  };
  bool answerEnded() const { return answer_ != AnswerState::awaited && answer_ != AnswerState::started; }

  boost::asio::awaitable<void> refuse(unsigned status, std::string_view reason, std::string_view text);
  boost::asio::awaitable<void> uploadBesideDownload();
  boost::asio::awaitable<void> upload();
  boost::asio::awaitable<void> download();
  boost::asio::awaitable<void> relayRaw();
  boost::asio::awaitable<void> rawUp();
  boost::asio::awaitable<void> rawDown();
  boost::asio::awaitable<bool> toStream(const void* data, std::size_t n);
  boost::asio::awaitable<bool> toVisitor(const void* data, std::size_t n);
  boost::asio::awaitable<bool> pause(boost::asio::steady_timer& timer);
  // Ends the rate limit's pauses: the visit is over (the visitor left, the
  // stream was reset), and nothing more of it is sent.
  void endVisit();
  // Cuts a raw relay short: the stream reset, the visitor closed.
  void abandon();

  Traffic& traffic_;
  std::chrono::steady_clock::duration bodyTimeout_;
  VisitorConn& visitor_;
  // The upload hands over how it ended: what it threw, or nothing.
  boost::asio::experimental::channel<void(boost::system::error_code, std::exception_ptr)> uploadEnded_;
  boost::asio::steady_timer pauseUp_, pauseDown_;  // the rate limit's, one each way
  boost::beast::flat_buffer out_;  // answer bytes not yet sent on

  // One request's state.
  Framer<true>* req_ = nullptr;
  Tally* tally_ = nullptr;
  std::optional<Framer<false>> resp_;
  std::shared_ptr<yamux::Stream> stream_;
  std::string email_;
  std::size_t pending_ = 0;  // bytes at the front of the visitor's buffer that the parser took already
  RequestState request_ = RequestState::sending;
  AnswerState answer_ = AnswerState::awaited;
  bool visitEnded_ = false;  // see endVisit
};

}  // namespace pellowbank::devserver::detail
