/*
 * Takes samples of the client's descriptors and memory from /proc, compares two such samples, and
 * reads the server's state file back as JSON. sampleClient() gives the values that checkGrowth()
 * weighs, and growth past the allowance goes into the Findings passed in. checkState() reports
 * through its return value instead. Nothing is kept between calls.
 */
#include "chaos_checks.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include <boost/json.hpp>

#include "bench_util.hpp"
#include "chaos_rig.hpp"

namespace pellowbank::bench::chaos {

namespace {

// A missing key or a value that is no string reads as empty, so callers can compare without
// testing first. The view points into `o` and must not outlive it.
std::string_view text(const boost::json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string_view(it->value().as_string()) : std::string_view();
}

}  // namespace

ClientSample sampleClient(pid_t pid) {
  ClientSample s;
  // Blocks for about a second. A reading of -1 is skipped, so fds stays -1 only when all five
  // fail.
  for (int i = 0; i < 5; ++i) {
    int n = countFds(pid);
    if (n >= 0 && (s.fds < 0 || n < s.fds)) s.fds = n;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  s.rssKiB = rssKiB(pid);
  return s;
}

void checkGrowth(Findings& findings, int fault, const ClientSample& from, const ClientSample& to, const char* what) {
  if (to.fds > from.fds + 2)
    findings.broken(fault, std::string("client descriptors grew ") + what + ": " + std::to_string(from.fds) + " -> " +
                               std::to_string(to.fds));
  // Memory may grow by half or by 8 MiB, whichever is more: from 10000 KiB the limit is 18192 KiB,
  // from 40000 KiB it is 60000 KiB.
  if (to.rssKiB > from.rssKiB + std::max(8192L, from.rssKiB / 2))
    findings.broken(fault, std::string("client memory grew ") + what + ": " + std::to_string(from.rssKiB) +
                               " KiB -> " + std::to_string(to.rssKiB) + " KiB");
}

std::string checkState(const std::string& file) {
  std::ifstream in(file);
  if (!in) return "state file missing";
  std::stringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  auto v = boost::json::parse(ss.str(), ec);
  if (ec) return "state file does not parse: " + ec.message();
  const auto* obj = v.if_object();
  if (!obj) return "state file is not an object";
  bool account = false, device = false;
  if (const auto* accounts = obj->contains("accounts") ? obj->at("accounts").if_array() : nullptr)
    for (const auto& a : *accounts) {
      const auto* ao = a.if_object();
      if (!ao || text(*ao, "email") != kEmail || !ao->contains("names")) continue;
      if (const auto* names = ao->at("names").if_array())
        for (const auto& n : *names) account = account || (n.is_string() && n.as_string() == kName);
    }
  if (const auto* devices = obj->contains("devices") ? obj->at("devices").if_array() : nullptr)
    for (const auto& d : *devices) {
      const auto* dobj = d.if_object();
      // A device counts as live unless "revoked" is present and is the boolean true.
      if (dobj && text(*dobj, "email") == kEmail &&
          !(dobj->contains("revoked") && dobj->at("revoked").is_bool() && dobj->at("revoked").as_bool()))
        device = true;
    }
  if (!account) return "state file lost the account or its name";
  if (!device) return "state file lost the device";
  return "";
}

}  // namespace pellowbank::bench::chaos
