/*
 * Makes sure the browser runtime is there before the shell goes on, and carries the user through
 * its installation when it is not. Work begins with the table of loader functions, which is handed
 * out only when complete, so the version check calls through it without looking for null. That
 * check runs once before the offer and again after the installer. In between, the download and the
 * installer run on a worker thread, while the calling thread keeps a window answering. The two
 * sides share the atomics of the progress state and a context that the window's cancel callback
 * cancels.
 */
#include "shell/webview2_runtime.hpp"

#include <shellapi.h>

#include <cstdio>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/platform.hpp"
#include "platform/windows.hpp"
#include "shell/webview2_installer.hpp"
#include "shell/webview2_progress.hpp"
#include "transport/http.hpp"

namespace pellowbank::shell::webview2 {

namespace asio = boost::asio;
using platform::win::narrow;
using platform::win::widen;

namespace {

// 64 << 20 is 67,108,864 bytes. The download asks the transport for one byte more and then refuses
// a body above this figure, so a body of exactly this size still passes.
constexpr std::size_t kMaxInstaller = 64 << 20;  // Microsoft's bootstrapper is about 2 MB
// However slow the link, the download goes on while bytes keep coming.
constexpr transport::TimeLimits kDownloadLimits{std::chrono::milliseconds(0), std::chrono::seconds(30)};

// Gives the folder with its trailing separator, so a file name can be appended directly:
// C:\App\shell.exe yields C:\App\. Empty means failure.
std::wstring programFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (int i = 0; i < 6; ++i) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    // A path that does not fit is cut and reported as the full buffer size, so only a smaller
    // count proves it whole. The buffer doubles from 260 up to 8320 characters over six tries.
    if (n < path.size()) {
      path.resize(n);
      return path.substr(0, path.find_last_of(L"\\/") + 1);
    }
    path.resize(path.size() * 2);
  }
  return {};
}

// Blocks the worker thread until the transfer ends. The coroutine's references to these locals
// stay valid because io.run() returns only after it has finished.
Result<std::string> download(const Context& ctx, const std::string& url, ProgressState& state) {
  asio::io_context io;
  std::optional<Result<transport::HttpResponse>> out;
  auto heard = [&state](std::size_t got, std::size_t announced) {
    state.total = announced;
    state.got = got;
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await transport::send(ctx, {"GET", url, {}, {}}, kMaxInstaller + 1, kDownloadLimits, heard);
        out.emplace(std::move(r));
      },
      asio::detached);
  io.run();
  // A detached coroutine drops its exception, so one that threw shows up here as an empty result.
  if (!out) return Error::New("download of the WebView2 runtime installer did not finish");
  if (!*out) {
    // Cancelling makes the transfer fail like a network fault; the context tells them apart, and
    // the RuntimeDeclined payload passes the user's choice on to the caller.
    if (ctx.done()) return Error::TypedWrap(RuntimeDeclined{}, "the runtime's download was cancelled", out->error());
    return out->error().wrap("download of the WebView2 runtime installer");
  }
  const auto& res = out->value();
  if (res.status != 200)
    return Error::New("download of the WebView2 runtime installer: the server answered " + std::to_string(res.status));
  if (res.body.size() > kMaxInstaller) return Error::New("download of the WebView2 runtime installer: too large");
  if (res.body.empty()) return Error::New("download of the WebView2 runtime installer: the file is empty");
  return res.body;
}

}  // namespace

std::string hresultText(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
  std::string text = platform::win::systemMessage(static_cast<unsigned long>(hr));
  return text.empty() ? code : text + " (" + code + ")";
}

