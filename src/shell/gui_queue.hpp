// Work handed from any thread to the GUI thread, held in our own queue: a
// platform's message queue has a quota (10,000 posted messages on Windows)
// and a failed post would lose the work. The GUI thread is woken once per
// batch, not once per item.
//
// Nothing but request events is ever dropped: bridge replies, status events
// and tasks stay queued until the GUI thread takes them. Request events
// ("tunnel:request") are kept to a byte budget; when a flood passes it, the
// oldest are replaced by one "tunnel:shed" event ({"count", "failed", "ms"}:
// how many, how many of them failed, and the sum of the durations of those
// that did not), which the page adds to its figures, so the count and the
// average stay exact while the log shows the newest rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace pellowbank::shell {

class GuiQueue {
 public:
  static constexpr std::size_t kRequestBudget = 1 << 20;  // bytes of request events held
  // Asks the GUI thread to call take(); false when the request could not be
  // made (the next item asks again, and the backend's timer drains anyway).
  using Wake = std::function<bool()>;

  explicit GuiQueue(std::size_t requestBudget = kRequestBudget) : budget_(requestBudget) {}

  void open(Wake wake);  // from now on work is kept
  void close();          // what is queued and what comes later is dropped
  bool isOpen() const;

  void task(std::function<void()> fn);
  void event(const std::string& name, const std::string& json);

  // One step of a batch: a script (the events queued one after another,
  // joined) or a task.
  struct Step {
    std::string script;
    std::function<void()> task;
  };
  // GUI thread: everything queued, in order; a summary of shed request
  // events comes first.
  std::vector<Step> take();
  // GUI thread: takes everything queued and runs it in order, each script
  // through `script`; a task that throws is told to `failed` (its text) and
  // the rest still run.
  void runAll(const std::function<void(const std::string&)>& script,
              const std::function<void(const std::string&)>& failed);

  std::size_t shed() const;  // request events replaced by summaries so far

 private:
  struct Item {
    std::string script;  // empty for a task
    std::function<void()> task;
    bool request = false;
  };
  void shedOldestRequest();  // mu_ held
  void wakeLocked();         // mu_ held

  mutable std::mutex mu_;
  Wake wake_;
  bool open_ = false;
  bool wakePending_ = false;
  std::deque<Item> items_;
  std::size_t budget_;
  std::size_t requestBytes_ = 0;
  std::uint64_t shedCount_ = 0, shedFailed_ = 0, shedMs_ = 0;  // since the last take
  std::size_t shedTotal_ = 0;
};

}  // namespace pellowbank::shell
