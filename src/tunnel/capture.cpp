#include "tunnel/capture.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

#include "tunnel/detail/http_message.hpp"

namespace pellowbank::tunnel {

namespace detail {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// A byte buffer whose every allocation is counted exactly against the cap.
struct Buffer {
  std::unique_ptr<char[]> data;
  std::size_t size = 0, capacity = 0;
  std::string_view view() const { return {data.get(), size}; }
  // Reallocates to exactly `cap` bytes (cap >= size).
  void reallocate(std::size_t cap) {
    auto next = std::make_unique_for_overwrite<char[]>(cap);
    if (size) std::memcpy(next.get(), data.get(), size);
    data = std::move(next);
    capacity = cap;
  }
};

// Counts WebSocket frames as they pass: each frame's header byte by byte,
// its payload skipped whole. A length no frame can have stops it.
class FrameCounter {
 public:
  void feed(std::string_view b, std::atomic<std::uint64_t>& messages, std::atomic<std::uint64_t>& bytes) {
    std::size_t i = 0;
    while (i < b.size() && !broken_) {
      if (remaining_ > 0) {
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, b.size() - i));
        if (data_) bytes.fetch_add(take, kRelaxed);
        remaining_ -= take;
        i += take;
        if (remaining_ == 0) frameDone(messages);
        continue;
      }
      header_[have_++] = static_cast<unsigned char>(b[i++]);
      if (have_ < 2) continue;
      const unsigned len7 = header_[1] & 0x7F;
      const unsigned extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
      if (have_ < 2 + extra + ((header_[1] & 0x80) ? 4 : 0)) continue;
      std::uint64_t len = len7;
      if (extra) {
        len = 0;
        for (unsigned k = 0; k < extra; ++k) len = len << 8 | header_[2 + k];
      }
      if (len >> 63) {
        broken_ = true;
        break;
      }
      data_ = (header_[0] & 0x0F) < 8;  // control frames (close, ping, pong) are no messages
      fin_ = (header_[0] & 0x80) != 0;
      have_ = 0;
      remaining_ = len;
      if (len == 0) frameDone(messages);
    }
  }

 private:
  void frameDone(std::atomic<std::uint64_t>& messages) {
    if (data_ && fin_) messages.fetch_add(1, kRelaxed);
  }
  unsigned char header_[14];
  unsigned have_ = 0;
  std::uint64_t remaining_ = 0;
  bool data_ = false, fin_ = false, broken_ = false;
};

}  // namespace

// One direction. The buffers and flags under CaptureState::mu; `keeping` and
// `counting` also read without it on the hot path; `frames` belongs to the
// direction's task.
struct Side {
  Buffer head, body;
  bool headComplete = false, cut = false;
  std::atomic<bool> keeping{true}, counting{false};
  std::atomic<std::uint64_t> bytes{0}, wsMessages{0}, wsBytes{0};
  FrameCounter frames;

  std::size_t charged() const { return head.capacity + body.capacity; }
  void stop() {
    cut = true;
    keeping.store(false, kRelaxed);
  }
};

struct CaptureRecord {
  std::uint64_t id = 0, replayOf = 0;
  std::chrono::system_clock::time_point takeUp;
  std::chrono::steady_clock::time_point started;
  // Under CaptureState::mu from here on.
  std::optional<std::chrono::nanoseconds> statusAfter, endAfter;
  ExchangeState state = ExchangeState::Open;
  std::string failure;
  AnswerEnd answerEnd = AnswerEnd::Open;
  bool upgraded = false;
  bool stored = true;  // false once evicted, cleared or dropped
  Side request, answer;
};

// What a record costs beyond its buffers.
constexpr std::size_t kRecordCost = sizeof(CaptureRecord) + 128;

struct CaptureState {
  CaptureState(CaptureLimits l, bool on) : limits(l), enabled(on) {}
  const CaptureLimits limits;
  std::atomic<bool> enabled;
  std::function<void(std::uint64_t)> ended;  // set before the first tap

  mutable std::mutex mu;
  std::deque<std::shared_ptr<CaptureRecord>> records;  // oldest first
  std::size_t charged = 0;

