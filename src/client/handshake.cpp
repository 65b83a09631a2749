/*
 * Runs the client's side of the device handshake in strict turn: a hello goes out, one record
 * comes back, and only if that record holds a nonce do a signed proof and a second read follow.
 * Both ways to a verdict pass the server's address through the same check. The first failure ends
 * the exchange.
 */
#include "client/handshake.hpp"

#include <boost/url/parse.hpp>

namespace pellowbank::client {

namespace {

using transport::MessageType;
using transport::WebSocket;

template <class T>
boost::asio::awaitable<Error> sendJSON(const Context& ctx, WebSocket& ws, const T& record) {
  co_return co_await ws.write(ctx, MessageType::text, protocol::handshakeText(record));
}

template <class T>
boost::asio::awaitable<Error> readJSON(const Context& ctx, WebSocket& ws, T& record) {
  auto msg = co_await ws.read(ctx, kHandshakeReadLimit);
  if (!msg) co_return msg.error();
  if (auto err = json::unmarshal(msg->data, record)) {
    co_await ws.close(ctx, transport::kCloseInvalidPayload, "failed to unmarshal JSON");
    co_return err.wrap("failed to unmarshal JSON");
  }
  co_return Error();
}

}  // namespace

std::string checkedPublicAddress(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return {};
  auto u = boost::urls::parse_uri(url);  // a scheme required; ASCII only: raw non-ASCII bytes fail here
  // A good scheme is not enough: "https:x" parses but has no authority, and an authority with an
  // empty host is turned down too.
  if (!u || (u->scheme_id() != boost::urls::scheme::http && u->scheme_id() != boost::urls::scheme::https) ||
      !u->has_authority() || u->encoded_host_address().empty())
    return {};
  return std::string(url);
}

std::string controlURL(std::string_view server) {
  // Slashes are trimmed before the path is added, so "host:8080//" gives "host:8080/connect". A
  // server without either scheme keeps its text otherwise.
  std::string s(server);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.rfind("https://", 0) == 0) s = "wss://" + s.substr(8);
  else if (s.rfind("http://", 0) == 0) s = "ws://" + s.substr(7);
  return s + "/connect";
}

boost::asio::awaitable<Result<protocol::HelloReply>> handshake(Context ctx, WebSocket& ws, const Identity& identity,
                                                                std::string name) {
  protocol::Hello hello;
  hello.DeviceID = identity.DeviceID;
  hello.Name = name;
  if (auto err = co_await sendJSON(ctx, ws, hello)) co_return err.wrap("handshake");

  protocol::ChallengeOrReply first;
  if (auto err = co_await readJSON(ctx, ws, first)) co_return err.wrap("handshake");
  // No nonce means the server has decided without a challenge, so nothing is signed.
  if (!first.Nonce) {
    auto verdict = first.reply();
    verdict.URL = checkedPublicAddress(verdict.URL);
    co_return verdict;
  }

  // The signed message must carry the same name as the hello, which is why one variable feeds
  // both.
  auto message = protocol::ConnectMessage(identity.DeviceID, name, *first.Nonce);
  auto signature = identity.Sign(message);
  protocol::Proof proof{json::Bytes(signature.begin(), signature.end())};
  if (auto err = co_await sendJSON(ctx, ws, proof)) co_return err.wrap("handshake");

  protocol::HelloReply reply;
  if (auto err = co_await readJSON(ctx, ws, reply)) co_return err.wrap("handshake");
  reply.URL = checkedPublicAddress(reply.URL);
  co_return reply;
}

}  // namespace pellowbank::client
