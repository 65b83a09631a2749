/*
 * Carries yamux traffic over a WebSocket: reads hand on payload bytes and say whether the message
 * is text, writes go out as binary messages. Cancelling the context drops the core, after which
 * reads and writes report the context's error instead of the socket's. Closing runs as a detached
 * coroutine, so close() returns without waiting for it.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "transport/dialer.hpp"
#include "transport/session.hpp"
#include "transport/detail/ws_core.hpp"
#include "yamux/message_conn.hpp"

namespace pellowbank::transport {

namespace asio = boost::asio;

namespace {

class WsConn final : public yamux::MessageConn {
 public:
  WsConn(Context ctx, WebSocketPtr ws) : ws_(std::move(ws)), core_(ws_->core()), ctx_(std::move(ctx)) {
    // Captures a shared reference to the core rather than `this`, so the callback does not depend
    // on this object's lifetime.
    stop_.emplace(ctx_, core_->executor(), [core = core_] { core->drop(); });
  }

  void close() override { sendClose(kCloseNormal, ""); }

 private:
  asio::awaitable<Result<std::size_t>> readPayload(asio::mutable_buffer buf, bool& text) override {
    auto type = MessageType::binary;
    auto n = co_await core_->readSome(buf, type);
    // Checked before the read's own result, since a dropped socket's error would hide the
    // cancellation that caused it.
    if (ctx_.done()) co_return ctx_.err();
    if (!n) {
      const auto* status = n.error().find<CloseStatus>();
      if (status && (status->code == kCloseNormal || status->code == kCloseGoingAway)) co_return ErrEOF;
      co_return n.error();
    }
    text = type == MessageType::text;
    co_return *n;
  }

  asio::awaitable<Error> writeMessage(std::span<const asio::const_buffer> bufs) override {
    auto err = co_await core_->write(MessageType::binary, bufs);
    if (ctx_.done()) co_return ctx_.err();
    co_return err;
  }

  Error refuseText() override {
    sendClose(kCloseUnsupportedData, "unexpected text message");
    return Error::New("websocket: unexpected text message after the handshake");
  }

  // Starts the closing handshake once; the socket is dropped when it ends or
  // after a few seconds.
  void sendClose(int code, const char* reason) {
    if (closing_) return;
    closing_ = true;
    // The coroutine holds its own reference to the socket and may outlive this object. `reason`
    // stays a bare pointer, so callers must pass text that lasts, such as a literal.
    asio::co_spawn(
        core_->executor(),
        [ws = ws_, code, reason]() -> asio::awaitable<void> {
          co_await ws->close(Context::Background(), code, reason);
        },
        asio::detached);
  }

  WebSocketPtr ws_;
  std::shared_ptr<detail::WsCore> core_;
  Context ctx_;
  std::optional<OnCancel> stop_;
  bool closing_ = false;
};

}  // namespace

std::unique_ptr<yamux::Conn> webSocketConn(Context ctx, WebSocketPtr ws) {
  return std::make_unique<WsConn>(std::move(ctx), std::move(ws));
}

}  // namespace pellowbank::transport