  // mu held: the record leaves the store and frees its buffers.
  void release(CaptureRecord& r) {
    charged -= kRecordCost + r.request.charged() + r.answer.charged();
    r.stored = false;
    for (Side* s : {&r.request, &r.answer}) {
      s->keeping.store(false, kRelaxed);
      s->counting.store(false, kRelaxed);
      s->head = {};
      s->body = {};
    }
  }
  // mu held: drops the oldest record other than `keep`; false when none.
  bool evictOne(const CaptureRecord* keep) {
    for (auto it = records.begin(); it != records.end(); ++it) {
      if (it->get() == keep) continue;
      release(**it);
      records.erase(it);
      return true;
    }
    return false;
  }
  // mu held: room for `more` bytes, evicting others; false when there is none.
  bool makeRoom(std::size_t more, const CaptureRecord* keep) {
    while (charged + more > limits.totalBytes)
      if (!evictOne(keep)) return false;
    return true;
  }
  // mu held: appends to `buf` (growing it toward `most`); false when the
  // cap leaves no room.
  bool append(CaptureRecord& r, Buffer& buf, std::string_view bytes, std::size_t most) {
    const std::size_t need = buf.size + bytes.size();
    if (need > buf.capacity) {
      const std::size_t next = std::max(need, std::min(most, buf.capacity * 2));
      if (!makeRoom(next - buf.capacity, &r) || !r.stored) return false;
      charged += next - buf.capacity;
      buf.reallocate(next);
    }
    std::memcpy(buf.data.get() + buf.size, bytes.data(), bytes.size());
    buf.size = need;
    return true;
  }
  // mu held: keeps the first `part` bytes only, in a buffer of that size.
  void shrink(Buffer& buf, std::size_t part) {
    buf.size = std::min(buf.size, part);
    if (buf.capacity <= part) return;
    charged -= buf.capacity - part;
    buf.reallocate(part);
  }

  // mu held: keeps what fits of `b`; gives the bytes after the head when
  // they are WebSocket frames to count.
  std::string_view keep(CaptureRecord& r, Side& s, std::string_view b, std::size_t whole, std::size_t part) {
    if (!r.stored || !s.keeping.load(kRelaxed)) return {};
    if (!s.headComplete) {
      const std::size_t before = s.head.size;
      std::string_view piece = b.substr(0, limits.head - before);
      if (!append(r, s.head, piece, limits.head)) {
        s.stop();
        return {};
      }
      const std::size_t end = headEnd(s.head.view(), before >= 3 ? before - 3 : 0);
      if (end == std::string_view::npos) {
        if (s.head.size >= limits.head) s.stop();
        return {};
      }
      b = b.substr(end - before);
      shrink(s.head, end);  // a first read may have brought much more than the head
      s.headComplete = true;
      if (r.upgraded) {
        s.keeping.store(false, kRelaxed);
        s.counting.store(true, kRelaxed);
        return b;
      }
    }
    if (b.empty()) return {};
    if (s.body.size + b.size() <= whole) {
      if (!append(r, s.body, b, whole)) s.stop();
      return {};
    }
    // Longer than is kept whole: its first `part` bytes only.
    if (s.body.size < part) (void)append(r, s.body, b.substr(0, part - s.body.size), part);
    shrink(s.body, part);
    s.stop();
    return {};
  }
};

}  // namespace detail

using detail::CaptureRecord;
using detail::CaptureState;
using detail::kRelaxed;
using detail::Side;

namespace {

void pass(CaptureState& st, CaptureRecord& r, Side& s, std::string_view b, std::size_t whole, std::size_t part) {
  s.bytes.fetch_add(b.size(), kRelaxed);
  if (s.keeping.load(kRelaxed)) {
    std::string_view frames;
    {
      std::lock_guard lk(st.mu);
      frames = st.keep(r, s, b, whole, part);
    }
    if (!frames.empty()) s.frames.feed(frames, s.wsMessages, s.wsBytes);
    return;
  }
  if (s.counting.load(kRelaxed)) s.frames.feed(b, s.wsMessages, s.wsBytes);
}

bool isSwitching(std::string_view line) {
  auto sp = line.find(' ');
  return sp != std::string_view::npos && line.substr(sp + 1, 3) == "101" &&
         (line.size() == sp + 4 || line[sp + 4] == ' ' || line[sp + 4] == '\r' || line[sp + 4] == '\n');
}

KeptSide copySide(const Side& s) {
  return KeptSide{.head = std::string(s.head.view()),
                  .body = std::string(s.body.view()),
                  .headComplete = s.headComplete,
                  .cut = s.cut,
                  .bytes = s.bytes.load(kRelaxed),
                  .wsMessages = s.wsMessages.load(kRelaxed),
                  .wsBytes = s.wsBytes.load(kRelaxed)};
}

}  // namespace

