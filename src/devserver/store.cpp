/*
 * Keeps accounts, devices and public names in memory and converts them to and from JSON text. The
 * records live in deques, whose elements stay in place as more are added, so the indexes can hold
 * plain pointers to them. E-mail addresses are stored in lower case and lowered again for each
 * lookup. A name is recorded twice, in owners_ and in its account's Names, and claim() and
 * release() keep the two in step. claim() applies neither the name rules nor the limit; those are
 * check()'s part.
 */
#include "base/ascii.hpp"
#include "devserver/detail/store.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#include "crypto/crypto.hpp"

namespace pellowbank::devserver {

namespace {

// Names that would pass for the service's own addresses.
constexpr std::array<std::string_view, 24> kReserved = {
    "www",    "api",     "app",    "admin",     "administrator", "root",   "mail",    "email",
    "smtp",   "ftp",     "ns1",    "ns2",       "status",        "help",   "support", "docs",
    "blog",   "connect", "login",  "dashboard", "static",        "assets", "cdn",     "pellowbank",
};

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

// Returns an empty string for a usable name, else an error code. The reserved list comes last, so
// "name_reserved" means the form itself was fine. front() and back() need a non-empty name, so
// kMinNameLength must stay at 1 or more.
std::string nameRule(std::string_view name) {
  if (name.size() < kMinNameLength || name.size() > kMaxNameLength) return "name_invalid";
  for (char c : name)
    if (!isLowerAlnum(c) && c != '-') return "name_invalid";
  if (!isLowerAlnum(name.front()) || !isLowerAlnum(name.back())) return "name_invalid";
  // The prefix of internationalized domain labels, which browsers may display as other characters.
  if (name.substr(0, 4) == "xn--") return "name_invalid";
  if (std::find(kReserved.begin(), kReserved.end(), name) != kReserved.end()) return "name_reserved";
  return "";
}

// A test of form only: exactly one @, a printable ASCII local part and a domain of valid labels. A
// domain without a dot passes, so "ann@localhost" is accepted.
bool looksLikeEmail(std::string_view text) {
  if (text.size() > 254) return false;
  auto at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) return false;
  auto local = text.substr(0, at), domain = text.substr(at + 1);
  if (local.empty() || local.size() > 64 || domain.empty()) return false;
  for (char c : local) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || std::string_view("\"(),:;<>[\\]").find(c) != std::string_view::npos) return false;
  }
  // Domain: dot-separated labels of letters, digits and inner hyphens.
  std::size_t start = 0;
  for (;;) {
    auto dot = domain.find('.', start);
    auto label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty-label test also turns down "a@b..c" and a trailing dot as in "a@b.", and it must
    // come before front() and back().
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// The day is used as a key for daily usage, so it is always taken in UTC, whatever the machine's
// time zone.
std::string utcDay(const json::Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.unixSeconds);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The address must already be in lower case. account() looks up the lowered form, so a record
// stored under "Ann@x" would not be found again and each call would add another.
AccountRecord& Store::ensureAccount(std::string_view email) {
  if (auto* a = account(email)) return *a;
  auto& a = accounts_.emplace_back();
  a.Email = std::string(email);
  a.Names.emplace();
  accountIndex_.emplace(a.Email, &a);
  return a;
}

const DeviceRecord& Store::addDevice(std::string_view email, std::string_view deviceName,
                                     const json::Bytes& publicKey, const json::Time& now) {
  auto key = ascii::lower(email);
  ensureAccount(key);
  std::string id;
  // Twelve random bytes give "d" and 24 hex digits. Revoked devices stay in the index, so their
  // IDs are not given out again.
  do id = "d" + crypto::hex(crypto::randomBytes(12));
  while (deviceIndex_.count(id));
  auto& d = devices_.emplace_back();
  d.ID = id;
  d.Email = key;
  d.Name = std::string(deviceName);
  d.PublicKey = publicKey;
  d.CreatedAt = now;
  d.LastSeen = now;
  deviceIndex_.emplace(d.ID, &d);
  return d;
}

// Finds revoked devices too; the caller must look at Revoked.
DeviceRecord* Store::device(std::string_view id) {
  auto it = deviceIndex_.find(id);
  return it == deviceIndex_.end() ? nullptr : it->second;
}

AccountRecord* Store::account(std::string_view email) {
  auto it = accountIndex_.find(ascii::lower(email));
  return it == accountIndex_.end() ? nullptr : it->second;
}

std::vector<const DeviceRecord*> Store::devicesOf(std::string_view email) const {
  auto key = ascii::lower(email);
  std::vector<const DeviceRecord*> out;
  for (const auto& d : devices_)
    if (d.Email == key && !d.Revoked) out.push_back(&d);
  return out;
}

const std::string* Store::ownerOf(std::string_view name) const {
  auto it = owners_.find(name);
  return it == owners_.end() ? nullptr : &it->second;
}

// "shop" gives "shop-2", "shop-3" and so on, skipping those taken or against the rules. A name
// already at full length loses its last two characters to make room for "-2". The bound on i ends
// the search even when too few are free, so the list may be short or empty.
std::vector<std::string> Store::suggest(std::string_view name) const {
  std::vector<std::string> out;
  for (int i = 2; i < 1000 && out.size() < kMaxSuggestions; ++i) {
    std::string suffix = "-" + std::to_string(i);
    std::string base(name.substr(0, std::min(name.size(), kMaxNameLength - suffix.size())));
    while (!base.empty() && base.back() == '-') base.pop_back();
    std::string cand = base + suffix;
    if (nameRule(cand).empty() && !ownerOf(cand)) out.push_back(std::move(cand));
  }
  return out;
}

// An empty verdict means that the account may use the name. The limit is tested last: an account
// at its limit can still use a name it holds, and a name held by another is reported as taken,
// with suggestions, whatever the count.
NameVerdict Store::check(std::string_view email, std::string_view name) const {
  auto rule = nameRule(name);
  if (rule == "name_invalid") return {rule, {}};
  if (rule == "name_reserved") return {rule, suggest(name)};
  auto key = ascii::lower(email);
  if (const auto* owner = ownerOf(name)) {
    if (*owner == key) return {};
    return {"name_taken", suggest(name)};
  }
  auto it = accountIndex_.find(key);
  std::int64_t held = it == accountIndex_.end() || !it->second->Names ? 0 : std::ssize(*it->second->Names);
  if (held >= maxNames_) return {"name_limit", {}};
  return {};
}

void Store::claim(std::string_view email, std::string_view name) {
  auto& a = ensureAccount(ascii::lower(email));
  // A name that has an owner stays with that owner, and the caller gets no sign of it.
  if (owners_.count(name)) return;
  if (!a.Names) a.Names.emplace();
  a.Names->emplace_back(name);
  owners_.emplace(std::string(name), a.Email);
}

bool Store::release(std::string_view email, std::string_view name) {
  auto it = owners_.find(name);
  // An unknown name and another account's name give the same answer.
  if (it == owners_.end() || it->second != ascii::lower(email)) return false;
  if (auto* a = account(email); a && a->Names) std::erase(*a->Names, name);
  owners_.erase(it);
  return true;
}

// The record is only marked, not removed, so it is still saved. Unknown, foreign and already
// revoked devices all give false.
bool Store::revoke(std::string_view email, std::string_view id) {
  auto* d = device(id);
  if (!d || d->Revoked || d->Email != ascii::lower(email)) return false;
  d->Revoked = true;
  return true;
}

std::int64_t Store::usageToday(std::string_view email, const std::string& day) const {
  auto it = accountIndex_.find(ascii::lower(email));
  // A count left from another day reads as zero; it is reset only when addUsage() next runs.
  if (it == accountIndex_.end() || it->second->UsageDay != day) return 0;
  return it->second->UsageBytes;
}

void Store::addUsage(std::string_view email, std::int64_t bytes, const std::string& day) {
  auto& a = ensureAccount(ascii::lower(email));
  // With 900 bytes stored for yesterday, adding 100 today leaves 100, not 1000.
  if (a.UsageDay != day) {
    a.UsageDay = day;
    a.UsageBytes = 0;
  }
  a.UsageBytes += bytes;
}

void Store::setUsage(std::string_view email, std::int64_t bytes, const std::string& day) {
  auto& a = ensureAccount(ascii::lower(email));
  a.UsageDay = day;
  a.UsageBytes = bytes;
}

// The owners and the indexes are not written, since load() rebuilds them from the records.
std::string Store::save() const {
  StateRecord s;
  s.Accounts.emplace(accounts_.begin(), accounts_.end());
  s.Devices.emplace(devices_.begin(), devices_.end());
  return json::marshalIndent(s);
}

// Everything is built in a second store and moved over at the end, so an error on the way leaves
// this one unchanged. On success, pointers handed out earlier by device() or account() no longer
// hold.
Error Store::load(std::string_view text) {
  StateRecord s;
  if (auto e = json::unmarshal(text, s)) return e;
  Store fresh(maxNames_);
  for (auto& a : s.Accounts.value_or(std::vector<AccountRecord>{})) {
    // account() ignores case, so two records that differ only in the case of the address count as
    // duplicates.
    if (a.Email.empty() || fresh.account(a.Email)) return Error::New("bad account record");
    auto& acc = fresh.ensureAccount(ascii::lower(a.Email));
    acc.UsageDay = a.UsageDay;
    acc.UsageBytes = a.UsageBytes;
    for (auto& n : a.Names.value_or(std::vector<std::string>{})) {
      // Reserved names are accepted here, and maxNames_ is not applied, so names already held
      // survive a longer reserved list or a lower limit.
      if (!nameRule(n).empty() && nameRule(n) != "name_reserved") return Error::New("bad name " + json::quote(n));
      if (fresh.ownerOf(n)) return Error::New("name " + json::quote(n) + " held twice");
      fresh.claim(acc.Email, n);
    }
  }
  for (auto& d : s.Devices.value_or(std::vector<DeviceRecord>{})) {
    if (d.ID.empty() || fresh.device(d.ID) || d.PublicKey.size() != crypto::kPublicKeySize)
      return Error::New("bad device record");
    d.Email = ascii::lower(d.Email);
    // A device whose account is not in the text gets an empty one, so each loaded device has an
    // account.
    fresh.ensureAccount(d.Email);
    auto& nd = fresh.devices_.emplace_back(std::move(d));
    fresh.deviceIndex_.emplace(nd.ID, &nd);
  }
  accounts_ = std::move(fresh.accounts_);
  devices_ = std::move(fresh.devices_);
  owners_ = std::move(fresh.owners_);
  // Moving a deque keeps its elements where they are, so the indexes hold.
  accountIndex_ = std::move(fresh.accountIndex_);
  deviceIndex_ = std::move(fresh.deviceIndex_);
  return {};
}

}  // namespace pellowbank::devserver
