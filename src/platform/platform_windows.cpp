// Windows: folders from %AppData% and %LocalAppData%, the physical DNS host
// name, files through the wide-character API so that any user name works.
#include <windows.h>
#include <io.h>
#include <fcntl.h>
#include <objbase.h>
#include <sddl.h>
#include <shellapi.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "platform/platform.hpp"
#include "platform/windows.hpp"

namespace pellowbank::platform {

namespace win {

// The first call only measures and the second converts. Empty text returns early because the
// system call treats a length of zero as an error. The length is passed explicitly, so no
// terminator is counted.
std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// Measures and then converts, like widen. The last two arguments have to be null, as CP_UTF8
// accepts no default character.
std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string systemMessage(unsigned long code) {
  wchar_t* buf = nullptr;
  // The system allocates the buffer and stores its address in `buf`, hence the cast and the
  // LocalFree below. Inserts such as %1 are left as they are, since no arguments are supplied for
  // them.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) text = narrow(std::wstring_view(buf, n));
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // A code the system has no text for still gives a readable message, for example "system error
  // 12345".
  if (text.empty()) text = "system error " + std::to_string(code);
  return text;
}

Error fromCode(unsigned long code) { return Error::Typed(WinError{code}, systemMessage(code)); }

// Call it straight after the failing function, as a later system call may replace the thread's
// last error code.
Error lastError() { return fromCode(GetLastError()); }

// Codes outside the switch become EIO. With op "open", path "a.txt" and ERROR_FILE_NOT_FOUND the
// text is "open a.txt: " plus the system's text, and the errno is ENOENT. An empty path leaves out
// its space as well.
Error fileError(std::string_view op, std::string_view path, unsigned long code) {
  int e = EIO;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      e = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      e = EACCES;
      break;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      e = EEXIST;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      e = ENOSPC;
      break;
    case ERROR_DIRECTORY:
      e = ENOTDIR;
      break;
    default:
      break;
  }
  std::string t(op);
  if (!path.empty()) {
    t += ' ';
    t += path;
  }
  t += ": ";
  Error cause = fromCode(code);
  t += cause.text();
  return Error::TypedWrap(SysError{e}, std::move(t), cause);
}

std::string getEnv(const wchar_t* name) {
  // The size asked for here includes the terminator, but the length returned by the second call
  // does not: for "abc" the two are 4 and 3. A second result of n or more means the variable grew
  // in between, and the function then gives "".
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  DWORD got = GetEnvironmentVariableW(name, buf.data(), n);
  if (got == 0 || got >= n) return {};
  buf.resize(got);
  return narrow(buf);
}

}  // namespace win

namespace {

using win::fileError;
using win::widen;

// `name` is what the system is asked for, and `shown` is the same name in narrow text for the
// message.
Result<std::string> envDir(const wchar_t* name, const char* shown) {
  std::string dir = win::getEnv(name);
  if (dir.empty()) return Error::New(std::string("%") + shown + "% is not defined");
  return dir;
}

bool isSep(char c) { return c == '\\' || c == '/'; }

// The default rename: replaces the target, like rename(2) does on POSIX.
int moveReplacing(const char* from, const char* to) {
  // Write-through makes the call wait until the move has reached the disk, which matters because
  // atomicWriteFile makes no separate folder flush on Windows.
  if (MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  const SysError* se = fileError("", "", GetLastError()).find<SysError>();
  errno = se ? se->code : EIO;
  return -1;
}

std::atomic<RenameFn> renameFn{&moveReplacing};

Error writeHandle(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // WriteFile takes a 32-bit count, so large data goes out in pieces of at most 1 GiB: 2.5 GiB
    // needs at least three calls.
    DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!WriteFile(h, data.data(), chunk, &n, nullptr)) return fileError("write", path, GetLastError());
    // Advances by what was written, not by what was offered, so a short write goes on with the
    // rest.
    data.remove_prefix(n);
  }
  return {};
}

}  // namespace

