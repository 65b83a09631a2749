/*
 * Builds the shared nodes behind Error and walks their cause links, with a null node_ standing for
 * "no error" in each accessor.
 */
#include "base/ascii.hpp"
#include "base/error.hpp"

#include <cstring>

namespace pellowbank {

const Error ErrNotLoggedIn = Error::New("not logged in");
const Error ErrEOF = Error::New("EOF");

Error Error::make(std::string text, std::shared_ptr<const void> payload, const std::type_info* type,
                  std::shared_ptr<const Node> cause) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(text), std::move(payload), type, std::move(cause)});
  return e;
}

Error Error::New(std::string text) { return make(std::move(text), nullptr, nullptr, nullptr); }

// The new node has no payload of its own, but find<T>() and is() still reach the old ones through
// the cause. ErrEOF.wrap("read") has the text "read: EOF" and is(ErrEOF) holds for it.
Error Error::wrap(std::string_view prefix) const {
  std::string t(prefix);
  t += ": ";
  t += text();
  return make(std::move(t), nullptr, nullptr, node_);
}

const std::string& Error::text() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

Error Error::cause() const {
  Error e;
  if (node_) e.node_ = node_->cause;
  return e;
}

bool Error::is(const Error& target) const {
  // "No error" has no node to search for, so it matches only another "no error".
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n == target.node_.get()) return true;
  return false;
}

Error sysError(std::string_view op, std::string_view path, int code) {
  std::string t(op);
  // An empty path is left out with its space, giving "op: reason".
  if (!path.empty()) {
    t += ' ';
    t += path;
  }
  t += ": ";
  t += ascii::lowerFirstWord(std::strerror(code));
  return Error::Typed(SysError{code}, std::move(t));
}

}  // namespace pellowbank
