#include "devserver/detail/state_file.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "devserver/detail/log_fields.hpp"
#include "platform/platform.hpp"

namespace pellowbank::devserver::detail {

namespace {

constexpr auto kFlushDelay = std::chrono::milliseconds(200);
constexpr auto kMaxRetryDelay = std::chrono::milliseconds(10000);

}  // namespace

StateFile::StateFile(boost::asio::io_context& ioc, std::string path, const Store& store, logfile::LineLogger& log)
    : ioc_(ioc), path_(std::move(path)), store_(store), log_(log), timer_(ioc) {}

void StateFile::changed(std::shared_ptr<void> owner) {
  if (!wantsChange()) return;
  dirty_ = true;
  timer_.expires_after(std::max<std::chrono::milliseconds>(kFlushDelay, retryDelay_));
  timer_.async_wait([this, owner = std::move(owner)](boost::system::error_code ec) mutable {
    if (!ec) write(std::move(owner));
  });
}

void StateFile::write(std::shared_ptr<void> owner) {
  dirty_ = false;
  if (writing_) {
    writeAgain_ = true;
    return;
  }
  writing_ = true;
  // The text is taken here, where the store lives; the disk is the writer's.
  // The writer holds no strong reference of its own: the last one must not
  // be dropped on the writer's thread, which the server's end joins.
  boost::asio::post(writer_, [this, weak = std::weak_ptr<void>(owner), path = path_, text = store_.save()] {
    Error err = platform::atomicWriteFile(path, text, 0600);
    if (auto strong = weak.lock())
      boost::asio::post(ioc_, [this, strong = std::move(strong), err]() mutable { written(std::move(strong), err); });
  });
}

void StateFile::written(std::shared_ptr<void> owner, Error err) {
  writing_ = false;
  if (err) {
    log_.print("state" + kv("error", err.text()));
    retryDelay_ = std::min<std::chrono::milliseconds>(std::max(2 * retryDelay_, kFlushDelay), kMaxRetryDelay);
    writeAgain_ = true;
  } else {
    retryDelay_ = {};
  }
  if (writeAgain_) {
    writeAgain_ = false;
    changed(std::move(owner));
  }
}

Error StateFile::flush() {
  dirty_ = false;
  if (path_.empty()) return {};
  return platform::atomicWriteFile(path_, store_.save(), 0600);
}

void StateFile::finish() {
  finished_ = true;
  timer_.cancel();
  // A write on the writer thread ends first, so that the last word is ours.
  writer_.wait();
  if (dirty_ || writing_ || writeAgain_ || retryDelay_.count() > 0)
    if (auto e = flush()) log_.print("state" + kv("error", e.text()));
}

}  // namespace pellowbank::devserver::detail
