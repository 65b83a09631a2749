// The stand-in engine's COM plumbing. Objects are built on the SDK header's C
// vtables (CINTERFACE), so each object fills only the slots the program uses;
// every other slot answers E_NOTIMPL through one generated stub per index and
// is journalled. Rules the real runtime holds its callers to are checked on
// every call: the thread that made the environment, and nothing after Close.
#pragma once

#define CINTERFACE
#define COBJMACROS
#include <windows.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>

#include "WebView2.h"

namespace standin {

// Every stand-in object: the COM face the program holds (vtable first), and
// the C++ object behind it.
class Object {
 public:
  struct Face {
    const void* vtbl;
    Object* self;
  };
  Object(const void* vtbl, const char* kind);
  virtual ~Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // The interfaces this object answers QueryInterface for.
  virtual bool answers(REFIID iid) const = 0;
  const char* kind() const { return kind_; }
  void* face() { return &face_; }
  ULONG addRef() { return ++refs_; }
  ULONG release();

  static long live();  // objects not yet freed

 private:
  Face face_;
  const char* kind_;
  std::atomic<ULONG> refs_{1};
};

template <class T>
T* self(const void* face) {
  return static_cast<T*>(static_cast<const Object::Face*>(face)->self);
}
template <class I>
I* as(Object* o) {
  return static_cast<I*>(o->face());
}

// Gives a vtable whose every slot is the not-implemented stub of its index,
// with IUnknown filled in.
void fillStubs(void* vtbl, std::size_t bytes);
template <class Vtbl>
Vtbl stubbed() {
  Vtbl v;
  fillStubs(&v, sizeof v);
  return v;
}

// The checks at the top of every implemented method: the thread that made the
// environment, and a view that was not closed. Gives the HRESULT to fail with
// (S_OK to go on) and journals the call.
HRESULT enter(const char* method, const std::string& detail = {});
#define STANDIN_ENTER(...)                               \
  do {                                                   \
    HRESULT standin_hr_ = ::standin::enter(__VA_ARGS__); \
    if (FAILED(standin_hr_)) return standin_hr_;         \
  } while (0)

// UTF-16 and UTF-8, and strings handed to the caller (CoTaskMemAlloc).
std::string utf8(LPCWSTR s);
std::wstring utf16(const std::string& s);
LPWSTR coText(const std::string& s);
std::string hex(HRESULT hr);

}  // namespace standin
