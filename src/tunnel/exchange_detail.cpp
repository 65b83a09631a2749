/*
 * Builds the inspector's view of one exchange from a snapshot, and the bytes needed to send its
 * request again. Each side's head is parsed first, because its fields decide where the body ends;
 * contentOf then cuts the body out of the kept bytes, and bodyDetail decodes it and chooses how to
 * show it. exchangeDetail joins both sides, and toJSON writes the result through the Fields
 * tables. keptRequest takes the same requestParts path, so it gives bytes exactly when Replayable
 * is true.
 */
#include "tunnel/exchange_detail.hpp"

#include <cmath>

#include "tunnel/detail/body_view.hpp"
#include "tunnel/detail/content_decode.hpp"
#include "tunnel/detail/http_message.hpp"

namespace pellowbank::json {

// These specialisations have to be declared before toJSON, the first use here that can instantiate
// them. The strings are the JSON names and do not follow a renamed member.
template <>
struct Fields<tunnel::BodyDetail> {
  using T = tunnel::BodyDetail;
  static constexpr auto list = std::tuple{
      field("size", &T::Size),         field("kept", &T::Kept),     field("complete", &T::Complete),
      field("encoding", &T::Encoding), field("decoded", &T::Decoded), field("kind", &T::Kind),
      field("text", &T::Text),         field("fields", &T::Fields), field("hex", &T::Hex),
      field("note", &T::Note)};
};
template <>
struct Fields<tunnel::RequestDetail> {
  using T = tunnel::RequestDetail;
  static constexpr auto list = std::tuple{field("method", &T::Method), field("target", &T::Target),
                                          field("version", &T::Version), field("headers", &T::Headers),
                                          field("body", &T::Body)};
};
template <>
struct Fields<tunnel::AnswerDetail> {
  using T = tunnel::AnswerDetail;
  static constexpr auto list = std::tuple{field("version", &T::Version), field("status", &T::Status),
                                          field("reason", &T::Reason), field("headers", &T::Headers),
                                          field("body", &T::Body)};
};
template <>
struct Fields<tunnel::WebSocketCount> {
  using T = tunnel::WebSocketCount;
  static constexpr auto list = std::tuple{field("messages", &T::Messages), field("bytes", &T::Bytes)};
};
template <>
struct Fields<tunnel::WebSocketDetail> {
  using T = tunnel::WebSocketDetail;
  static constexpr auto list = std::tuple{field("toSite", &T::ToSite), field("toVisitor", &T::ToVisitor)};
};
template <>
struct Fields<tunnel::ExchangeDetail> {
  using T = tunnel::ExchangeDetail;
  static constexpr auto list = std::tuple{
      field("id", &T::Id),           field("replayOf", &T::ReplayOf),   field("time", &T::Time),
      field("statusMs", &T::StatusMs), field("totalMs", &T::TotalMs),   field("state", &T::State),
      field("failure", &T::Failure), field("request", &T::Request),     field("answer", &T::Answer),
      field("websocket", &T::WebSocket), field("replayable", &T::Replayable), field("curl", &T::Curl)};
};

}  // namespace pellowbank::json

