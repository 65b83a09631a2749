// The server's state file: changes are written shortly after they happen, by
// a thread of their own (the network thread never waits for the disk); a
// failed write is tried again, less often each time. Network thread only.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/error.hpp"
#include "devserver/detail/store.hpp"
#include "logfile/logfile.hpp"

namespace pellowbank::devserver::detail {

class StateFile {
 public:
  // No file when `path` is empty: changes are kept in memory only.
  StateFile(boost::asio::io_context& ioc, std::string path, const Store& store, logfile::LineLogger& log);

  // Whether a change now needs changed(): a file is kept, the end has not
  // come, and no write waits for its timer already.
  bool wantsChange() const { return !path_.empty() && !finished_ && !dirty_; }
  // The store changed. `owner` keeps the store and this alive while the
  // write waits for its timer and while its answer waits on the network
  // thread; the writer thread holds it weakly.
  void changed(std::shared_ptr<void> owner);
  // Writes the store now, on this thread.
  Error flush();
  // At the server's end: waits for a write on its way, then writes what is
  // not written yet. Later changes are not written.
  void finish();

 private:
  void write(std::shared_ptr<void> owner);
  void written(std::shared_ptr<void> owner, Error err);

  boost::asio::io_context& ioc_;
  const std::string path_;
  const Store& store_;
  logfile::LineLogger& log_;
  bool finished_ = false;
  bool dirty_ = false;       // a change waits for the timer
  bool writing_ = false;     // a write is on the writer thread
  bool writeAgain_ = false;  // a change came while it was
  std::chrono::milliseconds retryDelay_{0};
  boost::asio::steady_timer timer_;
  boost::asio::thread_pool writer_{1};
};

}  // namespace pellowbank::devserver::detail
