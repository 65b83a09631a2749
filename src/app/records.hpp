// The records the page receives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/json.hpp"

namespace pellowbank::app {

struct TunnelStatus {
  std::string State = "idle";  // idle, connecting, online, offline, rejected
  std::string Name;
  std::int64_t Port = 0;
  std::string URL;
  std::string Code;
  json::List<std::string> Suggestions;
  std::int64_t RetryIn = 0;  // whole seconds
  std::int64_t Since = 0;    // Unix milliseconds
};

struct RequestEvent {
  std::int64_t Time = 0;  // Unix milliseconds
  std::string Method;
  std::string Path;
  std::string Status;
  bool Failed = false;
  std::int64_t Ms = 0;
  std::uint64_t Id = 0;
  bool Replay = false;  // sent again from the inspector (left out when false)
};

// A QR code for the page to draw: `size` rows of `size` characters, "1" for
// a dark module; no quiet zone.
struct QRCodeRecord {
  std::int64_t Size = 0;
  std::vector<std::string> Rows;
};

struct AppState {
  bool LoggedIn = false;
  std::string Email;
  std::string Version;
  TunnelStatus Tunnel;
  bool Capture = false;  // the inspector keeps exchanges
};

}  // namespace pellowbank::app

namespace pellowbank::json {

template <>
struct Fields<app::TunnelStatus> {
  using T = app::TunnelStatus;
  static constexpr auto list = std::tuple{
      field("state", &T::State),         field("name", &T::Name),           field("port", &T::Port),
      field("url", &T::URL),             omitEmpty("code", &T::Code),       omitEmpty("suggestions", &T::Suggestions),
      omitEmpty("retryIn", &T::RetryIn), omitEmpty("since", &T::Since)};
};

template <>
struct Fields<app::RequestEvent> {
  using T = app::RequestEvent;
  static constexpr auto list = std::tuple{field("time", &T::Time),     field("method", &T::Method),
                                          field("path", &T::Path),     field("status", &T::Status),
                                          field("failed", &T::Failed), field("ms", &T::Ms),
                                          field("id", &T::Id),         omitEmpty("replay", &T::Replay)};
};

template <>
struct Fields<app::QRCodeRecord> {
  using T = app::QRCodeRecord;
  static constexpr auto list = std::tuple{field("size", &T::Size), field("rows", &T::Rows)};
};

template <>
struct Fields<app::AppState> {
  using T = app::AppState;
  static constexpr auto list = std::tuple{field("loggedIn", &T::LoggedIn), field("email", &T::Email),
                                          field("version", &T::Version), field("tunnel", &T::Tunnel),
                                          field("Capture", &T::Capture)};
};

}  // namespace pellowbank::json
