#include "shell/gui_queue.hpp"

#include <boost/json/parse.hpp>

#include "shell/page.hpp"

namespace pellowbank::shell {

void GuiQueue::open(Wake wake) {
  std::lock_guard lk(mu_);
  wake_ = std::move(wake);
  open_ = true;
  if (!items_.empty()) wakeLocked();
}

void GuiQueue::close() {
  std::deque<Item> dropped;
  std::lock_guard lk(mu_);
  open_ = false;
  wake_ = nullptr;
  dropped.swap(items_);
  requestBytes_ = 0;
  shedCount_ = shedFailed_ = shedMs_ = 0;
}

bool GuiQueue::isOpen() const {
  std::lock_guard lk(mu_);
  return open_;
}

void GuiQueue::task(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (!open_) return;
  items_.push_back({{}, std::move(fn), false});
  wakeLocked();
}

void GuiQueue::event(const std::string& name, const std::string& json) {
  std::string script = eventScript(name, json);
  // A replay's event is never shed: each comes from the user's own action,
  // so they cannot flood, and one dropped would be counted in the figures,
  // which leave replays out. In JSON a quote right after "replay" is the
  // key's own: inside a text every quote is escaped.
  bool request = name == "tunnel:request" && script.find("\"replay\":true") == std::string::npos;
  std::lock_guard lk(mu_);
  if (!open_) return;
  if (request) {
    requestBytes_ += script.size();
    // Always keeps the newest: a single event larger than the budget still goes.
    while (requestBytes_ > budget_ && requestBytes_ > script.size()) shedOldestRequest();
  }
  items_.push_back({std::move(script), nullptr, request});
  wakeLocked();
}

void GuiQueue::shedOldestRequest() {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (!it->request) continue;
    requestBytes_ -= it->script.size();
    // The script is eventScript("tunnel:request", json): the record sits
    // between the first "," after the name and the closing ");".
    std::string_view s = it->script;
    std::size_t from = s.find(',', s.find("tunnel:request"));
    std::size_t to = s.rfind(");");
    boost::system::error_code ec;
    auto v = boost::json::parse(s.substr(from + 1, to - from - 1), ec);
    bool failed = false;
    std::uint64_t ms = 0;
    if (!ec && v.is_object()) {
      const auto& o = v.get_object();
      if (auto* f = o.if_contains("failed"); f && f->is_bool()) failed = f->get_bool();
      if (auto* m = o.if_contains("ms"); m && m->is_number()) ms = static_cast<std::uint64_t>(m->to_number<double>());
    }
    ++shedCount_;
    ++shedTotal_;
    if (failed)
      ++shedFailed_;
    else
      shedMs_ += ms;
    items_.erase(it);
    return;
  }
}

void GuiQueue::wakeLocked() {
  if (wakePending_ || !wake_) return;
  wakePending_ = wake_();
}

std::vector<GuiQueue::Step> GuiQueue::take() {
  std::deque<Item> items;
  std::uint64_t count, failed, ms;
  {
    std::lock_guard lk(mu_);
    items.swap(items_);
    requestBytes_ = 0;
    wakePending_ = false;
    count = shedCount_;
    failed = shedFailed_;
    ms = shedMs_;
    shedCount_ = shedFailed_ = shedMs_ = 0;
  }
  std::vector<Step> out;
  if (count)
    out.push_back({eventScript("tunnel:shed", "{\"count\":" + std::to_string(count) + ",\"failed\":" +
                                                  std::to_string(failed) + ",\"ms\":" + std::to_string(ms) + "}"),
                   nullptr});
  for (auto& item : items) {
    if (item.task) {
      out.push_back({{}, std::move(item.task)});
    } else if (!out.empty() && !out.back().task) {
      out.back().script += "\n";
      out.back().script += item.script;
    } else {
      out.push_back({std::move(item.script), nullptr});
    }
  }
  return out;
}

void GuiQueue::runAll(const std::function<void(const std::string&)>& script,
                      const std::function<void(const std::string&)>& failed) {
  for (auto& step : take()) {
    try {
      if (step.task)
        step.task();
      else
        script(step.script);
    } catch (const std::exception& e) {
      failed(e.what());
    }
  }
}

std::size_t GuiQueue::shed() const {
  std::lock_guard lk(mu_);
  return shedTotal_;
}

}  // namespace pellowbank::shell
