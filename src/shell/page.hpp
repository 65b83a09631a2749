// What every shell backend shares about the page: its origin, the script that
// gives it window.bridge and window.runtime, the records of a bridge call and
// its answer, the event script and the record a second launch hands over.
// Backends only map these onto their platform's calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace pellowbank::shell {

// How the page's script reaches the program.
enum class PageHost {
  webkit,    // pellowbank://app/, window.webkit.messageHandlers, answers as promises
  webview2,  // https://app.pellowbank.invalid/, chrome.webview messages with ids
};

// The page's home address; every page address starts with it.
std::string_view pageHome(PageHost host);
// Whether `uri` is one of the page's own addresses (only those may call in).
bool isPageAddress(PageHost host, std::string_view uri);

// The script injected before the page's own; inert outside the page's origin
// and in frames. `methods` are bound on window.bridge.App.
std::string shimSource(PageHost host, const std::vector<std::string>& methods);

// A call from the page: {"id": N, "method": "...", "args": [...]} (id only
// with webview2's messages).
struct BridgeCall {
  std::uint64_t id = 0;
  std::string method;
  std::string argsJson = "[]";
};
Result<BridgeCall> parseBridgeCall(std::string_view text);
// The id of a message that may not be a call at all: present when the text is
// a JSON object whose "id" is a whole number, so that a refusal can be sent.
std::optional<std::uint64_t> bridgeCallId(std::string_view text);
// The answer to call `id` as the webview2 shim reads it.
std::string bridgeAnswer(std::uint64_t id, bool ok, std::string_view payload);

// The script that delivers an event to the page's EventsOn listeners.
std::string eventScript(std::string_view name, std::string_view json);

// What a second launch hands to the running instance.
struct HandOver {
  std::vector<std::string> args;
  std::string dir;
};
inline constexpr std::size_t kMaxHandOver = 1 << 20;
std::string encodeHandOver(const HandOver& h);
Result<HandOver> decodeHandOver(std::string_view text);

}  // namespace pellowbank::shell
