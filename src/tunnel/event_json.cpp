#include "tunnel/event_json.hpp"

#include <cstdint>
#include <optional>

#include "client/error_code.hpp"
#include "client/tunnel_errors.hpp"
#include "protocol/json.hpp"

namespace pellowbank::tunnel {

namespace {

struct EventRecord {
  std::string Event;
  json::Time Time;
  std::string URL;
  std::string Method, Path, Status;
  std::optional<std::int64_t> StatusCode;
  std::optional<bool> Failed;
  std::optional<std::int64_t> DurationUs;
  std::string Code, Message;
  std::optional<std::int64_t> RetryInMs;
  json::List<std::string> Suggestions;
};

// The number that a status such as "502 local site unreachable" starts with.
std::optional<std::int64_t> statusCode(const std::string& status) {
  if (status.size() < 3 || (status.size() > 3 && status[3] != ' ')) return std::nullopt;
  std::int64_t code = 0;
  for (int i = 0; i < 3; ++i) {
    if (status[i] < '0' || status[i] > '9') return std::nullopt;
    code = code * 10 + (status[i] - '0');
  }
  return code;
}

EventRecord recordAt(std::string event, std::chrono::system_clock::time_point at) {
  EventRecord r;
  r.Event = std::move(event);
  r.Time = json::Time::fromSystem(at);
  return r;
}

}  // namespace

}  // namespace pellowbank::tunnel

namespace pellowbank::json {
template <>
struct Fields<tunnel::EventRecord> {
  using T = tunnel::EventRecord;
  static constexpr auto list = std::tuple{
      field("event", &T::Event),           field("time", &T::Time),
      omitEmpty("url", &T::URL),           omitEmpty("method", &T::Method),
      omitEmpty("path", &T::Path),         omitEmpty("status", &T::Status),
      omitEmpty("status_code", &T::StatusCode), omitEmpty("failed", &T::Failed),
      omitEmpty("duration_us", &T::DurationUs), omitEmpty("code", &T::Code),
      omitEmpty("message", &T::Message),   omitEmpty("retry_in_ms", &T::RetryInMs),
      omitEmpty("suggestions", &T::Suggestions)};
};
}  // namespace pellowbank::json

namespace pellowbank::tunnel {

std::string eventJSON(const Event& ev) {
  using namespace std::chrono;
  EventRecord r;
  switch (ev.Kind) {
    case EventConnecting:
      r = recordAt("connecting", ev.Time);
      break;
    case EventOnline:
      r = recordAt("ready", ev.Time);
      r.URL = ev.URL;
      break;
    case EventOffline:
      r = recordAt("offline", ev.Time);
      r.Code = client::errorCode(ev.Err);
      r.Message = ev.Err.text();
      r.RetryInMs = duration_cast<milliseconds>(ev.RetryIn).count();
      break;
    case EventRequest:
      r = recordAt("request", ev.Time);
      r.Method = ev.Method;
      r.Path = ev.Path;
      r.Status = ev.Status;
      r.StatusCode = statusCode(ev.Status);
      r.Failed = ev.Failed;
      r.DurationUs = duration_cast<microseconds>(ev.Duration).count();
      break;
  }
  return json::marshal(r);
}

std::string endJSON(const Error& err, std::chrono::system_clock::time_point at) {
  if (!err) return json::marshal(recordAt("stopped", at));
  if (const auto* rej = err.find<client::RejectedError>()) {
    EventRecord r = recordAt("refused", at);
    r.Code = rej->Code;
    r.Message = rej->Message;
    r.Suggestions = rej->Suggestions;
    return json::marshal(r);
  }
  EventRecord r = recordAt("error", at);
  r.Code = client::errorCode(err);
  r.Message = err.text();
  return json::marshal(r);
}

}  // namespace pellowbank::tunnel