ExchangeTap::ExchangeTap(std::shared_ptr<CaptureState> state, std::shared_ptr<CaptureRecord> rec)
    : state_(std::move(state)), rec_(std::move(rec)) {}

void ExchangeTap::request(std::string_view bytes) {
  pass(*state_, *rec_, rec_->request, bytes, state_->limits.requestWhole, state_->limits.requestPart);
}

void ExchangeTap::answer(std::string_view bytes) {
  pass(*state_, *rec_, rec_->answer, bytes, state_->limits.answerBody, state_->limits.answerBody);
}

void ExchangeTap::status(std::string_view line) {
  std::lock_guard lk(state_->mu);
  CaptureRecord& r = *rec_;
  if (!r.statusAfter) r.statusAfter = std::chrono::steady_clock::now() - r.started;
  if (!isSwitching(line) || !r.stored) return;
  r.upgraded = true;
  // What the visitor sends after its head is frames from now on.
  if (r.request.headComplete) {
    r.request.keeping.store(false, kRelaxed);
    r.request.counting.store(true, kRelaxed);
  }
}

void ExchangeTap::end(bool reported, bool failed, std::string failure, AnswerEnd how) {
  CaptureState& st = *state_;
  CaptureRecord& r = *rec_;
  bool notify = false;
  {
    std::lock_guard lk(st.mu);
    r.endAfter = std::chrono::steady_clock::now() - r.started;
    r.state = failed ? ExchangeState::Failed : ExchangeState::Done;
    r.failure = std::move(failure);
    r.answerEnd = how;
    if (r.stored && !reported) {
      std::erase(st.records, rec_);
      st.release(r);
    }
    notify = r.stored && st.ended;
  }
  if (notify) st.ended(r.id);
}

CaptureStore::CaptureStore(CaptureLimits limits, bool enabled)
    : state_(std::make_shared<CaptureState>(limits, enabled)) {}

void CaptureStore::setEnabled(bool on) {
  state_->enabled.store(on);
  if (!on) clear();
}

bool CaptureStore::enabled() const { return state_->enabled.load(); }

std::shared_ptr<ExchangeTap> CaptureStore::begin(std::uint64_t id, std::chrono::system_clock::time_point takeUp,
                                                 std::chrono::steady_clock::time_point started, std::uint64_t replayOf) {
  if (!state_->enabled.load(kRelaxed)) return nullptr;
  auto rec = std::make_shared<CaptureRecord>();
  rec->id = id;
  rec->replayOf = replayOf;
  rec->takeUp = takeUp;
  rec->started = started;
  CaptureState& st = *state_;
  {
    std::lock_guard lk(st.mu);
    while (!st.records.empty() && st.records.size() >= st.limits.exchanges) st.evictOne(nullptr);
    if (!st.makeRoom(detail::kRecordCost, nullptr)) return nullptr;
    st.charged += detail::kRecordCost;
    st.records.push_back(rec);
  }
  return std::make_shared<ExchangeTap>(state_, std::move(rec));
}

std::optional<ExchangeSnapshot> CaptureStore::snapshot(std::uint64_t id) const {
  std::lock_guard lk(state_->mu);
  for (const auto& r : state_->records) {
    if (r->id != id) continue;
    return ExchangeSnapshot{.id = r->id,
                            .replayOf = r->replayOf,
                            .takeUp = r->takeUp,
                            .statusAfter = r->statusAfter,
                            .endAfter = r->endAfter,
                            .state = r->state,
                            .failure = r->failure,
                            .upgraded = r->upgraded,
                            .answerEnd = r->answerEnd,
                            .request = copySide(r->request),
                            .answer = copySide(r->answer)};
  }
  return std::nullopt;
}

std::string CaptureStore::requestHead(std::uint64_t id) const {
  std::lock_guard lk(state_->mu);
  for (const auto& r : state_->records)
    if (r->id == id) return std::string(r->request.head.view());
  return {};
}

void CaptureStore::clear() {
  std::lock_guard lk(state_->mu);
  for (auto& r : state_->records) state_->release(*r);
  state_->records.clear();
}

void CaptureStore::onEnded(std::function<void(std::uint64_t)> listener) { state_->ended = std::move(listener); }

std::size_t CaptureStore::keptBytes() const {
  std::lock_guard lk(state_->mu);
  return state_->charged;
}

std::size_t CaptureStore::count() const {
  std::lock_guard lk(state_->mu);
  return state_->records.size();
}

}  // namespace pellowbank::tunnel
