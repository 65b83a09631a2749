/*
 * Lets C++ objects be called as COM interfaces and converts text between the two sides. A call
 * arrives with a pointer to an object's face, whose second field leads back to the C++ object that
 * holds the reference count. Vtables start out full of generated stubs, so a slot that was not
 * replaced journals its number and fails with E_NOTIMPL.
 */
#include "com.hpp"

#include <cstdio>
#include <utility>

#include "engine.hpp"

namespace standin {

namespace {

std::atomic<long> liveObjects{0};

// Hands back the same face for any interface the object answers, with a reference added that the
// caller must release. On refusal the out pointer is cleared.
HRESULT STDMETHODCALLTYPE queryInterface(void* face, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  Object* o = static_cast<Object::Face*>(face)->self;
  if (IsEqualIID(iid, IID_IUnknown) || o->answers(iid)) {
    o->addRef();
    *out = face;
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}
ULONG STDMETHODCALLTYPE addRef(void* face) { return static_cast<Object::Face*>(face)->self->addRef(); }
ULONG STDMETHODCALLTYPE release(void* face) { return static_cast<Object::Face*>(face)->self->release(); }

// Slot I of any interface: x64 callers clean their own stack, so one stub
// serves every signature; it reads only `this`.
HRESULT notImplemented(void* face, std::size_t slot) {
  Object* o = static_cast<Object::Face*>(face)->self;
  enter("NOTIMPL", std::string(o->kind()) + " slot " + std::to_string(slot));
  return E_NOTIMPL;
}
template <std::size_t I>
HRESULT STDMETHODCALLTYPE stub(void* face) {
  return notImplemented(face, I);
}
constexpr std::size_t kMaxSlots = 160;
template <std::size_t... I>
constexpr auto makeStubs(std::index_sequence<I...>) {
  return std::array<HRESULT(STDMETHODCALLTYPE*)(void*), sizeof...(I)>{&stub<I>...};
}
constexpr auto kStubs = makeStubs(std::make_index_sequence<kMaxSlots>());

}  // namespace

Object::Object(const void* vtbl, const char* kind) : face_{vtbl, this}, kind_(kind) { ++liveObjects; }
Object::~Object() { --liveObjects; }

// The count is copied first because the members are gone after the delete. An object starts with
// one reference, which belongs to its creator.
ULONG Object::release() {
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

long Object::live() { return liveObjects; }

// Overwrites the whole table, so it must run before a vtable's real methods are put in.
void fillStubs(void* vtbl, std::size_t bytes) {
  auto** slots = static_cast<void**>(vtbl);
  std::size_t n = bytes / sizeof(void*);
  if (n > kMaxSlots) {
    std::fprintf(stderr, "stand-in: a vtable of %zu slots; raise kMaxSlots\n", n);
    std::abort();
  }
  for (std::size_t i = 0; i < n; ++i) slots[i] = reinterpret_cast<void*>(kStubs[i]);
  slots[0] = reinterpret_cast<void*>(&queryInterface);
  slots[1] = reinterpret_cast<void*>(&addRef);
  slots[2] = reinterpret_cast<void*>(&release);
}

std::string utf8(LPCWSTR s) {
  if (!s) return "(null)";
  // With -1 the length includes the ending zero: "ab" gives 3, so the string gets 2 characters.
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring utf16(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  if (n) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The caller owns the result and frees it with CoTaskMemFree; it is null when memory runs out.
LPWSTR coText(const std::string& s) {
  std::wstring w = utf16(s);
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  if (p) std::memcpy(p, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  return p;
}

std::string hex(HRESULT hr) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08lx", static_cast<unsigned long>(hr));
  return b;
}

}  // namespace standin
