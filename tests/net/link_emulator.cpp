// A network link for tests, between two network namespaces: two TUN
// devices, and every IP packet read from one written to the other after the
// link's one-way delay and jitter, at its rate, unless lost. The kernel here
// has no delaying queue discipline, so the link is a process.
//
//   link_emulator A_NAME B_NAME MAX_SECONDS [SEED]
//
// It makes the devices, prints "ready", and then reads commands on stdin,
// one a line, answering each with "ok N" (N counts the commands) on stdout:
//   delay MS       one-way delay, each direction
//   jitter MS      uniform jitter around it; packets are never reordered
//   loss PERCENT   each packet lost with this chance (0 to 100)
//   rate KBIT      serialisation rate each way, 0 for none
//   outage on|off  every packet dropped, without the devices going down
//   stats          an answer "ok N forwarded F lost L queued-out Q"
// It ends when stdin closes or MAX_SECONDS pass. A direction's queue holds
// at most kQueueLimit packets: beyond that a packet is dropped, as a
// router's full buffer drops it.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

constexpr std::size_t kQueueLimit = 10'000;  // packets each way (about 15 MB of full frames)
constexpr std::size_t kMaxPacket = 65'536;

struct Settings {
  microseconds delay{0}, jitter{0};
  double loss = 0;        // 0..1
  std::int64_t rateBps = 0;  // bytes a second, 0: unlimited
  bool outage = false;
};

struct Packet {
  Clock::time_point due;
  std::vector<unsigned char> bytes;
};

struct Counts {
  std::uint64_t forwarded = 0, lost = 0, overflowed = 0;
};

// One direction: packets read from `from`, held until due, written to `to`.
class Direction {
 public:
  Direction(int from, int to) : from_(from), to_(to) {}

  // Reads what is waiting (a bounded burst) and schedules it.
  void readBurst(const Settings& s, std::mt19937_64& rng, Counts& c) {
    for (int i = 0; i < 256; ++i) {
      unsigned char buf[kMaxPacket];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return;
      if (s.outage || (s.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < s.loss)) {
        ++c.lost;
        continue;
      }
      if (queue_.size() >= kQueueLimit) {
        ++c.overflowed;
        continue;
      }
      auto now = Clock::now();
      // Serialisation: a packet leaves the sender's end when the link is
      // free and takes its size over the rate.
      auto sent = now;
      if (s.rateBps > 0) {
        sent = std::max(now, linkFree_) + nanoseconds(static_cast<std::int64_t>(n) * 1'000'000'000 / s.rateBps);
        linkFree_ = sent;
      }
      auto jitter = microseconds(0);
      if (s.jitter.count() > 0)
        jitter = microseconds(std::uniform_int_distribution<std::int64_t>(-s.jitter.count(), s.jitter.count())(rng));
      auto due = std::max(sent + s.delay + jitter, lastDue_);  // in order, as one path keeps them
      lastDue_ = due;
      queue_.push_back(Packet{due, std::vector<unsigned char>(buf, buf + n)});
    }
  }

  // Writes every packet that is due; gives when the next one is.
  Clock::time_point deliver(Counts& c) {
    auto now = Clock::now();
    while (!queue_.empty() && queue_.front().due <= now) {
      const auto& p = queue_.front().bytes;
      if (::write(to_, p.data(), p.size()) == static_cast<ssize_t>(p.size())) ++c.forwarded;
      else ++c.overflowed;
      queue_.pop_front();
    }
    return queue_.empty() ? Clock::time_point::max() : queue_.front().due;
  }

  void dropAll(Counts& c) {
    c.lost += queue_.size();
    queue_.clear();
  }

 private:
  int from_, to_;
  std::deque<Packet> queue_;
  Clock::time_point linkFree_{}, lastDue_{};
};

int openTun(const char* name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Applies one command line; false when it is not understood.
bool apply(const std::string& line, Settings& s, Counts& c, std::vector<Direction*> dirs, std::string& extra) {
  char word[32] = {0}, arg[32] = {0};
  if (std::sscanf(line.c_str(), "%31s %31s", word, arg) < 1) return false;
  std::string w = word, a = arg;
  char* end = nullptr;
  double v = std::strtod(arg, &end);
  bool number = !a.empty() && end && *end == '\0' && v >= 0;
  if (w == "delay" && number) s.delay = microseconds(static_cast<std::int64_t>(v * 1000));
  else if (w == "jitter" && number) s.jitter = microseconds(static_cast<std::int64_t>(v * 1000));
  else if (w == "loss" && number && v <= 100) s.loss = v / 100;
  else if (w == "rate" && number) s.rateBps = static_cast<std::int64_t>(v * 1000 / 8);
  else if (w == "outage" && (a == "on" || a == "off")) {
    s.outage = a == "on";
    if (s.outage)
      for (auto* d : dirs) d->dropAll(c);  // what was on the wire is gone too
  } else if (w == "stats" && a.empty()) {
    char buf[128];
    std::snprintf(buf, sizeof buf, " forwarded %" PRIu64 " lost %" PRIu64 " queued-out %" PRIu64, c.forwarded, c.lost,
                  c.overflowed);
    extra = buf;
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: link_emulator A_NAME B_NAME MAX_SECONDS [SEED]\n");
    return 2;
  }
  int a = openTun(argv[1]), b = openTun(argv[2]);
  if (a < 0 || b < 0) {
    std::fprintf(stderr, "link_emulator: cannot make TUN devices %s and %s: %s\n", argv[1], argv[2],
                 std::strerror(errno));
    return 1;
  }
  auto until = Clock::now() + std::chrono::seconds(std::atol(argv[3]));
  std::mt19937_64 rng(argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1);
  ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("ready\n");

  Settings s;
  Counts c;
  Direction ab(a, b), ba(b, a);
  std::string pending;
  long commands = 0;
  while (Clock::now() < until) {
    auto next = std::min({ab.deliver(c), ba.deliver(c), until});
    auto wait = duration_cast<nanoseconds>(next - Clock::now());
    timespec ts{static_cast<time_t>(std::max<std::int64_t>(wait.count(), 0) / 1'000'000'000),
                static_cast<long>(std::max<std::int64_t>(wait.count(), 0) % 1'000'000'000)};
    pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {0, POLLIN, 0}};
    if (::ppoll(fds, 3, &ts, nullptr) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) ab.readBurst(s, rng, c);
    if (fds[1].revents & POLLIN) ba.readBurst(s, rng, c);
    if (fds[2].revents & (POLLIN | POLLHUP)) {
      char buf[512];
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) break;  // the rig is gone
      pending.append(buf, n);
      if (pending.size() > 4096) pending.clear();  // no command is that long
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        std::string line = pending.substr(0, nl), extra;
        pending.erase(0, nl + 1);
        ++commands;
        if (apply(line, s, c, {&ab, &ba}, extra)) std::printf("ok %ld%s\n", commands, extra.c_str());
        else std::printf("bad %ld %s\n", commands, line.c_str());
      }
    }
  }
  std::fprintf(stderr, "link_emulator: forwarded %" PRIu64 ", lost %" PRIu64 ", queue overflows %" PRIu64 "\n",
               c.forwarded, c.lost, c.overflowed);
  return 0;
}