namespace pellowbank::tunnel {

namespace {

using detail::BodyFraming;
using detail::Framing;
using detail::Head;

// A body's content as kept, and its sizes.
struct Content {
  std::string bytes;
  // A view into the bytes given to contentOf, so it must not outlive the snapshot.
  std::string_view raw;  // the kept bytes that carried it (chunk framing included)
  std::uint64_t size = 0;
  bool complete = true;
  std::string note;
};

// `wire` counts the body bytes that went and `kept` holds those stored, which may be fewer. With a
// length of 1000, all sent but 600 kept, bytes has 600, size is 1000 and the content is
// incomplete, noted "truncated".
Content contentOf(std::string_view kept, std::uint64_t wire, BodyFraming f, bool closedCleanly, bool cut) {
  Content c;
  switch (f.kind) {
    case Framing::None:
      break;
    case Framing::Length:
      c.raw = kept.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(f.length, kept.size())));
      c.bytes = std::string(c.raw);
      c.size = std::min(f.length, wire);
      c.complete = c.bytes.size() == f.length;
      break;
    case Framing::Chunked: {
      detail::Dechunker d;
      // feed stops after the last chunk's trailer and returns what it consumed, so raw leaves out
      // anything that follows the body. Content is never longer than its framing, so kept.size()
      // as the limit cuts nothing.
      c.raw = kept.substr(0, d.feed(kept, &c.bytes, kept.size()));
      c.complete = d.done();
      // "5\r\nhello\r\n0\r\n\r\n" is 15 bytes on the wire: kept whole it counts as 5, cut short it
      // counts as 15.
      c.size = d.done() ? c.bytes.size() : wire;  // the framing's own bytes until the end is known
      if (d.failed()) c.note = "decode_failed";
      break;
    }
    case Framing::UntilClose:
      c.raw = kept;
      c.bytes = std::string(kept);
      c.size = wire;
      // Only the connection's end marks this body as whole, so both an unclean end and a cut in
      // the store make it incomplete.
      c.complete = !cut && closedCleanly;
      break;
  }
  // A decode failure noted above is more exact and stays.
  if (!c.complete && c.note.empty()) c.note = "truncated";
  return c;
}

FieldList fieldList(const Head& h) {
  FieldList out;
  out.reserve(h.fields.size());
  for (const auto& [k, v] : h.fields) out.push_back({k, v});
  return out;
}

// Sizes always describe the content before content decoding; only Text, Hex and Fields come from
// the decoded bytes. Note holds one reason, and a decoder's note replaces the one from contentOf.
BodyDetail bodyDetail(const Content& c, const Head& h, bool render) {
  BodyDetail b{.Size = c.size, .Kept = c.bytes.size(), .Complete = c.complete,
               .Encoding = std::string(detail::fieldValue(h.fields, "content-encoding")), .Note = c.note};
  if (!render) {
    // The content is not examined here, so a body that isn't empty gets no kind.
    b.Kind = c.size == 0 ? "empty" : "";
    return b;
  }
  std::string_view shown = c.bytes;
  // Declared outside the block below because `shown` may come to point into its bytes.
  detail::Decoded decoded;
  // An answer to HEAD can name an encoding and carry no body; skipping empty content keeps that
  // from being decoded.
  if (!c.bytes.empty() && !detail::isIdentity(b.Encoding)) {
    decoded = detail::decodeContent(c.bytes, b.Encoding, c.complete, detail::kShownLimit);
    if (decoded.note == "decode_failed" || decoded.note == "encoding_unsupported") {
      // `shown` still refers to the encoded bytes, so these are displayed as they came.
      b.Note = decoded.note;
    } else {
      b.Decoded = true;
      shown = decoded.bytes;
      if (!decoded.note.empty()) b.Note = decoded.note;
    }
  }
  detail::Shown s = detail::showBody(shown, detail::fieldValue(h.fields, "content-type"));
  b.Kind = s.kind;
  b.Text = std::move(s.text);
  b.Hex = std::move(s.hex);
  b.Fields = std::move(s.fields);
  if (s.cut && b.Note.empty()) b.Note = "truncated";
  if (b.Kind == "empty" && c.size > 0) b.Kind = "binary";  // nothing kept of what went
  return b;
}

std::optional<double> millis(const std::optional<std::chrono::nanoseconds>& d) {
  if (!d) return std::nullopt;
  // Dividing by 1e5 counts tenths of a millisecond: 12345678 ns is 123.45678 tenths, rounded to
  // 123, which gives 12.3.
  return std::round(static_cast<double>(d->count()) / 1e5) / 10;  // a tenth of a millisecond
}

// The request's head and content.
struct RequestParts {
  Head head;
  Content content;
};

RequestParts requestParts(const ExchangeSnapshot& s) {
  const KeptSide& k = s.request;
  RequestParts p{detail::parseHead(k.head), {}};
  if (!k.headComplete) {
    // Marking the content incomplete is what makes keptRequest refuse and Replayable false.
    p.content = Content{.complete = false, .note = "truncated"};
    return p;
  }
  // The content keeps its defaults, empty and complete, so keptRequest gives the head alone.
  if (s.upgraded) return p;  // what follows the head is frames
  // k.bytes counts the head too, and the unsigned subtraction relies on that. Requests never get
  // UntilClose framing, so the `false` for a clean close has no effect.
  p.content = contentOf(k.body, k.bytes - k.head.size(), detail::requestFraming(p.head), false, k.cut);
  return p;
}