Result<Loader> loadLoader() {
  std::wstring dir = programFolder();
  if (dir.empty()) return platform::win::lastError().wrap("cannot find the program's folder");
  std::wstring path = dir + L"WebView2Loader.dll";
  // This flag needs a full path. It also makes the DLL's own dependencies be looked for in its
  // folder first.
  HMODULE dll = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!dll) return platform::win::lastError().wrap("cannot load " + narrow(path));
  Loader l;
  // The loader's exports are plain C functions; the casts only name their types.
  l.createEnvironment = reinterpret_cast<decltype(l.createEnvironment)>(
      reinterpret_cast<void*>(GetProcAddress(dll, "CreateCoreWebView2EnvironmentWithOptions")));
  l.availableVersion = reinterpret_cast<decltype(l.availableVersion)>(
      reinterpret_cast<void*>(GetProcAddress(dll, "GetAvailableCoreWebView2BrowserVersionString")));
  l.compareVersions = reinterpret_cast<decltype(l.compareVersions)>(
      reinterpret_cast<void*>(GetProcAddress(dll, "CompareBrowserVersions")));
  if (!l.createEnvironment || !l.availableVersion || !l.compareVersions)
    return Error::New(narrow(path) + " is not a WebView2 loader");
  // The module stays loaded, since the returned pointers lead into its code.
  return l;
}

Result<std::string> installedRuntime(const Loader& loader) {
  LPWSTR version = nullptr;
  HRESULT hr = loader.availableVersion(nullptr, &version);
  // A call that succeeds without giving a string counts as not installed too.
  if (FAILED(hr) || !version) {
    if (version) CoTaskMemFree(version);
    return Error::New("WebView2 runtime is not installed");
  }
  // Copied before the string is freed, because the messages below still name the version.
  std::string text = narrow(version);
  int order = 0;
  hr = loader.compareVersions(version, kMinimumRuntime, &order);
  CoTaskMemFree(version);
  if (FAILED(hr)) return Error::New("WebView2 runtime " + text + ": cannot compare its version: " + hresultText(hr));
  // The order is negative for an older version: 100.0.1185.29 is refused, while 101.0.1210.39
  // itself compares as 0 and passes.
  if (order < 0)
    return Error::New("WebView2 runtime " + text + " is too old (" + narrow(kMinimumRuntime) + " or newer is needed)");
  return text;
}

Error ensureRuntime(const Loader& loader, const std::string& installerUrl, const std::string& publisher) {
  auto installed = installedRuntime(loader);
  if (installed) return {};
  int answer = MessageBoxW(nullptr,
                           L"Pellowbank needs the Microsoft Edge WebView2 Runtime, which is not installed or is "
                           L"too old.\n\nDownload and install it now?",
                           L"Pellowbank", MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND);
  if (answer == 0) return platform::win::lastError().wrap(installed.error().text() + "; the offer could not be shown");
  if (answer != IDYES)
    return Error::TypedWrap(RuntimeDeclined{}, "the runtime's installation was declined: " + installed.error().text(),
                            installed.error());
  if (Error e = checkInstallerUrl(installerUrl)) return e;
  // Both callbacks hold these locals by reference, which works because runWithProgress returns
  // only after the work has. The result starts as an error, so work that never sets it cannot pass
  // for success.
  ProgressState state;
  Context cancelled = Context::Background().child();
  Result<DWORD> code = Error::New("WebView2 runtime installer: the download and installation did not finish");
  runWithProgress(
      state,
      [&] {
        auto bytes = download(cancelled, installerUrl, state);
        if (!bytes) {
          code = bytes.error();
          return;
        }
        // Set before the installer starts, so that the window stops offering Cancel for a step the
        // context does not reach.
        state.installing = true;
        code = runSignedInstaller(*bytes, publisher);
      },
      [&] { cancelled.cancel(); });
  if (!code) return code.error();
  // An installer may report failure and still have installed the runtime.
  auto after = installedRuntime(loader);
  if (after) return {};
  // The exit code matters only while the runtime is still missing. With code 0 the second check's
  // own error is returned instead.
  if (*code != 0) return Error::New("WebView2 runtime installer failed with exit code " + std::to_string(*code));
  return after.error().wrap("after its installer ran");
}

}  // namespace pellowbank::shell::webview2
