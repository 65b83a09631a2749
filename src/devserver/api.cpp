// The control API and the admin endpoint: one request in, one answer out.

#include <charconv>
#include <chrono>
#include <cstdlib>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "crypto/crypto.hpp"
#include "devserver/detail/api.hpp"
#include "protocol/api.hpp"
#include "protocol/handshake.hpp"

namespace pellowbank::devserver::detail {

namespace http = boost::beast::http;

namespace {

constexpr std::int64_t kClockSkew = 300;  // seconds a signed request's time may be off
constexpr std::size_t kMaxDeviceName = 255;

template <class T>
Answer jsonAnswer(unsigned status, const T& record) {
  Answer a;
  a.status = status;
  a.body = json::marshal(record);
  return a;
}

// A 204 carries no body, so the content type is emptied as well.
Answer noContent() {
  Answer a;
  a.status = 204;
  a.contentType.clear();
  return a;
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The whole text must be one decimal number in range: "-5" passes, while "", "+5", "12x" and a
// value past 64 bits fail. A failed call may still have written out, as "12x" does, so callers
// must look at the result first.
bool parseInt64(std::string_view s, std::int64_t& out) {
  if (s.empty() || s.front() == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// "Pellowbank device=ID,ts=TS,sig=SIG", exactly.
struct AuthFields {
  // Views into the header value; they hold only as long as the request does.
  std::string_view device, ts, sig;
};
// Takes the three parts in fixed order. With "device=d1,ts=100,sig=AB" after the scheme, the first
// round stores "d1" and leaves "ts=100,sig=AB", the second stores "100", and the last takes all
// that remains. Only an empty device is refused here; an empty ts or sig fails in authenticate
// when it is parsed or measured.
bool parseAuthorization(std::string_view v, AuthFields& out) {
  constexpr std::string_view kScheme = "Pellowbank ";
  if (v.substr(0, kScheme.size()) != kScheme) return false;
  v.remove_prefix(kScheme.size());
  std::string_view* slots[] = {&out.device, &out.ts, &out.sig};
  constexpr std::string_view kKeys[] = {"device=", "ts=", "sig="};
  for (int i = 0; i < 3; ++i) {
    // The last part does not look for a comma, so an extra one ends up in sig, where base64url
    // decoding refuses it.
    auto comma = i < 2 ? v.find(',') : std::string_view::npos;
    if (i < 2 && comma == std::string_view::npos) return false;
    auto part = v.substr(0, comma);
    if (part.substr(0, kKeys[i].size()) != kKeys[i]) return false;
    *slots[i] = part.substr(kKeys[i].size());
    if (i < 2) v.remove_prefix(comma + 1);
  }
  return !out.device.empty();
}

// The device that signed the request, or nullptr with the refusal in `no`.
DeviceRecord* authenticate(ApiParts& parts, const Request& req, Answer& no) {
  auto it = req.find(http::field::authorization);
  if (it == req.end()) {
    no = errorAnswer(401, "auth_failed", "the request is not signed");
    return nullptr;
  }
  AuthFields f;
  std::int64_t ts = 0;
  if (!parseAuthorization(it->value(), f) || !parseInt64(f.ts, ts)) {
    no = errorAnswer(401, "auth_failed", "malformed Authorization header");
    return nullptr;
  }
  // Both ends of the window are accepted: at 10000, times from 9700 to 10300 pass.
  auto now = nowSeconds();
  // Written so that no value of ts can overflow.
  if (ts < now - kClockSkew || ts > now + kClockSkew) {
    no = errorAnswer(401, "auth_failed", "the request's time is more than 300 seconds off");
    return nullptr;
  }
  auto sig = crypto::base64urlDecode(f.sig);
  if (!sig || sig->size() != crypto::kSignatureSize) {
    no = errorAnswer(401, "auth_failed", "malformed signature");
    return nullptr;
  }
  auto* dev = parts.accounts.store.device(f.device);
  // The signature covers method, target, time and body, so a change to one of them after signing
  // makes verification fail. The target is used as received, before any percent-decoding.
  auto message = protocol::APIMessage(req.method_string(), req.target(), ts, req.body());
  // An unknown device and a bad signature get the same answer, so the reply does not tell which
  // device IDs exist.
  if (!dev || !crypto::verify(dev->PublicKey, message, *sig)) {
    no = errorAnswer(401, "auth_failed", "the signature does not verify");
    return nullptr;
  }
  // Checked after the signature, so only a holder of the device's key learns that it was revoked.
  if (dev->Revoked) {
    no = errorAnswer(403, "device_revoked", "this device was signed out of its account");
    return nullptr;
  }
  // A signature is the same for the same request in the same second, so a
  // repeated read is let through (it changes nothing); a repeated change is
  // a replay.
  parts.accounts.replays.forgetBefore(now - kClockSkew);
  // Only verified signatures get this far and are recorded. The signature is used up before the
  // operation runs, so a change that then ends in 404 cannot be sent again unaltered; it needs a
  // new time and signature.
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    if (!parts.accounts.replays.firstUse(f.sig, ts)) {
      // Not a session-gone code: a double click sends the same change twice
      // within a second, and the device is still signed in.
      no = errorAnswer(409, "replayed", "this request was made before; make it again in a second");
      return nullptr;
    }
  }
  // Reached only by accepted requests: a refused or replayed one does not move LastSeen or
  // schedule a write of the state.
  dev->LastSeen = json::Time::now();
  parts.accounts.changed();
  return dev;
}

// Registers a device. The request is not signed, because the server learns the device's public key
// from this very body.
Answer login(ApiParts& parts, const Request& req) {
  protocol::LoginRequest in;
  if (auto e = json::unmarshal(req.body(), in)) return errorAnswer(400, "bad_request", "invalid JSON: " + e.text());
  constexpr std::string_view kDev = "dev:";
  if (std::string_view(in.IDToken).substr(0, kDev.size()) != kDev)
    return errorAnswer(401, "auth_failed", "only development tokens (dev:EMAIL) are accepted here");
  // The prefix test above makes this substr valid. The view points into in.IDToken, so in must not
  // change while email is used.
  auto email = std::string_view(in.IDToken).substr(kDev.size());
  if (!looksLikeEmail(email)) return errorAnswer(401, "auth_failed", "the development token carries no e-mail address");
  if (in.PublicKey.size() != crypto::kPublicKeySize)
    return errorAnswer(400, "bad_request", "public_key must be 32 bytes");
  if (in.DeviceName.size() > kMaxDeviceName) return errorAnswer(400, "bad_request", "device_name is too long");
  // dev refers to the store's own record and is read again below, after the change is announced.
  const auto& dev = parts.accounts.store.addDevice(email, in.DeviceName, in.PublicKey, json::Time::now());
  parts.accounts.changed();
  auto a = jsonAnswer(200, protocol::LoginResponse{dev.ID, dev.Email});
  a.device = dev.ID;
  return a;
}

Answer me(ApiParts& parts, const DeviceRecord& caller) {
  auto* acc = parts.accounts.store.account(caller.Email);
  protocol::Me m;
  m.Email = caller.Email;
  m.Domain = parts.names.domain;
  // The three lists must exist before they are filled; an account with nothing to show then has
  // empty lists instead of absent ones.
  m.Names.emplace();
  m.Online.emplace();
  m.Devices.emplace();
  // Names is taken over only when the account has a list. Copying an absent one would undo the
  // emplace above and break the loop that dereferences it.
  if (acc && acc->Names) m.Names = acc->Names;
  for (const auto& n : *m.Names)
    if (parts.tunnels.find(n)) m.Online->push_back(n);
  m.MaxNames = parts.accounts.store.maxNames();
  m.UsageToday = parts.accounts.store.usageToday(caller.Email, parts.accounts.today());
  m.DailyQuota = parts.accounts.dailyQuota();
  m.RateLimit = parts.accounts.rateLimit();
  for (const auto* d : parts.accounts.store.devicesOf(caller.Email))
    m.Devices->push_back({d->ID, d->Name, d->CreatedAt, d->LastSeen, d->ID == caller.ID});
  return jsonAnswer(200, m);
}

Answer checkName(ApiParts& parts, const DeviceRecord& caller, const boost::urls::url_view& url) {
  std::string name;
  // The option reads "+" as a space, so "a+b" is checked as "a b". Without a name parameter the
  // empty name goes to the store's check like any other.
  auto params = url.params(boost::urls::encoding_opts(true));
  if (auto it = params.find("name"); it != params.end()) name = (*it).value;
  auto v = parts.accounts.store.check(caller.Email, name);
  protocol::NameCheck nc;
  nc.Name = name;
  // An empty code is the store's way of saying yes. A name that cannot be had is still a 200
  // answer, with the reason in the record.
  nc.Available = v.code.empty();
  nc.Code = v.code;
  if (!v.suggestions.empty()) nc.Suggestions = v.suggestions;
  return jsonAnswer(200, nc);
}

Answer releaseName(ApiParts& parts, const DeviceRecord& caller, const std::string& name) {
  // The caller's e-mail goes along, so the store can limit the release to that account. The tunnel
  // is ended only after this succeeds; otherwise one account could cut off a name of another.
  if (!parts.accounts.store.release(caller.Email, name))
    return errorAnswer(404, "not_found", "this account holds no name " + json::quote(name));
  parts.accounts.changed();
  parts.tunnels.end(name, protocol::kCloseRevoked, "name released");
  return noContent();
}

Answer revokeDevice(ApiParts& parts, const DeviceRecord& caller, const std::string& id) {
  // As with names, no tunnel is touched until the store has accepted the revocation for this
  // account. A device may name itself here and still gets its 204.
  if (!parts.accounts.store.revoke(caller.Email, id))
    return errorAnswer(404, "not_found", "this account has no device " + json::quote(id));
  parts.accounts.changed();
  parts.tunnels.endOfDevice(id, protocol::kCloseRevoked, "device signed out");
  return noContent();
}

// Segments are decoded after the split: a last segment "a%2Fb" becomes "a/b" and stays one
// segment. A trailing slash adds an empty one, so the path of "me" with a slash after it has four
// and does not match.
std::vector<std::string> segmentsOf(const boost::urls::url_view& url) {
  std::vector<std::string> out;
  for (auto s : url.segments()) out.push_back(s);
  return out;
}

}  // namespace

Answer errorAnswer(unsigned status, std::string_view code, std::string_view message) {
  return jsonAnswer(status, protocol::APIError{std::string(code), std::string(message)});
}

Answer handleApi(ApiParts& parts, const Request& req) {
  auto url = boost::urls::parse_origin_form(req.target());
  if (!url) return errorAnswer(400, "bad_request", "the request target is not a valid path");
  // Comes before routing and authentication, so a planted answer also reaches unsigned requests
  // and paths that do not exist.
  if (auto f = parts.faults.takeAPI(url->encoded_path())) {
    Answer a;
    a.status = static_cast<unsigned>(f->Status);
    a.body = f->Body;
    a.contentType = f->ContentType;
    return a;
  }
  auto seg = segmentsOf(*url);
  // The sizes are compared first, since std::equal would otherwise read past the end of a shorter
  // seg.
  auto is = [&](http::verb m, std::initializer_list<std::string_view> path) {
    return req.method() == m && seg.size() == path.size() && std::equal(path.begin(), path.end(), seg.begin());
  };
  // Matches an item of a collection by method and position, whatever its last segment: DELETE on
  // names/check releases the name "check", while GET on it is the availability check.
  auto under = [&](http::verb m, std::string_view collection) {
    return req.method() == m && seg.size() == 4 && seg[0] == "api" && seg[1] == "v1" && seg[2] == collection;
  };
  if (is(http::verb::post, {"api", "v1", "login"})) return login(parts, req);

  // The operation is chosen before the signature is checked, so an unknown endpoint gives 404 even
  // unsigned and uses up no signature.
  enum class Op { none, me, check, release, revoke } op = Op::none;
  if (is(http::verb::get, {"api", "v1", "me"})) op = Op::me;
  else if (is(http::verb::get, {"api", "v1", "names", "check"})) op = Op::check;
  else if (under(http::verb::delete_, "names")) op = Op::release;
  else if (under(http::verb::delete_, "devices")) op = Op::revoke;
  if (op == Op::none) return errorAnswer(404, "not_found", "no such endpoint");

  Answer no;
  auto* caller = authenticate(parts, req, no);
  if (!caller) return no;
  Answer a;
  switch (op) {
    case Op::me: a = me(parts, *caller); break;
    case Op::check: a = checkName(parts, *caller, *url); break;
    case Op::release: a = releaseName(parts, *caller, seg[3]); break;
    case Op::revoke: a = revokeDevice(parts, *caller, seg[3]); break;
    case Op::none: break;
  }
  // Reads the caller's record after the operation, so no operation may remove it from the store; a
  // device that revokes itself relies on this too.
  a.device = caller->ID;
  return a;
}

namespace {

struct CloseTunnelRequest {
  std::string Name;
  std::int64_t Status = 0;
};
struct UsageRequest {
  std::string Email;
  std::int64_t Bytes = 0;
};

}  // namespace
}  // namespace pellowbank::devserver::detail

// A specialisation has to stand in a namespace enclosing json and before the first unmarshal of
// its type, so detail is closed here and opened again for handleAdmin.
template <>
struct pellowbank::json::Fields<pellowbank::devserver::detail::CloseTunnelRequest> {
  using T = pellowbank::devserver::detail::CloseTunnelRequest;
  static constexpr auto list = std::tuple{field("name", &T::Name), field("status", &T::Status)};
};
template <>
struct pellowbank::json::Fields<pellowbank::devserver::detail::UsageRequest> {
  using T = pellowbank::devserver::detail::UsageRequest;
  static constexpr auto list = std::tuple{field("email", &T::Email), field("bytes", &T::Bytes)};
};

namespace pellowbank::devserver::detail {

Answer handleAdmin(ApiParts& parts, const Request& req, bool loopbackPeer) {
  if (!loopbackPeer) return errorAnswer(403, "forbidden", "the admin endpoint answers loopback peers only");
  auto it = req.find(http::field::authorization);
  std::string_view given;
  // Without the header, given stays empty and cannot equal a text that starts with "Bearer ".
  if (it != req.end()) given = it->value();
  if (!crypto::equalConstantTime(given, "Bearer " + parts.adminToken))
    return errorAnswer(401, "auth_failed", "wrong or missing admin token");

  auto url = boost::urls::parse_origin_form(req.target());
  if (!url) return errorAnswer(400, "bad_request", "the request target is not a valid path");
  // The path is compared still encoded and without its query, so a percent-encoded spelling of an
  // endpoint is not found.
  auto path = std::string(url->encoded_path());
  auto m = req.method();
  if (m == http::verb::post && path == "/admin/faults/connect") {
    ConnectFault f;
    if (auto e = json::unmarshal(req.body(), f)) return errorAnswer(400, "bad_request", "invalid JSON: " + e.text());
    // Validation comes before the fault is queued, so a refused one leaves the queue as it was.
    if (auto e = validateFault(f)) return errorAnswer(400, "bad_request", e.text());
    parts.faults.add(std::move(f));
    return noContent();
  }
  if (m == http::verb::post && path == "/admin/faults/api") {
    APIFault f;
    if (auto e = json::unmarshal(req.body(), f)) return errorAnswer(400, "bad_request", "invalid JSON: " + e.text());
    // handleApi later casts this status to unsigned; the range keeps a negative one from turning
    // into a huge number.
    if (f.Status < 100 || f.Status > 999) return errorAnswer(400, "bad_request", "status must be 100 to 999");
    parts.faults.add(std::move(f));
    return noContent();
  }
  if (m == http::verb::delete_ && path == "/admin/faults") {
    parts.faults.clear();
    return noContent();
  }
  if (m == http::verb::post && path == "/admin/tunnels/close") {
    CloseTunnelRequest r;
    if (auto e = json::unmarshal(req.body(), r)) return errorAnswer(400, "bad_request", "invalid JSON: " + e.text());
    // The range is tested on the 64-bit value, before the cast to int below: 4294968296 would
    // otherwise be cut to 1000.
    if (r.Status < 1000 || r.Status > 4999) return errorAnswer(400, "bad_request", "status must be 1000 to 4999");
    if (!parts.tunnels.find(r.Name)) return errorAnswer(404, "not_found", "no tunnel serves " + json::quote(r.Name));
    parts.tunnels.end(r.Name, static_cast<int>(r.Status), "closed by the admin");
    return noContent();
  }
  if (m == http::verb::post && path == "/admin/usage") {
    UsageRequest r;
    if (auto e = json::unmarshal(req.body(), r)) return errorAnswer(400, "bad_request", "invalid JSON: " + e.text());
    // Uses the same UTC day that quota checks and "me" read, so the new figure counts at once and
    // lapses when the day changes.
    parts.accounts.store.setUsage(r.Email, r.Bytes, parts.accounts.today());
    parts.accounts.changed();
    return noContent();
  }
  if (m == http::verb::get && path == "/admin/state") {
    Answer a;
    // The store's saved text is the body as it stands; it does not go through jsonAnswer, which
    // would marshal it a second time.
    a.body = parts.accounts.store.save();
    return a;
  }
  return errorAnswer(404, "not_found", "no such admin endpoint");
}

}  // namespace pellowbank::devserver::detail
