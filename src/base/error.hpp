// Error values: a text, an optional typed payload and an optional cause.
// Errors are immutable and cheap to copy (one shared node). Any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace pellowbank {

class Error {
 public:
  Error() = default;  // "no error"

  // A plain error with a fixed text.
  static Error New(std::string text);

  // An error carrying a typed payload that find<T>() can recover from any
  // error that wraps it.
  template <class T>
  static Error Typed(T payload, std::string text) {
    auto p = std::make_shared<const T>(std::move(payload));
    return make(std::move(text), std::shared_ptr<const void>(p, p.get()), &typeid(T), {});
  }

  // Same, wrapping a cause: the text is the caller's, the chain goes on.
  template <class T>
  static Error TypedWrap(T payload, std::string text, const Error& cause) {
    auto p = std::make_shared<const T>(std::move(payload));
    return make(std::move(text), std::shared_ptr<const void>(p, p.get()), &typeid(T), cause.node_);
  }

  // "prefix: <cause text>", keeping the cause inspectable.
  Error wrap(std::string_view prefix) const;

  explicit operator bool() const { return node_ != nullptr; }
  const std::string& text() const;
  Error cause() const;

  // True when this error or any of its causes is `target` itself (identity,
  // not text). Sentinels are compared this way.
  bool is(const Error& target) const;

  // The first payload of type T in the chain, or nullptr.
  template <class T>
  const T* find() const {
    for (const Node* n = node_.get(); n; n = n->cause.get())
      if (n->type && *n->type == typeid(T)) return static_cast<const T*>(n->payload.get());
    return nullptr;
  }

  bool operator==(const Error& o) const { return node_ == o.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const void> payload;
    const std::type_info* type = nullptr;
    std::shared_ptr<const Node> cause;
  };
  static Error make(std::string text, std::shared_ptr<const void> payload, const std::type_info* type,
                    std::shared_ptr<const Node> cause);
  std::shared_ptr<const Node> node_;
};

// Shared sentinel: no identity file, nobody is signed in.
extern const Error ErrNotLoggedIn;
// Shared sentinel: the end of a byte stream ("EOF").
extern const Error ErrEOF;

// A failure reported by the operating system, keeping its errno.
struct SysError {
  int code = 0;
};
// "op path: strerror(code)", typed SysError.
Error sysError(std::string_view op, std::string_view path, int code);

// A network-level failure that knows whether it was a time-out.
struct NetError {
  bool timeout = false;
};

}  // namespace pellowbank
