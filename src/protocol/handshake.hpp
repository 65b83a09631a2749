// The tunnel handshake's records and the bytes the device signs in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/crypto.hpp"
#include "protocol/json.hpp"

namespace pellowbank::protocol {

constexpr int kHandshakeVersion = 2;

// WebSocket close statuses with which the server ends a running tunnel.
constexpr int kCloseReplaced = 4001;  // the name was opened again elsewhere
constexpr int kCloseRevoked = 4002;   // the device signed out or the name was released

// A handshake record on the wire: compact JSON and one line feed, sent as
// one text message.
template <class T>
std::string handshakeText(const T& record) {
  return json::marshal(record) + "\n";
}

// Client to server, first message.
struct Hello {
  int Version = kHandshakeVersion;
  std::string DeviceID;
  std::string Name;
};

// Server to client: the nonce to sign.
struct Challenge {
  json::Bytes Nonce;
};

// Client to server, after a challenge: the signature of ConnectMessage.
struct Proof {
  json::Bytes Signature;
};

// Server to client: the verdict.
struct HelloReply {
  bool OK = false;
  std::string URL;
  std::string Code;
  std::string Error;
  json::List<std::string> Suggestions;
};

// The server's first message: a challenge, or directly a verdict. A nonce
// that is present and not null makes it a challenge.
struct ChallengeOrReply {
  std::optional<json::Bytes> Nonce;
  bool OK = false;
  std::string URL;
  std::string Code;
  std::string Error;
  json::List<std::string> Suggestions;

  HelloReply reply() const { return {OK, URL, Code, Error, Suggestions}; }
};

// "pellowbank-connect-v2", 0, device id, 0, name, 0, nonce: what the device
// signs to prove it holds its key.
json::Bytes ConnectMessage(std::string_view deviceId, std::string_view name, crypto::ByteView nonce);

}  // namespace pellowbank::protocol

template <>
struct pellowbank::json::Fields<pellowbank::protocol::Hello> {
  using T = pellowbank::protocol::Hello;
  static constexpr auto list =
      std::tuple{field("version", &T::Version), field("device_id", &T::DeviceID), field("name", &T::Name)};
};
template <>
struct pellowbank::json::Fields<pellowbank::protocol::Challenge> {
  using T = pellowbank::protocol::Challenge;
  static constexpr auto list = std::tuple{field("nonce", &T::Nonce)};
};
template <>
struct pellowbank::json::Fields<pellowbank::protocol::Proof> {
  using T = pellowbank::protocol::Proof;
  static constexpr auto list = std::tuple{field("signature", &T::Signature)};
};
template <>
struct pellowbank::json::Fields<pellowbank::protocol::HelloReply> {
  using T = pellowbank::protocol::HelloReply;
  static constexpr auto list = std::tuple{field("ok", &T::OK), omitEmpty("url", &T::URL), omitEmpty("code", &T::Code),
                                          omitEmpty("error", &T::Error), omitEmpty("suggestions", &T::Suggestions)};
};
template <>
struct pellowbank::json::Fields<pellowbank::protocol::ChallengeOrReply> {
  using T = pellowbank::protocol::ChallengeOrReply;
  static constexpr auto list =
      std::tuple{field("nonce", &T::Nonce),         field("ok", &T::OK),
                 omitEmpty("url", &T::URL),         omitEmpty("code", &T::Code),
                 omitEmpty("error", &T::Error),     omitEmpty("suggestions", &T::Suggestions)};
};