// Either kind of slash at the end of `dir` counts as a separator, so "C:/" and "x" give "C:/x",
// while "C:\a" and "x" give "C:\a\x".
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty() && !isSep(p.back())) p += '\\';
  p += name;
  return p;
}

std::string dirName(const std::string& path) {
  auto slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  // "C:\x" keeps its root "C:\"; "\x" keeps "\".
  if (slash == 2 && path.size() > 1 && path[1] == ':') return path.substr(0, 3);
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::string environment(const char* name) { return win::getEnv(widen(name).c_str()); }

Result<std::string> userConfigDir() { return envDir(L"AppData", "AppData"); }
// Cache and data share one folder here, so the names that callers put below the two must not
// clash.
Result<std::string> userCacheDir() { return envDir(L"LocalAppData", "LocalAppData"); }
Result<std::string> userDataDir() { return envDir(L"LocalAppData", "LocalAppData"); }

Result<std::string> hostName() {
  DWORD n = 0;
  // This call is expected to fail: it only sets n to the size needed, terminator included. That is
  // why n is checked and not the result.
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  if (n == 0) return win::lastError().wrap("host name");
  std::wstring buf(n, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n))
    return win::lastError().wrap("host name");
  // After success n is the length without the terminator, so this cuts off the trailing zero.
  buf.resize(n);
  return win::narrow(buf);
}

std::string machineId() {
  wchar_t buf[128];
  // Counted in bytes, not in characters. RegGetValueW terminates the string it returns, so narrow
  // can read `buf` up to its zero.
  DWORD size = sizeof buf;
  // The WOW6464KEY flag selects the 64-bit registry view, so a 32-bit build reads the same value
  // as a 64-bit one.
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                   RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buf, &size) != ERROR_SUCCESS)
    return "";
  return win::narrow(buf);
}

std::string executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    // A result equal to the buffer size means the path was cut off. The buffer then doubles, from
    // 260 to 520 to 1040 characters, until the path fits.
    if (n < path.size()) return win::narrow(std::wstring_view(path.data(), n));
    path.resize(path.size() * 2);
  }
}

std::string userId() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  DWORD n = 0;
  // Only asks for the size: the SID has a variable length and is stored in the same buffer as the
  // TOKEN_USER.
  GetTokenInformation(token, TokenUser, nullptr, 0, &n);
  std::vector<unsigned char> buf(n);
  std::string out;
  if (n > 0 && GetTokenInformation(token, TokenUser, buf.data(), n, &n)) {
    wchar_t* sid = nullptr;
    // The Sid pointer leads into `buf`, which therefore has to live until the conversion is done.
    // The converted text is the system's allocation and is released with LocalFree.
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
      out = win::narrow(sid);
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return out;
}

Result<std::string> readFile(const std::string& path) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fileError("open", path, GetLastError());
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      // Saved first, because CloseHandle may replace the last error code.
      DWORD e = GetLastError();
      CloseHandle(h);
      return fileError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

Error mkdirAll(const std::string& path, unsigned /*mode: the folder inherits its parent's access list*/) {
  std::wstring w = widen(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    // No system call failed here, so a fitting code is supplied; fileError turns it into ENOTDIR,
    // the same errno as on Linux.
    return fileError("mkdir", path, ERROR_DIRECTORY);
  }
  std::string parent = dirName(path);
  // dirName gives a root such as "C:\" back unchanged, and that ends the recursion.
  if (parent != path && parent != ".") {
    if (auto e = mkdirAll(parent, 0)) return e;
  }
  // Another process may have created the folder since the check above, so finding it there is
  // fine.
  if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return fileError("mkdir", path, GetLastError());
  return {};
}

