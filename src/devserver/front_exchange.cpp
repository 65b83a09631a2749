#include "devserver/detail/front_exchange.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/await.hpp"

namespace pellowbank::devserver::detail {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
constexpr std::size_t kChunk = VisitorConn::kChunk;
constexpr std::size_t kAnswerHeaderLimit = 64 * 1024;
// Bytes of a visitor's next requests held while an answer is on its way.
constexpr std::size_t kPipelineCap = 64 * 1024;
// Bytes of a body's framing (a chunk-size line, a trailer) held while they
// do not parse yet: a line that never ends must not grow the buffer.
constexpr std::size_t kFramingLimit = 16 * 1024;

}  // namespace

Exchange::Exchange(Traffic& traffic, Clock::duration bodyTimeout, VisitorConn& visitor)
    : traffic_(traffic),
      bodyTimeout_(bodyTimeout),
      visitor_(visitor),
      uploadEnded_(visitor.executor(), 1),
      pauseUp_(visitor.executor()),
      pauseDown_(visitor.executor()) {}

asio::awaitable<bool> Exchange::run(Framer<true>& req, std::size_t pending, std::shared_ptr<yamux::Stream> stream,
                                    std::string email, Tally& tally) {
  req_ = &req;
  tally_ = &tally;
  stream_ = std::move(stream);
  email_ = std::move(email);
  pending_ = pending;
  request_ = RequestState::sending;
  answer_ = AnswerState::awaited;
  visitEnded_ = false;
  out_.clear();
  co_await uploadBesideDownload();
  if (answer_ == AnswerState::upgraded) {
    co_await relayRaw();
    stream_.reset();
    co_return false;
  }
  bool finished = request_ == RequestState::sent &&
                  (answer_ == AnswerState::complete || answer_ == AnswerState::completeThenClose);
  if (finished) stream_->close();
  else stream_->reset();
  stream_.reset();
  co_return finished && answer_ == AnswerState::complete && req_->keep_alive();
}

asio::awaitable<void> Exchange::refuse(unsigned status, std::string_view reason, std::string_view text) {
  tally_->status = status;
  co_await visitor_.refuse(status, reason, text);
}

void Exchange::abandon() {
  endVisit();
  stream_->reset();
  visitor_.close();
}

void Exchange::endVisit() {
  visitEnded_ = true;
  pauseUp_.cancel();
  pauseDown_.cancel();
}

// The rate limit's pause before the account's next bytes; false when the
// visit ended meanwhile, so that a visitor who left frees its seat at once
// instead of sitting out the account's debt.
asio::awaitable<bool> Exchange::pause(asio::steady_timer& timer) {
  if (visitEnded_) co_return false;
  auto wait = traffic_.rateWait(email_);
  if (wait <= Clock::duration::zero()) co_return true;
  timer.expires_after(wait);
  co_await timer.async_wait(kTuple);
  co_return !visitEnded_;
}

// The request's upload and the answer's download at once, until both end.
// The upload runs as a coroutine of its own (a parallel group would spawn
// two, with cancellation slots, for every request).
asio::awaitable<void> Exchange::uploadBesideDownload() {
  asio::co_spawn(
      visitor_.executor(),
      [this]() -> asio::awaitable<void> {
        // Not a scope guard: a frame destroyed unfinished (the loop gone)
        // must not touch the exchange.
        std::exception_ptr failure;
        try {
          co_await upload();
        } catch (...) {
          failure = std::current_exception();
        }
        uploadEnded_.try_send(error_code{}, failure);  // room for one: never waits
      },
      asio::detached);
  std::exception_ptr downloadFailure;
  try {
    co_await download();
  } catch (...) {
    // The upload must end before the exchange does: it reads the visitor.
    downloadFailure = std::current_exception();
    endVisit();
    visitor_.cancel();
    stream_->reset();
  }
  // Not cancellable: the upload uses this exchange until it ends.
  auto [ec, uploadFailure] =
      co_await uploadEnded_.async_receive(asio::bind_cancellation_slot(asio::cancellation_slot(), kTuple));
  if (downloadFailure) std::rethrow_exception(downloadFailure);
  if (uploadFailure) std::rethrow_exception(uploadFailure);
}

asio::awaitable<bool> Exchange::toStream(const void* data, std::size_t n) {
  if (!co_await pause(pauseUp_)) co_return false;
  auto e = co_await stream_->write(asio::buffer(data, n));
  if (e) co_return false;
  traffic_.sent(email_, n);
  tally_->up += n;
  co_return true;
}

asio::awaitable<bool> Exchange::toVisitor(const void* data, std::size_t n) {
  if (!co_await pause(pauseDown_)) co_return false;
  bool ok = co_await visitor_.write(data, n);
  if (!ok) co_return false;
  traffic_.sent(email_, n);
  tally_->down += n;
  co_return true;
}

// Visitor to stream: the request to its end, then an eye on the visitor
// until the answer is done.
asio::awaitable<void> Exchange::upload() {
  auto& in = visitor_.in();
  auto visitorLeft = [&] {
    request_ = RequestState::visitorLeft;
    endVisit();
    stream_->reset();
  };
  bool sent = co_await toStream(in.data().data(), pending_);
  if (!sent) {
    request_ = RequestState::cut;
    co_return;
  }
  in.consume(pending_);
  while (!req_->is_done()) {
    if (answerEnded()) {  // the answer came before the whole request
      request_ = RequestState::cut;
      co_return;
    }
    if (in.size() > 0) {
      error_code ec;
      auto n = feed(*req_, in, 0, ec);
      if (ec || (n == 0 && in.size() > kFramingLimit)) {  // a body that breaks its own framing
        request_ = RequestState::malformed;
        stream_->reset();
        co_return;
      }
      if (n > 0) {
        bool ok = co_await toStream(in.data().data(), n);
        if (!ok) {
          request_ = RequestState::cut;
          co_return;
        }
        in.consume(n);
        continue;
      }
    }
    auto r = co_await visitor_.read(bodyTimeout_);
    if (answerEnded()) {  // the answer came before the whole request
      request_ = RequestState::cut;
      co_return;
    }
    if (r.ec) {
      visitorLeft();
      co_return;
    }
  }
  request_ = RequestState::sent;
  // Notices a visitor that leaves while the site thinks, and keeps any
  // pipelined requests for later.
  while (!answerEnded() && in.size() < kPipelineCap) {
    auto r = co_await visitor_.read(Clock::duration::zero());
    if (answerEnded()) co_return;
    if (r.ec) {
      visitorLeft();
      co_return;
    }
  }
}

