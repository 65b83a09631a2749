/*
 * Builds the script that gives the page its bridge, and turns what passes between page and shell
 * into text and back. A page call arrives as JSON for parseBridgeCall, bridgeAnswer writes the
 * fields the WebView2 script waits for, and eventScript reaches the page's listeners through
 * __pellowbankEmit. The hosts differ in their home address and in the script piece that defines
 * `call`, on which the common piece relies.
 */
#include "shell/page.hpp"

#include <cmath>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "protocol/json.hpp"

namespace pellowbank::json {
template <>
struct Fields<shell::HandOver> {
  static constexpr auto list = std::tuple{field("args", &shell::HandOver::args), field("dir", &shell::HandOver::dir)};
};
}  // namespace pellowbank::json

namespace pellowbank::shell {

namespace {

// Each host's guard and its `call(method, args)`, which gives a promise of
// the answer's JSON text.
constexpr std::string_view kWebKitCall = R"JS(
  if (location.protocol !== 'pellowbank:' || window.top !== window) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pellowbank;
  if (!handler) return;
  const call = (method, args) => handler.postMessage(JSON.stringify({method, args}));
)JS";

// Answers come back as separate messages here, so each call's promise waits in `pending` under a
// fresh id. The entry is deleted before the promise is settled, so a second answer with the same
// id is ignored.
constexpr std::string_view kWebView2Call = R"JS(
  if (location.origin !== 'https://app.pellowbank.invalid' || window.top !== window) return;
  const host = window.chrome && window.chrome.webview;
  if (!host) return;
  let lastId = 0;
  const pending = new Map();
  host.addEventListener('message', (e) => {
    const m = e.data;
    if (!m || typeof m.id !== 'number' || !pending.has(m.id)) return;
    const {resolve, reject} = pending.get(m.id);
    pending.delete(m.id);
    if (m.ok) resolve(m.payload); else reject(new Error(m.payload));
  });
  const call = (method, args) => new Promise((resolve, reject) => {
    const id = ++lastId;
    pending.set(id, {resolve, reject});
    host.postMessage(JSON.stringify({id, method, args}));
  });
)JS";

// `call` comes from the host's piece. A successful answer must be JSON text, since it is parsed
// here; "null" becomes undefined. emit walks a copy of the list, so a callback that unsubscribes
// itself does not make the next one be skipped.
constexpr std::string_view kCommon = R"JS(
  const App = {};
  for (const m of METHODS) {
    App[m] = (...args) => call(m, args)
        .then((r) => (r === undefined || r === null || r === 'null') ? undefined : JSON.parse(r));
  }
  const listeners = new Map();
  const runtime = {
    EventsOn(name, cb) {
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(cb);
      return () => { const l = listeners.get(name) || []; const i = l.indexOf(cb); if (i >= 0) l.splice(i, 1); };
    },
    EventsOff(name) { listeners.delete(name); },
  };
  const emit = (name, data) => {
    for (const cb of (listeners.get(name) || []).slice()) {
      try { cb(data); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, 'bridge', {value: Object.freeze({App: Object.freeze(App)})});
  Object.defineProperty(window, 'runtime', {value: Object.freeze(runtime)});
  Object.defineProperty(window, '__pellowbankEmit', {value: emit});
)JS";

// Boost.JSON reads a number beyond a double's range as infinity and writes it
// as "Infinity", which no JSON reader takes back.
bool allFinite(const boost::json::value& v) {
  if (v.is_double()) return std::isfinite(v.get_double());
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a)
      if (!allFinite(e)) return false;
  }
  if (const auto* o = v.if_object()) {
    for (const auto& kv : *o)
      if (!allFinite(kv.value())) return false;
  }
  return true;
}

// A call's id is a whole number that is not negative.
std::optional<std::uint64_t> callId(const boost::json::value& id) {
  // Boost.JSON may hold a whole number as either integer kind, so both are tested; -1 and 1.0 give
  // nullopt.
  if (id.is_uint64()) return id.get_uint64();
  if (id.is_int64() && id.get_int64() >= 0) return static_cast<std::uint64_t>(id.get_int64());
  return std::nullopt;
}

}  // namespace

std::string_view pageHome(PageHost host) {
  return host == PageHost::webkit ? "pellowbank://app/" : "https://app.pellowbank.invalid/";
}

bool isPageAddress(PageHost host, std::string_view uri) { return uri.starts_with(pageHome(host)); }

std::string shimSource(PageHost host, const std::vector<std::string>& methods) {
  std::string names = "[";
  for (std::size_t i = 0; i < methods.size(); ++i) names += (i ? "," : "") + json::quote(methods[i]);
  names += "]";
  std::string common(kCommon);
  // 7 is the length of "METHODS". An empty list leaves "[]", and App then has no methods.
  common.replace(common.find("METHODS"), 7, names);
  std::string out = "(() => {\n  'use strict';";
  // The host's guard leaves by `return`, which needs the enclosing function; on a foreign page
  // nothing after it is defined.
  out += host == PageHost::webkit ? kWebKitCall : kWebView2Call;
  out += common;
  out += "})();\n";
  return out;
}

Result<BridgeCall> parseBridgeCall(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value msg = boost::json::parse(text, ec);
  const boost::json::object* o = ec ? nullptr : msg.if_object();
  const boost::json::value* method = o ? o->if_contains("method") : nullptr;
  if (!method || !method->is_string()) return Error::New("malformed bridge call");
  BridgeCall call;
  call.method = method->as_string();
  // A missing id keeps the call's default, but a bad one refuses the whole call.
  if (const boost::json::value* id = o->if_contains("id")) {
    auto n = callId(*id);
    if (!n) return Error::New("malformed bridge call");
    call.id = *n;
  }
  if (const boost::json::value* args = o->if_contains("args")) {
    if (!args->is_array() || !allFinite(*args)) return Error::New("malformed bridge call");
    call.argsJson = boost::json::serialize(*args);
  }
  return call;
}

std::optional<std::uint64_t> bridgeCallId(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value msg = boost::json::parse(text, ec);
  const boost::json::object* o = ec ? nullptr : msg.if_object();
  const boost::json::value* id = o ? o->if_contains("id") : nullptr;
  // Needs no valid method: {"id":7} gives 7 though parseBridgeCall refuses it.
  return id ? callId(*id) : std::nullopt;
}

std::string bridgeAnswer(std::uint64_t id, bool ok, std::string_view payload) {
  // The payload travels as a quoted text even when it is JSON itself; the page's script parses it
  // afterwards.
  return "{\"id\":" + std::to_string(id) + ",\"ok\":" + (ok ? "true" : "false") + ",\"payload\":" +
         json::quote(payload) + "}";
}

std::string eventScript(std::string_view name, std::string_view json) {
  // The JSON goes in unquoted, as a script expression. GuiQueue::shedOldestRequest cuts the record
  // out between the comma after the name and the last ");", so this shape must stay in step with
  // it.
  return "window.__pellowbankEmit && window.__pellowbankEmit(" + json::quote(name) + "," + std::string(json) + ");";
}

std::string encodeHandOver(const HandOver& h) { return json::marshal(h); }

Result<HandOver> decodeHandOver(std::string_view text) {
  // The GTK receiver stops reading once it is past this limit, so a record cut short there is
  // refused here.
  if (text.size() > kMaxHandOver) return Error::New("hand-over record too long");
  HandOver h;
  if (Error e = json::unmarshal(text, h)) return e.wrap("hand-over record");
  return h;
}

}  // namespace pellowbank::shell