Error atomicWriteFile(const std::string& path, std::string_view data, unsigned /*mode*/) {
  // A name of this write's own, created new: two writers cannot share it.
  static std::atomic<unsigned> serial{0};
  std::string tmp;
  std::wstring wtmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int tries = 0; h == INVALID_HANDLE_VALUE && tries < 100; ++tries) {
    tmp = path + ".tmp." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(serial++);
    wtmp = widen(tmp);
    // Sharing is 0, so nobody else can open the temporary file while it is being written.
    h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
      return fileError("open", tmp, GetLastError());
  }
  if (h == INVALID_HANDLE_VALUE) return fileError("open", tmp, ERROR_FILE_EXISTS);
  Error err = writeHandle(h, data, tmp);
  // The bytes must be on the disk before the rename makes them the file.
  if (!err && !FlushFileBuffers(h)) err = fileError("sync", tmp, GetLastError());
  // The handle must be closed before the rename, since a file held open without sharing cannot be
  // moved. A close error is kept only when nothing failed earlier.
  if (!CloseHandle(h) && !err) err = fileError("close", tmp, GetLastError());
  if (err) {
    DeleteFileW(wtmp.c_str());  // a partial file helps nobody and may hold a full disk
    return err;
  }
  // The hook reports through errno on Windows too, which is why this error is built with sysError
  // and not with fileError.
  if (renameFn.load()(tmp.c_str(), path.c_str()) != 0) {
    Error err = sysError("rename", tmp + " " + path, errno);
    DeleteFileW(wtmp.c_str());
    return err;
  }
  return {};
}

// Returns the previous function for restoring later; null brings back moveReplacing.
RenameFn setRenameForTesting(RenameFn fn) { return renameFn.exchange(fn ? fn : &moveReplacing); }

Error removeFile(const std::string& path) {
  if (!DeleteFileW(widen(path).c_str())) return fileError("remove", path, GetLastError());
  return {};
}

Error renameFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return fileError("rename", from + " " + to, GetLastError());
  return {};
}

Result<std::uint64_t> fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &info))
    return fileError("stat", path, GetLastError());
  // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301. The cast has to come
  // before the shift, as a 32-bit value cannot be shifted by 32.
  return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

Result<int> openAppend(const std::string& path, unsigned /*mode*/) {
  // Append-only access: every write lands at the end, even from two processes.
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fileError("open", path, GetLastError());
  // On success the descriptor takes over the handle, and closeFd then closes both. On failure the
  // handle still belongs to this function, which closes it below.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return sysError("open", path, EMFILE);
  }
  return fd;
}

Error writeFd(int fd, std::string_view data) {
  // Writes go to the handle directly, past the C runtime, so the append-only access set in
  // openAppend is what puts them at the end.
  auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return sysError("write", "", EBADF);
  return writeHandle(h, data, "");
}

void closeFd(int fd) { _close(fd); }

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

// Sockets are handles, bounded by memory rather than by a per-process limit.
std::size_t raiseDescriptorLimit() { return 0; }

void prepareConsole() {
  ::SetConsoleOutputCP(CP_UTF8);
  // Each stream is handled by itself, as one may be redirected while the other still shows on the
  // console.
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = ::GetStdHandle(which);
    DWORD mode = 0;
    if (h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode))  // not a console: a file or a pipe
      ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

std::chrono::nanoseconds awakeTime() {
  ULONGLONG units = 0;  // of 100 ns, without the time spent in sleep or hibernation
  ::QueryUnbiasedInterruptTime(&units);
  // 25 units are 2500 ns.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(units) * 100);
}

Error openBrowser(const std::string& url) {
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0)
    return Error::New("open browser: not a web address");
  // Some protocol handlers are COM objects and want COM on the calling thread.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr,
                                                    SW_SHOWNORMAL));
  // Read before CoUninitialize, which may replace the last error code.
  DWORD e = GetLastError();
  // Only a successful initialisation may be balanced. It fails when the thread already uses
  // another COM threading model, and the address is opened all the same.
  if (SUCCEEDED(com)) CoUninitialize();
  // ShellExecuteW reports success with a value above 32; smaller ones are error codes and serve
  // when no last error is set.
  if (rc <= 32) return win::fromCode(e ? e : static_cast<DWORD>(rc)).wrap("open browser");
  return {};
}

}  // namespace pellowbank::platform