AnswerDetail answerDetail(const ExchangeSnapshot& s, const Head& request, bool render) {
  const KeptSide& k = s.answer;
  Head head = detail::parseHead(k.head);
  std::string_view body = k.body;
  std::uint64_t headBytes = k.head.size();
  // Interim answers (100 Continue) come before the one that counts.
  for (int code = detail::statusCode(head); code >= 100 && code < 200 && code != 101;
       code = detail::statusCode(head)) {
    auto end = detail::headEnd(body);
    // The next head was not kept whole, so the interim one stays as the answer shown.
    if (end == std::string_view::npos) break;
    head = detail::parseHead(body.substr(0, end));
    // Each later head is body in the snapshot's count, so it must be taken off the wire size as
    // well. After a 25-byte "100 Continue" head and a 90-byte final one, headBytes is 115.
    headBytes += end;
    body.remove_prefix(end);
  }
  AnswerDetail a{.Version = head.first[0], .Status = detail::statusCode(head), .Reason = head.first[2],
                 .Headers = fieldList(head)};
  Content c;
  // An upgraded exchange matches neither branch and keeps an empty, complete content: frames are
  // not shown as a body.
  if (!k.headComplete) c = Content{.complete = false, .note = "truncated"};
  else if (!s.upgraded)
    c = contentOf(body, k.bytes - headBytes, detail::answerFraming(head, request.first[0]),
                  s.answerEnd == AnswerEnd::SiteClosed, k.cut);
  a.Body = bodyDetail(c, head, render);
  return a;
}

const char* stateName(ExchangeState st) {
  switch (st) {
    case ExchangeState::Open: return "open";
    case ExchangeState::Done: return "done";
    case ExchangeState::Failed: return "failed";
  }
  return "open";
}

}  // namespace

ExchangeDetail exchangeDetail(const ExchangeSnapshot& s, const LocalSite& site, CurlShell shell, bool render) {
  ExchangeDetail d{.Id = s.id,
                   .ReplayOf = s.replayOf,
                   .Time = json::Time::fromSystem(std::chrono::floor<std::chrono::milliseconds>(s.takeUp)),
                   .StatusMs = millis(s.statusAfter),
                   .TotalMs = millis(s.endAfter),
                   .State = stateName(s.state),
                   .Failure = s.state == ExchangeState::Failed ? s.failure : std::string()};
  RequestParts req = requestParts(s);
  d.Request = RequestDetail{.Method = req.head.first[0], .Target = req.head.first[1], .Version = req.head.first[2],
                            .Headers = fieldList(req.head), .Body = bodyDetail(req.content, req.head, render)};
  // Answer stays unset until at least one byte has come back, which tells "no answer yet" from an
  // empty one.
  if (s.answer.bytes > 0) d.Answer = answerDetail(s, req.head, render);
  if (s.upgraded)
    d.WebSocket = WebSocketDetail{{s.request.wsMessages, s.request.wsBytes}, {s.answer.wsMessages, s.answer.wsBytes}};
  // The same two conditions as in keptRequest; change them together.
  d.Replayable = s.request.headComplete && req.content.complete;
  if (render) {
    // The body is de-chunked but still content-encoded, in keeping with the Content-Encoding field
    // passed along in the headers.
    CurlRequest c{.method = req.head.first[0], .target = req.head.first[1], .version = req.head.first[2],
                  .headers = req.head.fields, .body = req.content.bytes, .bodyWhole = req.content.complete};
    d.Curl = curlCommand(c, site, shell);
  }
  return d;
}

std::string toJSON(const ExchangeDetail& d) { return json::marshal(d); }

std::optional<std::string> keptRequest(const ExchangeSnapshot& s) {
  RequestParts req = requestParts(s);
  if (!s.request.headComplete || !req.content.complete) return std::nullopt;
  // raw, not bytes: a chunked body must keep its chunk framing to match the Transfer-Encoding
  // field in the head.
  return s.request.head + std::string(req.content.raw);
}

}  // namespace pellowbank::tunnel
