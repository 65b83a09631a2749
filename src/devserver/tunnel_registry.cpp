/*
 * Keeps the current tunnel for each public name and ends tunnels by name, by device or all at
 * once. The ending paths meet in end(), which takes the entry out of the map before it calls the
 * tunnel's closeWith. When the coroutine serving that tunnel later calls removeIfCurrent(), it
 * gets false and logs no second ending.
 */
#include "devserver/detail/tunnel_registry.hpp"

#include <vector>

#include "devserver/detail/log_fields.hpp"

namespace pellowbank::devserver::detail {

std::string PublicNames::urlFor(std::string_view name) const {
  return "http://" + std::string(name) + "." + domain + ":" + std::to_string(port);
}

void TunnelRegistry::add(std::shared_ptr<Tunnel> t) {
  std::string name = t->name;
  tunnels_[name] = std::move(t);
}

std::shared_ptr<Tunnel> TunnelRegistry::find(std::string_view name) const {
  auto it = tunnels_.find(name);
  return it == tunnels_.end() ? nullptr : it->second;
}

// Compares the pointer as well as the name, so a replaced tunnel that finishes late can't erase
// its successor.
bool TunnelRegistry::removeIfCurrent(const std::shared_ptr<Tunnel>& t) {
  auto it = tunnels_.find(t->name);
  if (it == tunnels_.end() || it->second != t) return false;
  tunnels_.erase(it);
  return true;
}

void TunnelRegistry::end(std::string_view name, int status, std::string reason) {
  auto it = tunnels_.find(name);
  if (it == tunnels_.end()) return;
  auto t = it->second;
  tunnels_.erase(it);
  log_.print("tunnel" + kv("name", t->name) + kv("closed", status) + kv("reason", reason));
  if (t->closeWith) t->closeWith(status, std::move(reason));
}

void TunnelRegistry::endOfDevice(std::string_view deviceId, int status, const std::string& reason) {
  // Names are copied first because end() erases from the map being walked.
  std::vector<std::string> names;
  for (const auto& [name, t] : tunnels_)
    if (t->deviceId == deviceId) names.push_back(name);
  for (const auto& n : names) end(n, status, reason);
}

void TunnelRegistry::close(int status, const std::string& reason) {
  closed_ = true;
  std::vector<std::string> names;
  for (const auto& [name, t] : tunnels_) names.push_back(name);
  for (const auto& n : names) end(n, status, reason);
}

}  // namespace pellowbank::devserver::detail
