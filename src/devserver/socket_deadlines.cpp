/*
 * Watches a socket's read and write deadlines with a single timer. When a deadline passes,
 * everything pending on the socket is cancelled, and expired() tells which operation's deadline it
 * was.
 */
#include "devserver/detail/socket_deadlines.hpp"

#include <algorithm>

namespace pellowbank::devserver::detail {

// Shared with the timer's handler, which may still run after the SocketDeadlines is gone and then
// finds a null socket.
struct SocketDeadlines::State {
  explicit State(boost::asio::ip::tcp::socket& s) : socket(&s), timer(s.get_executor()) {}
  boost::asio::ip::tcp::socket* socket;  // null once the owner is gone
  boost::asio::steady_timer timer;
  Clock::time_point armedAt = Clock::time_point::max();
  std::array<Clock::time_point, 2> at{Clock::time_point::max(), Clock::time_point::max()};
  std::array<bool, 2> expired{};
};

SocketDeadlines::SocketDeadlines(boost::asio::ip::tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}

SocketDeadlines::~SocketDeadlines() {
  state_->socket = nullptr;
  state_->timer.cancel();
}

void SocketDeadlines::set(Op op, Clock::time_point at) {
  state_->at[op] = at;
  state_->expired[op] = false;
  // A later deadline leaves the timer alone. If it is armed for second 10 and the read moves to
  // second 30, it wakes at 10, finds nothing due and arms itself for 30.
  if (at < state_->armedAt) arm(state_, at);
}

// The timer is not touched; an early wake does no harm.
void SocketDeadlines::clear(Op op) { state_->at[op] = Clock::time_point::max(); }

bool SocketDeadlines::expired(Op op) const { return state_->expired[op]; }

void SocketDeadlines::arm(const std::shared_ptr<State>& s, Clock::time_point at) {
  s->armedAt = at;
  s->timer.expires_at(at);  // a wait still pending ends with operation_aborted
  s->timer.async_wait([s](boost::system::error_code ec) {
    if (!ec && s->socket) fired(s);
  });
}

void SocketDeadlines::fired(const std::shared_ptr<State>& s) {
  s->armedAt = Clock::time_point::max();
  const auto now = Clock::now();
  bool passed = false;
  for (int op : {Read, Write})
    if (s->at[op] <= now) {
      s->at[op] = Clock::time_point::max();
      s->expired[op] = true;
      passed = true;
    }
  if (passed) {
    boost::system::error_code ignored;
    s->socket->cancel(ignored);
  }
  auto next = std::min(s->at[Read], s->at[Write]);
  if (next != Clock::time_point::max()) arm(s, next);
}

}  // namespace pellowbank::devserver::detail
