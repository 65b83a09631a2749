// The development server's accounts, devices and public names, the rules a
// name must follow, and the state file's form. Lives on the network thread;
// nothing here locks.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "protocol/json.hpp"

namespace pellowbank::devserver {

struct DeviceRecord {
  std::string ID;
  std::string Email;  // the account, lower case
  std::string Name;
  json::Bytes PublicKey;  // 32 bytes
  json::Time CreatedAt;
  json::Time LastSeen;
  bool Revoked = false;  // kept so that its requests get "device_revoked"
};

struct AccountRecord {
  std::string Email;
  json::List<std::string> Names;  // in the order they were claimed
  std::string UsageDay;           // the UTC day (YYYY-MM-DD) UsageBytes counts
  std::int64_t UsageBytes = 0;
};

// The state file.
struct StateRecord {
  json::List<AccountRecord> Accounts;
  json::List<DeviceRecord> Devices;
};

constexpr std::size_t kMinNameLength = 3;
constexpr std::size_t kMaxNameLength = 32;
constexpr std::size_t kMaxSuggestions = 3;

// "" when the name may be used at all; otherwise "name_invalid" (3 to 32 of
// a-z, 0-9 and "-", a letter or digit at both ends, not "xn--") or
// "name_reserved".
std::string nameRule(std::string_view name);

// A plain check that the text has the shape of an e-mail address.
bool looksLikeEmail(std::string_view text);

// Today's UTC day as YYYY-MM-DD.
std::string utcDay(const json::Time& t);

// Whether an account may take a name, and free names to offer when not.
struct NameVerdict {
  std::string code;  // "" when it may
  std::vector<std::string> suggestions;
};

class Store {
 public:
  explicit Store(std::int64_t maxNames) : maxNames_(maxNames) {}

  std::int64_t maxNames() const { return maxNames_; }

  // Registers a new device (and the account, the first time) and gives it.
  const DeviceRecord& addDevice(std::string_view email, std::string_view deviceName, const json::Bytes& publicKey,
                                const json::Time& now);
  DeviceRecord* device(std::string_view id);
  AccountRecord* account(std::string_view email);
  // The account's devices that are not revoked, in registration order.
  std::vector<const DeviceRecord*> devicesOf(std::string_view email) const;
  // The account holding the name, or nullptr.
  const std::string* ownerOf(std::string_view name) const;

  // The account holds the name already, or can take it now.
  NameVerdict check(std::string_view email, std::string_view name) const;
  // Takes a name that check() allowed.
  void claim(std::string_view email, std::string_view name);
  // False when the account does not hold the name.
  bool release(std::string_view email, std::string_view name);
  // False when the device is unknown, of another account, or revoked already.
  bool revoke(std::string_view email, std::string_view id);

  std::int64_t usageToday(std::string_view email, const std::string& day) const;
  void addUsage(std::string_view email, std::int64_t bytes, const std::string& day);
  void setUsage(std::string_view email, std::int64_t bytes, const std::string& day);

  // The state file's text, and reading it back.
  std::string save() const;
  Error load(std::string_view text);

  // Up to kMaxSuggestions valid, unreserved names nobody holds, made from
  // `name`.
  std::vector<std::string> suggest(std::string_view name) const;

 private:
  AccountRecord& ensureAccount(std::string_view email);

  std::int64_t maxNames_;
  // Deques keep element addresses stable as they grow.
  std::deque<AccountRecord> accounts_;
  std::deque<DeviceRecord> devices_;
  std::map<std::string, AccountRecord*, std::less<>> accountIndex_;
  std::map<std::string, DeviceRecord*, std::less<>> deviceIndex_;
  std::map<std::string, std::string, std::less<>> owners_;  // name -> e-mail
};

}  // namespace pellowbank::devserver

template <>
struct pellowbank::json::Fields<pellowbank::devserver::DeviceRecord> {
  using T = pellowbank::devserver::DeviceRecord;
  static constexpr auto list = std::tuple{field("id", &T::ID),
                                          field("email", &T::Email),
                                          field("name", &T::Name),
                                          field("public_key", &T::PublicKey),
                                          field("created_at", &T::CreatedAt),
                                          field("last_seen", &T::LastSeen),
                                          omitEmpty("revoked", &T::Revoked)};
};
template <>
struct pellowbank::json::Fields<pellowbank::devserver::AccountRecord> {
  using T = pellowbank::devserver::AccountRecord;
  static constexpr auto list = std::tuple{field("email", &T::Email), field("names", &T::Names),
                                          field("usage_day", &T::UsageDay), field("usage_bytes", &T::UsageBytes)};
};
template <>
struct pellowbank::json::Fields<pellowbank::devserver::StateRecord> {
  using T = pellowbank::devserver::StateRecord;
  static constexpr auto list = std::tuple{field("accounts", &T::Accounts), field("devices", &T::Devices)};
};
