// An exchange as the inspector shows it (the page's ExchangeDetail): heads
// split into fields, bodies de-chunked, decoded and shown by kind, the
// WebSocket counts and the curl command. Built from a snapshot when asked
// for, never on the forwarding path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/json.hpp"
#include "tunnel/capture.hpp"
#include "tunnel/curl_command.hpp"
#include "tunnel/local_dialer.hpp"

namespace pellowbank::tunnel {

using FieldList = std::vector<std::vector<std::string>>;  // [name, value] pairs, in order

struct BodyDetail {
  std::uint64_t Size = 0;   // as sent: the content's size when kept whole, else the bytes that went
  std::uint64_t Kept = 0;   // content bytes kept
  bool Complete = true;
  std::string Encoding;     // Content-Encoding as sent
  bool Decoded = false;
  std::string Kind = "empty";  // empty, json, form, text, binary
  std::string Text, Hex, Note;
  FieldList Fields;         // form fields, decoded
};

struct RequestDetail {
  std::string Method, Target, Version;
  FieldList Headers;
  BodyDetail Body;
};

struct AnswerDetail {
  std::string Version;
  std::int64_t Status = 0;
  std::string Reason;
  FieldList Headers;
  BodyDetail Body;
};

struct WebSocketCount {
  std::uint64_t Messages = 0, Bytes = 0;
};
struct WebSocketDetail {
  WebSocketCount ToSite, ToVisitor;
};

struct ExchangeDetail {
  std::uint64_t Id = 0, ReplayOf = 0;
  json::Time Time;
  std::optional<double> StatusMs, TotalMs;
  std::string State = "open", Failure;
  RequestDetail Request;
  std::optional<AnswerDetail> Answer;
  std::optional<WebSocketDetail> WebSocket;
  bool Replayable = false;
  std::string Curl;
};

// With `render` false only heads and sizes: no decoding, kinds or command.
ExchangeDetail exchangeDetail(const ExchangeSnapshot& s, const LocalSite& site, CurlShell shell = kPlatformShell,
                              bool render = true);
std::string toJSON(const ExchangeDetail& d);

// The request's bytes as they went, when its head and body were kept whole.
std::optional<std::string> keptRequest(const ExchangeSnapshot& s);

}  // namespace pellowbank::tunnel
