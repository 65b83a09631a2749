/*
 * Turns tunnel events, ended exchanges and the way a run ended into single JSON objects. Each
 * public function fills an EventRecord, a flat record with room for the fields of every line type,
 * and json::marshal writes it by the field list given in the Fields specialization. recordAt sets
 * the name and time, and the caller adds what its line type has. Nothing is kept between calls.
 */
#include "tunnel/event_json.hpp"

#include <cstdint>
#include <optional>

#include "client/error_code.hpp"
#include "client/tunnel_errors.hpp"
#include "protocol/json.hpp"
#include "tunnel/detail/http_message.hpp"
#include "tunnel/exchange_detail.hpp"

namespace pellowbank::tunnel {

namespace {

// Optionals tell a number or flag that was never set from a real 0 or false.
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
  std::optional<std::uint64_t> Id;
  std::optional<FieldList> Headers;
  std::optional<std::uint64_t> RequestBytes, AnswerBytes, RequestBodySize, AnswerBodySize;
};

// The number that a status such as "502 local site unreachable" starts with.
std::optional<std::int64_t> statusCode(const std::string& status) {
  // Three digits must stand alone or be followed by a space: "502" and "502 local site
  // unreachable" give 502, while "5020" and plain text give nothing.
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
// A specialization has to sit in the template's own namespace, so the tunnel namespace is closed
// and reopened around it. It must also come before the first marshal of an EventRecord, which
// would otherwise instantiate the general template.
template <>
struct Fields<tunnel::EventRecord> {
  using T = tunnel::EventRecord;
  // The strings here are the field names scripts read, so they can't follow a renamed member.
  // Event and time use field rather than omitEmpty because every line carries them.
  static constexpr auto list = std::tuple{
      field("event", &T::Event),           field("time", &T::Time),
      omitEmpty("url", &T::URL),           omitEmpty("method", &T::Method),
      omitEmpty("path", &T::Path),         omitEmpty("status", &T::Status),
      omitEmpty("status_code", &T::StatusCode), omitEmpty("failed", &T::Failed),
      omitEmpty("duration_us", &T::DurationUs), omitEmpty("code", &T::Code),
      omitEmpty("message", &T::Message),   omitEmpty("retry_in_ms", &T::RetryInMs),
      omitEmpty("suggestions", &T::Suggestions), omitEmpty("id", &T::Id),
      omitEmpty("headers", &T::Headers),   omitEmpty("request_bytes", &T::RequestBytes),
      omitEmpty("answer_bytes", &T::AnswerBytes), omitEmpty("request_body_size", &T::RequestBodySize),
      omitEmpty("answer_body_size", &T::AnswerBodySize)};
};
}  // namespace pellowbank::json

namespace pellowbank::tunnel {

namespace {

EventRecord eventRecord(const Event& ev) {
  using namespace std::chrono;
  // A kind without a case below would come out as this blank record, so a new event kind needs its
  // own case.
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
      // The cast drops fractions: 1.9 ms becomes 1.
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
  return r;
}

}  // namespace

std::string eventJSON(const Event& ev) { return json::marshal(eventRecord(ev)); }

std::string inspectedRequestJSON(const Event& ev, std::string_view requestHead) {
  EventRecord r = eventRecord(ev);
  r.Id = ev.Id;
  FieldList headers;
  // The loop's range is a member of the temporary Head, which keeps the whole Head alive until the
  // loop ends, so its strings can be moved out.
  for (auto& [k, v] : detail::parseHead(requestHead).fields) headers.push_back({std::move(k), std::move(v)});
  r.Headers = std::move(headers);
  return json::marshal(r);
}

std::string exchangeJSON(const ExchangeSnapshot& s) {
  using namespace std::chrono;
  // Without an end time the duration counts as zero and the line carries the take-up time.
  const auto took = s.endAfter.value_or(nanoseconds::zero());
  // The clock's own unit may be coarser than nanoseconds, so the sum needs an explicit cast to
  // remain a system_clock time.
  EventRecord r = recordAt("exchange", s.takeUp + duration_cast<system_clock::duration>(took));
  r.Id = s.id;
  r.Failed = s.state == ExchangeState::Failed;
  r.DurationUs = duration_cast<microseconds>(took).count();
  r.RequestBytes = s.request.bytes;
  r.AnswerBytes = s.answer.bytes;
  // Only the body sizes and the answer's headers are read from the detail, so a default LocalSite
  // is enough here.
  ExchangeDetail d = exchangeDetail(s, LocalSite{}, kPlatformShell, false);
  r.RequestBodySize = d.Request.Body.Size;
  // Without an answer these fields stay unset, which differs from an answer whose body size is 0.
  if (d.Answer) {
    r.AnswerBodySize = d.Answer->Body.Size;
    r.Headers = std::move(d.Answer->Headers);
  }
  return json::marshal(r);
}

std::string endJSON(const Error& err, std::chrono::system_clock::time_point at) {
  if (!err) return json::marshal(recordAt("stopped", at));
  // Looked for before the general case, since a rejection brings its own code, message and
  // suggestions, and its line is named "refused" rather than "error".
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
