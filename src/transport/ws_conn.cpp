#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "transport/dialer.hpp"
#include "transport/session.hpp"
#include "transport/ws_core.hpp"

namespace pellowbank::transport {

namespace asio = boost::asio;

namespace {

class WsConn final : public yamux::Conn {
 public:
  WsConn(Context ctx, WebSocketPtr ws) : ws_(std::move(ws)), core_(ws_->core()), ctx_(std::move(ctx)) {
    stop_.emplace(ctx_, core_->executor(), [core = core_] { core->drop(); });
  }

  asio::awaitable<Result<std::size_t>> readSome(asio::mutable_buffer buf) override {
    if (buf.size() == 0) co_return std::size_t{0};
    for (;;) {
      MessageType type = MessageType::binary;
      auto n = co_await core_->readSome(buf, type);
      if (ctx_.done()) co_return ctx_.err();
      if (!n) {
        const auto* status = n.error().find<CloseStatus>();
        if (status && (status->code == kCloseNormal || status->code == kCloseGoingAway)) co_return ErrEOF;
        co_return n.error();
      }
      if (type == MessageType::text) {
        sendClose(kCloseUnsupportedData, "unexpected text message");
        co_return Error::New("websocket: unexpected text message after the handshake");
      }
      if (*n > 0) co_return *n;  // an empty message adds nothing to the stream
    }
  }

  asio::awaitable<Error> write(asio::const_buffer buf) override { co_return co_await writev(std::span(&buf, 1)); }

  asio::awaitable<Error> writev(std::span<const asio::const_buffer> bufs) override {
    for (auto run : yamux::messageRuns(bufs)) {
      auto err = co_await core_->write(MessageType::binary, run);
      if (ctx_.done()) co_return ctx_.err();
      if (err) co_return err;
    }
    co_return Error();
  }

  void close() override { sendClose(kCloseNormal, ""); }

 private:
  // Starts the closing handshake once; the socket is dropped when it ends or
  // after a few seconds.
  void sendClose(int code, const char* reason) {
    if (closing_) return;
    closing_ = true;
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
