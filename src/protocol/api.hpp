// Control-API wire records and the canonical bytes of a signed request.
// Pure values and functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/json.hpp"

namespace pellowbank::protocol {

// The bytes a device signs for one control-API request:
//   "pellowbank-api-v1" 0 method 0 target 0 decimal-timestamp 0 sha256(body)
// `target` is the request target exactly as it appears in the request line.
// No body and an empty body sign the same digest.
json::Bytes APIMessage(std::string_view method, std::string_view target, std::int64_t timestamp,
                       std::string_view body);

// The body of a refused request.
struct APIError {
  std::string Code;
  std::string Error;
};

struct LoginRequest {
  std::string IDToken;
  std::string DeviceName;
  json::Bytes PublicKey;  // 32-byte Ed25519 public key
};

struct LoginResponse {
  std::string DeviceID;
  std::string Email;
};

struct Device {
  std::string ID;
  std::string Name;
  json::Time CreatedAt;
  json::Time LastSeen;
  bool Current = false;
};

// The account record. It goes to the page unchanged, so an absent list stays
// null there and a present empty one stays [].
struct Me {
  std::string Email;
  std::string Domain;
  json::List<std::string> Names;
  std::int64_t MaxNames = 0;
  std::int64_t UsageToday = 0;
  std::int64_t DailyQuota = 0;
  std::int64_t RateLimit = 0;
  json::List<std::string> Online;
  json::List<Device> Devices;
};

struct NameCheck {
  std::string Name;
  bool Available = false;
  std::string Code;                     // left out when empty
  json::List<std::string> Suggestions;  // left out when empty
};

}  // namespace pellowbank::protocol

namespace pellowbank::json {

template <>
struct Fields<protocol::APIError> {
  using T = protocol::APIError;
  static constexpr auto list = std::tuple{field("code", &T::Code), field("error", &T::Error)};
};

template <>
struct Fields<protocol::LoginRequest> {
  using T = protocol::LoginRequest;
  static constexpr auto list = std::tuple{field("id_token", &T::IDToken), field("device_name", &T::DeviceName),
                                          field("public_key", &T::PublicKey)};
};

template <>
struct Fields<protocol::LoginResponse> {
  using T = protocol::LoginResponse;
  static constexpr auto list = std::tuple{field("device_id", &T::DeviceID), field("email", &T::Email)};
};

template <>
struct Fields<protocol::Device> {
  using T = protocol::Device;
  static constexpr auto list = std::tuple{field("id", &T::ID), field("name", &T::Name),
                                          field("created_at", &T::CreatedAt), field("last_seen", &T::LastSeen),
                                          field("current", &T::Current)};
};

template <>
struct Fields<protocol::Me> {
  using T = protocol::Me;
  static constexpr auto list =
      std::tuple{field("email", &T::Email),          field("domain", &T::Domain),
                 field("names", &T::Names),          field("max_names", &T::MaxNames),
                 field("usage_today", &T::UsageToday), field("daily_quota", &T::DailyQuota),
                 field("rate_limit", &T::RateLimit), field("online", &T::Online),
                 field("devices", &T::Devices)};
};

template <>
struct Fields<protocol::NameCheck> {
  using T = protocol::NameCheck;
  static constexpr auto list = std::tuple{field("name", &T::Name), field("available", &T::Available),
                                          omitEmpty("code", &T::Code), omitEmpty("suggestions", &T::Suggestions)};
};

}  // namespace pellowbank::json
