// The JSON lines of `pellowbank-cli tunnel --json`: field names and shapes
// are a contract with scripts.
#include "tunnel/event_json.hpp"

#include <gtest/gtest.h>

#include "client/tunnel_errors.hpp"

namespace pellowbank::tunnel {
namespace {

using namespace std::chrono;

// 2026-12-16T10:20:30.25Z
const system_clock::time_point kAt = system_clock::time_point(seconds(1797416430)) + milliseconds(250);

// Each row pairs an event with its complete output line, so the table pins key order, the escapes
// and which keys are absent as well as the values. A key appears only for the kinds that use it:
// "url" for the ready line, "code", "message" and "retry_in_ms" for the offline one. The quarter
// second in kAt prints as ".25", with no padding zeros.
TEST(EventJSON, EachEventKind) {
  struct Case {
    Event ev;
    const char* line;
  } cases[] = {
      {Event{.Kind = EventConnecting, .Time = kAt}, R"({"event":"connecting","time":"2026-12-16T10:20:30.25Z"})"},
      {Event{.Kind = EventOnline, .Time = kAt, .URL = "http://a.example.test"},
       R"({"event":"ready","time":"2026-12-16T10:20:30.25Z","url":"http://a.example.test"})"},
      {Event{.Kind = EventRequest, .Time = kAt, .Method = "GET", .Path = "/x?y=1", .Status = "200 OK",
             .Duration = 1500us},
       R"({"event":"request","time":"2026-12-16T10:20:30.25Z","method":"GET","path":"/x?y=1","status":"200 OK",)"
       R"("status_code":200,"failed":false,"duration_us":1500})"},
      // Our own status texts: a code when they start with one, none when not.
      {Event{.Kind = EventRequest, .Time = kAt, .Method = "POST", .Path = "/", .Status = "502 local site unreachable",
             .Failed = true},
       R"({"event":"request","time":"2026-12-16T10:20:30.25Z","method":"POST","path":"/",)"
       R"("status":"502 local site unreachable","status_code":502,"failed":true,"duration_us":0})"},
      {Event{.Kind = EventRequest, .Time = kAt, .Method = "GET", .Path = "/", .Status = "no answer in time",
             .Failed = true},
       R"({"event":"request","time":"2026-12-16T10:20:30.25Z","method":"GET","path":"/",)"
       R"("status":"no answer in time","failed":true,"duration_us":0})"},
      // A visitor's bytes: control characters escaped, broken UTF-8 replaced.
      {Event{.Kind = EventRequest, .Time = kAt, .Method = "GET", .Path = "/\x1b[2J\xff", .Status = "200 OK"},
       R"({"event":"request","time":"2026-12-16T10:20:30.25Z","method":"GET","path":"/\u001b[2J\ufffd",)"
       R"("status":"200 OK","status_code":200,"failed":false,"duration_us":0})"},
      {Event{.Kind = EventOffline, .Time = kAt, .Err = Error::Typed(NetError{}, "dial tcp: connection refused"),
             .RetryIn = 2s},
       R"({"event":"offline","time":"2026-12-16T10:20:30.25Z","code":"network",)"
       R"("message":"dial tcp: connection refused","retry_in_ms":2000})"},
  };
  // Plain string equality, not a parsed comparison: a reordered key or a different escape for the
  // same character fails here too. Units are part of the key names, so 1500us becomes
  // "duration_us":1500 and 2s becomes "retry_in_ms":2000.
  for (const auto& c : cases) EXPECT_EQ(eventJSON(c.ev), c.line);
}

// The error alone picks the event name: an empty Error gives "stopped", a rejection built by
// client::rejected gives "refused", and ErrNotLoggedIn gives "error".
TEST(EventJSON, HowTheTunnelEnded) {
  EXPECT_EQ(endJSON(Error(), kAt), R"({"event":"stopped","time":"2026-12-16T10:20:30.25Z"})");
  // Suggestions are the part of a refusal that a script can act on, so they must come out as a
  // JSON array in the order given.
  auto refused = client::rejected({.Code = "name_taken", .Message = "the name is taken",
                                   .Suggestions = std::vector<std::string>{"a-1", "a-2"}});
  EXPECT_EQ(endJSON(refused, kAt), R"({"event":"refused","time":"2026-12-16T10:20:30.25Z","code":"name_taken",)"
                                   R"("message":"the name is taken","suggestions":["a-1","a-2"]})");
  // The message is taken from the error itself, so it can be reworded without touching this test,
  // while the code "not_logged_in" is spelled out because scripts match on it. The text is pasted
  // in unescaped, so it must hold nothing that JSON would escape.
  EXPECT_EQ(endJSON(ErrNotLoggedIn, kAt), R"({"event":"error","time":"2026-12-16T10:20:30.25Z",)"
                                          R"("code":"not_logged_in","message":")" +
                                              ErrNotLoggedIn.text() + R"("})");
}

// --inspect: the request line with its id and headers, then the exchange's
// line when it has ended; without --inspect the lines stay as above.
TEST(EventJSON, InspectedRequestAndExchangeLines) {
  Event ev{.Kind = EventRequest, .Time = kAt, .Method = "POST", .Path = "/h", .Status = "200 OK", .Id = 9};
  // The event does carry Id 9 here, yet the plain line leaves it out.
  EXPECT_EQ(eventJSON(ev).find("\"id\""), std::string::npos);
  EXPECT_EQ(inspectedRequestJSON(ev, "POST /h HTTP/1.1\r\nHost: x\r\nX-A: <b>\r\n\r\n"),
            R"({"event":"request","time":"2026-12-16T10:20:30.25Z","method":"POST","path":"/h","status":"200 OK",)"
            R"("status_code":200,"failed":false,"duration_us":0,"id":9,"headers":[["Host","x"],["X-A","\u003cb\u003e"]]})");

  CaptureStore store;
  auto tap = store.begin(9, kAt, std::chrono::steady_clock::now());
  // 61 bytes on the wire: 48 of head and 13 of chunk framing with its data. The decoded body is
  // the 3 bytes "abc", which is why request_bytes and request_body_size differ below.
  tap->request("POST /h HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  tap->status("HTTP/1.1 200 OK\r\n");
  // The answer repeats the status line already given to status(). The expected 40 bytes are this
  // string alone (38 of head, 2 of body), so the earlier call must not add to the count.
  tap->answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  tap->end(true, false, "", AnswerEnd::SiteClosed);
  auto s = *store.snapshot(9);
  // The measured end depends on the clock, so it is replaced by a fixed one. The line's time is
  // the start plus this value: 30.25 s + 0.0015 s = 30.2515 s.
  s.endAfter = 1500us;
  EXPECT_EQ(exchangeJSON(s), R"({"event":"exchange","time":"2026-12-16T10:20:30.2515Z","failed":false,)"
                             R"("duration_us":1500,"id":9,"headers":[["Content-Length","2"]],"request_bytes":61,)"
                             R"("answer_bytes":40,"request_body_size":3,"answer_body_size":2})");
}

}  // namespace
}  // namespace pellowbank::tunnel