// Stream to visitor: the answer to its end (interim 1xx answers and all).
asio::awaitable<void> Exchange::download() {
  auto fresh = [&] {
    resp_.emplace();
    resp_->header_limit(static_cast<std::uint32_t>(kAnswerHeaderLimit));
    resp_->body_limit(boost::none);
    resp_->eager(true);
    if (req_->verb == http::verb::head) resp_->skip(true);
  };
  fresh();
  // Answer bytes at the front of out_ that the parser took. A header is
  // held until it is whole, so that a bad one still gets our own answer.
  std::size_t parsed = 0;
  for (;;) {
    if (out_.size() > parsed) {
      error_code ec;
      auto n = feed(*resp_, out_, parsed, ec);
      parsed += n;
      if (ec) {
        if (answer_ == AnswerState::awaited) co_await refuse(502, "Bad Gateway", "the site's answer was not HTTP.");
        answer_ = AnswerState::failed;
        break;
      }
      if (parsed > 0 && resp_->is_header_done()) {
        answer_ = AnswerState::started;
        bool ok = co_await toVisitor(out_.data().data(), parsed);
        if (!ok) {
          answer_ = AnswerState::visitorLeft;
          endVisit();
          break;
        }
        out_.consume(parsed);
        parsed = 0;
      }
      // A chunk line or trailer without end. Only past the header: a header
      // coming in pieces is bounded by its own limit and answered either way.
      if (n == 0 && resp_->is_header_done() && out_.size() - parsed > kFramingLimit) {
        answer_ = AnswerState::failed;
        break;
      }
      if (resp_->is_done()) {
        tally_->status = static_cast<unsigned>(resp_->status);
        if (tally_->status == 101) {
          answer_ = AnswerState::upgraded;
          break;
        }
        if (tally_->status >= 100 && tally_->status < 200) {
          fresh();
          continue;
        }
        answer_ = resp_->keep_alive() ? AnswerState::complete : AnswerState::completeThenClose;
        break;
      }
      if (n > 0) continue;
    }
    auto r = co_await stream_->readSome(out_.prepare(kChunk));
    if (!r) {
      if (r.error().is(ErrEOF) && resp_->is_header_done() && resp_->need_eof()) {
        // An answer without a length ends with its stream.
        error_code ec;
        resp_->put_eof(ec);
        tally_->status = static_cast<unsigned>(resp_->status);
        answer_ = ec ? AnswerState::failed : AnswerState::completeThenClose;
        break;
      }
      if (answer_ == AnswerState::awaited && request_ == RequestState::malformed) {
        co_await refuse(400, "Bad Request", "the request's body breaks its own framing.");
      } else if (answer_ == AnswerState::awaited && request_ != RequestState::visitorLeft) {
        co_await refuse(502, "Bad Gateway", "the site's computer gave no answer.");
      }
      answer_ = AnswerState::failed;
      break;
    }
    out_.commit(*r);
  }
  // A request still uploading after its answer has nowhere to go.
  bool whole = answer_ == AnswerState::complete || answer_ == AnswerState::completeThenClose;
  if (answer_ != AnswerState::upgraded && (!whole || request_ != RequestState::sent)) {
    endVisit();
    stream_->reset();
  }
  // Wakes the upload's wait on the visitor; nothing else of ours is
  // pending on the socket now.
  visitor_.cancel();
}

// After a 101: bytes both ways, unchanged, until both sides are done.
asio::awaitable<void> Exchange::relayRaw() { co_await (rawUp() && rawDown()); }

asio::awaitable<void> Exchange::rawUp() {
  auto& in = visitor_.in();
  if (in.size() > 0) {
    bool ok = co_await toStream(in.data().data(), in.size());
    if (!ok) co_return;
    in.consume(in.size());
  }
  for (;;) {
    auto r = co_await visitor_.read(Clock::duration::zero());
    if (r.ec) {
      if (r.ec == asio::error::eof) {
        stream_->close();
      } else {
        endVisit();
        stream_->reset();
      }
      co_return;
    }
    bool ok = co_await toStream(in.data().data(), in.size());
    if (!ok || traffic_.overQuota(email_)) {
      abandon();
      co_return;
    }
    in.consume(in.size());
  }
}

asio::awaitable<void> Exchange::rawDown() {
  for (;;) {
    if (out_.size() > 0) {
      bool ok = co_await toVisitor(out_.data().data(), out_.size());
      if (!ok || traffic_.overQuota(email_)) {
        abandon();
        co_return;
      }
      out_.consume(out_.size());
    }
    auto r = co_await stream_->readSome(out_.prepare(kChunk));
    if (!r) {
      if (r.error().is(ErrEOF)) {
        visitor_.shutdownSend();
      } else {
        endVisit();
        visitor_.close();
      }
      co_return;
    }
    out_.commit(*r);
  }
}

}  // namespace pellowbank::devserver::detail
