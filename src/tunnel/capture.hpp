// What forwarding keeps of each exchange for the inspector: a passive tap
// beside the byte-exact copy. It keeps each head and the first bytes of each
// body as they went, counts every byte, and after a WebSocket upgrade counts
// frames; nothing is parsed here beyond finding a head's end. In memory only:
// the last exchanges, within a byte cap. Thread-safe: the network thread
// writes through taps, any thread reads copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pellowbank::tunnel {

struct CaptureLimits {
  std::size_t head = 64 * 1024;               // each head, first line included
  std::size_t requestWhole = 256 * 1024;      // a request body up to this is kept whole...
  std::size_t requestPart = 64 * 1024;        // ...a longer one only this much
  std::size_t answerBody = 64 * 1024;
  std::size_t exchanges = 100;
  std::size_t totalBytes = 16 * 1024 * 1024;  // everything kept, buffers and records
};

// One direction as kept.
struct KeptSide {
  std::string head;           // first line and fields, the blank line included
  std::string body;           // the body's first bytes as sent (chunk framing included)
  bool headComplete = false;  // the blank line was seen
  bool cut = false;           // more went than was kept (or the cap stopped it)
  std::uint64_t bytes = 0;    // every byte this way
  std::uint64_t wsMessages = 0, wsBytes = 0;  // after an upgrade: data messages, their payload
};

enum class ExchangeState { Open, Done, Failed };
// How the answer's bytes stopped coming.
enum class AnswerEnd { Open, SiteClosed, SiteReset, Ours };

struct ExchangeSnapshot {
  std::uint64_t id = 0, replayOf = 0;
  std::chrono::system_clock::time_point takeUp;
  std::optional<std::chrono::nanoseconds> statusAfter, endAfter;
  ExchangeState state = ExchangeState::Open;
  std::string failure;
  bool upgraded = false;
  AnswerEnd answerEnd = AnswerEnd::Open;
  KeptSide request, answer;  // request: toward the site; answer: toward the visitor
};

namespace detail {
struct CaptureState;
struct CaptureRecord;
}  // namespace detail

// One exchange's tap, used by the one task that forwards it.
class ExchangeTap {
 public:
  ExchangeTap(std::shared_ptr<detail::CaptureState> state, std::shared_ptr<detail::CaptureRecord> rec);
  void request(std::string_view bytes);  // bytes passed to the site
  void answer(std::string_view bytes);   // bytes passed to the visitor
  void status(std::string_view line);    // the status line came (before its bytes go to answer)
  // The exchange is over. One that gave no request event is dropped.
  void end(bool reported, bool failed, std::string failure, AnswerEnd how);

 private:
  std::shared_ptr<detail::CaptureState> state_;
  std::shared_ptr<detail::CaptureRecord> rec_;
};

class CaptureStore {
 public:
  explicit CaptureStore(CaptureLimits limits = {}, bool enabled = true);
  // Turning it off clears what was kept.
  void setEnabled(bool on);
  bool enabled() const;
  // A tap for a new exchange; null while capture is off.
  std::shared_ptr<ExchangeTap> begin(std::uint64_t id, std::chrono::system_clock::time_point takeUp,
                                     std::chrono::steady_clock::time_point started, std::uint64_t replayOf = 0);
  std::optional<ExchangeSnapshot> snapshot(std::uint64_t id) const;
  // The request's head alone (empty when not kept).
  std::string requestHead(std::uint64_t id) const;
  void clear();
  // Called on the tap's thread once an exchange that was reported has ended.
  // Set before the first tap.
  void onEnded(std::function<void(std::uint64_t id)> listener);
  std::size_t keptBytes() const;
  std::size_t count() const;

 private:
  std::shared_ptr<detail::CaptureState> state_;
};

}  // namespace pellowbank::tunnel
