// Windows sealing: the Data Protection API in user scope. The blob is bound
// to the current Windows user's credentials on this computer, and the system
// never shows a dialog. The three system functions are looked up at their
// first use only, from the system folder (never from the program's folder).
#include <windows.h>
#include <wincrypt.h>  // DATA_BLOB, to check our layout against; the functions are looked up

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/windows.hpp"
#include "secret/secret.hpp"

namespace pellowbank::secret {

namespace {

constexpr DWORD kUIForbidden = 0x1;  // CRYPTPROTECT_UI_FORBIDDEN

// The system's DATA_BLOB.
struct dataBlob {
  std::uint32_t size = 0;
  std::uint8_t* data = nullptr;

  // A copy of the described bytes, owned by the caller.
  template <class Out>
  Out bytes() const {
    Out out(size);
    if (size > 0) std::memcpy(out.data(), data, size);
    return out;
  }
};
static_assert(sizeof(dataBlob) == sizeof(DATA_BLOB) && offsetof(dataBlob, data) == offsetof(DATA_BLOB, pbData));

// CryptProtectData and CryptUnprotectData share this shape.
using CryptFn = BOOL(WINAPI*)(dataBlob* in, const wchar_t* description, dataBlob* entropy, void* reserved,
                              void* prompt, DWORD flags, dataBlob* out);
using LocalFreeFn = HLOCAL(WINAPI*)(HLOCAL);

// A system function found on first use; the lookup's outcome is kept.
class LazyProc {
 public:
  LazyProc(const wchar_t* dll, const char* name) : dll_(dll), name_(name) {}
  template <class Fn>
  Result<Fn> get() {
    std::call_once(once_, [this] {
      HMODULE m = LoadLibraryExW(dll_, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (!m) {
        err_ = platform::win::lastError().wrap(std::string("load ") + platform::win::narrow(dll_));
        return;
      }
      proc_ = GetProcAddress(m, name_);
      if (!proc_) err_ = platform::win::lastError().wrap(std::string("find ") + name_);
    });
    if (!proc_) return err_;
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc_));
  }

 private:
  const wchar_t* dll_;
  const char* name_;
  std::once_flag once_;
  FARPROC proc_ = nullptr;
  Error err_;
};

LazyProc procProtect(L"crypt32.dll", "CryptProtectData");
LazyProc procUnprotect(L"crypt32.dll", "CryptUnprotectData");
LazyProc procLocalFree(L"kernel32.dll", "LocalFree");

template <class Out>
Result<Out> run(LazyProc& proc, crypto::ByteView input, bool wipe) {
  auto fn = proc.get<CryptFn>();
  if (!fn) return fn.error();
  auto localFree = procLocalFree.get<LocalFreeFn>();
  if (!localFree) return localFree.error();
  if (input.size() > UINT32_MAX) return Error::New("data too large to seal");

  dataBlob in;
  if (!input.empty()) {
    in.size = static_cast<std::uint32_t>(input.size());
    in.data = const_cast<std::uint8_t*>(input.data());  // the system only reads it
  }
  dataBlob out;
  if (!(*fn)(&in, nullptr, nullptr, nullptr, nullptr, kUIForbidden, &out)) return platform::win::lastError();
  // The system's buffer is freed on every path from here, after the copy.
  struct Release {
    dataBlob& blob;
    LocalFreeFn free;
    bool wipe;
    ~Release() {
      if (wipe && blob.size > 0) SecureZeroMemory(blob.data, blob.size);
      free(blob.data);
    }
  } release{out, *localFree, wipe};
  return out.bytes<Out>();
}

}  // namespace

Result<crypto::Bytes> Protect(crypto::ByteView data) { return run<crypto::Bytes>(procProtect, data, false); }

Result<crypto::SecretBytes> Unprotect(crypto::ByteView blob) {
  return run<crypto::SecretBytes>(procUnprotect, blob, true);
}

}  // namespace pellowbank::secret
