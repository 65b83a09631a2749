/*
 * Runs a piece of work on its own thread while the calling thread shows a small progress window
 * and pumps its messages. A timer copies the figures in ProgressState into the controls, and an
 * event set by the worker ends the message loop. Cancelling only calls the caller's callback and
 * greys the button; the window stays until the work returns. If the window cannot be made, the
 * work still runs. The Window record lives on the stack of runWithProgress, and the window
 * procedure reaches it through GWLP_USERDATA.
 */
#include "shell/webview2_progress.hpp"

#include <windows.h>

#include <commctrl.h>
#include <objbase.h>

#include <cstdio>
#include <string>
#include <thread>

namespace pellowbank::shell::webview2 {

namespace {

constexpr UINT_PTR kRefreshTimer = 1;
constexpr int kTextId = 100, kBarId = 101, kBusyId = 102;
constexpr int kBarRange = 1000;

struct Window {
  ProgressState* state;
  const std::function<void()>* cancel;
  HWND hwnd = nullptr, text = nullptr, bar = nullptr, busy = nullptr, button = nullptr;
  HFONT font = nullptr;
  bool cancelled = false;
  bool unmeasured = false;  // `busy` (a marquee) shows in place of `bar`
  // The label's current text, kept so that a timer tick with nothing new does not set it again and
  // make it flicker.
  std::wstring shown;
};

// "1,4 MB": Uzbek writes a decimal comma.
std::wstring megabytes(std::size_t bytes) {
  wchar_t out[32];
  // 1 MB is 1048576 bytes here: 1500000 bytes give 1.43, printed as "1.4" and turned into "1,4 MB"
  // below.
  std::swprintf(out, 32, L"%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  for (wchar_t* c = out; *c; ++c)
    if (*c == L'.') *c = L',';
  return out;
}

// Without a length to measure against, a marquee says the work goes on.
void showUnmeasured(Window& w, bool on) {
  if (w.unmeasured == on) return;
  w.unmeasured = on;
  ShowWindow(w.bar, on ? SW_HIDE : SW_SHOWNA);
  ShowWindow(w.busy, on ? SW_SHOWNA : SW_HIDE);
  SendMessageW(w.busy, PBM_SETMARQUEE, on, 30);
}

// Installing is tested first, so a cancel that came too late gives way to the installing text.
void refresh(Window& w) {
  std::wstring text;
  if (w.state->installing) {
    text = L"WebView2 o'rnatilmoqda\u2026\nBu bir necha daqiqa olishi mumkin.";
    showUnmeasured(w, true);
    EnableWindow(w.button, FALSE);
  } else if (w.cancelled) {
    text = L"Bekor qilinmoqda\u2026";
  } else {
    std::size_t got = w.state->got, total = w.state->total;
    text = L"WebView2 yuklab olinmoqda\u2026\n" + megabytes(got) + (total ? L" / " + megabytes(total) : L"");
    showUnmeasured(w, total == 0);
    // Scales to 0..1000: 3 MB of 4 MB gives 750. More bytes than announced stay at 1000, and a
    // zero total never reaches the division.
    if (total) SendMessageW(w.bar, PBM_SETPOS, static_cast<WPARAM>(got >= total ? kBarRange : got * kBarRange / total), 0);
  }
  if (text != w.shown) {
    w.shown = text;
    SetWindowTextW(w.text, text.c_str());
  }
}

// Calls the callback at most once, and not once installing has begun. It runs on the window's
// thread, so a callback that blocks would freeze the window.
void requestCancel(Window& w) {
  if (w.cancelled || w.state->installing) return;
  w.cancelled = true;
  EnableWindow(w.button, FALSE);
  refresh(w);
  (*w.cancel)();
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Null for messages that arrive before WM_NCCREATE has stored the pointer, hence the checks
  // below.
  auto* w = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_NCCREATE:
      SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
      break;
    case WM_TIMER:
      if (w && wp == kRefreshTimer) refresh(*w);
      return 0;
    case WM_COMMAND:
      // Comes from the button, whose id is IDCANCEL, and from Esc, which IsDialogMessageW turns
      // into the same command.
      if (w && LOWORD(wp) == IDCANCEL) requestCancel(*w);
      return 0;
    case WM_CLOSE:  // the work decides when the window goes
      if (w) requestCancel(*w);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// `r` holds edges, not a size: the button's 296 to 404 makes it 108 wide before scaling.
HWND child(HWND parent, const wchar_t* cls, const wchar_t* text, DWORD style, int id, RECT r, HFONT font) {
  HWND h = CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, r.left, r.top, r.right - r.left,
                           r.bottom - r.top, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                           GetModuleHandleW(nullptr), nullptr);
  if (h && font) SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return h;
}

// False only when the main window could not be made; the font may exist even then, so the caller
// frees it either way.
bool open(Window& w) {
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&icc);
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = L"pellowbank.progress";
  RegisterClassExW(&wc);  // fails harmlessly when already registered

  HDC screen = GetDC(nullptr);
  int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen) ReleaseDC(nullptr, screen);
  auto px = [dpi](int v) { return MulDiv(v, dpi, 96); };
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
    w.font = CreateFontIndirectW(&metrics.lfMessageFont);

  RECT client{0, 0, px(420), px(132)};
  DWORD style = WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
  AdjustWindowRectEx(&client, style, FALSE, WS_EX_CONTROLPARENT);
  int width = client.right - client.left, height = client.bottom - client.top;
  // Stays in use for the centring if the work area cannot be read.
  RECT work{0, 0, 1024, 768};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  w.hwnd = CreateWindowExW(WS_EX_CONTROLPARENT, wc.lpszClassName, kProgressTitle, style,
                           work.left + (work.right - work.left - width) / 2,
                           work.top + (work.bottom - work.top - height) / 2, width, height, nullptr, nullptr,
                           instance, &w);
  if (!w.hwnd) return false;
  w.text = child(w.hwnd, L"STATIC", L"", SS_LEFT, kTextId, {px(16), px(14), px(404), px(54)}, w.font);
  w.bar = child(w.hwnd, PROGRESS_CLASSW, L"", 0, kBarId, {px(16), px(60), px(404), px(78)}, w.font);
  w.busy = child(w.hwnd, PROGRESS_CLASSW, L"", PBS_MARQUEE, kBusyId, {px(16), px(60), px(404), px(78)}, w.font);
  ShowWindow(w.busy, SW_HIDE);
  // Not the default button, and not focused: the Enter that answered the
  // offer (or its key repeat) must not cancel what it started.
  w.button = child(w.hwnd, L"BUTTON", L"Bekor qilish", WS_TABSTOP | BS_PUSHBUTTON, IDCANCEL,
                   {px(296), px(92), px(404), px(120)}, w.font);
  SendMessageW(w.bar, PBM_SETRANGE32, 0, kBarRange);
  refresh(w);
  SetTimer(w.hwnd, kRefreshTimer, 150, nullptr);
  ShowWindow(w.hwnd, SW_SHOWNORMAL);
  SetForegroundWindow(w.hwnd);
  return true;
}

}  // namespace

void runWithProgress(ProgressState& state, const std::function<void()>& work, const std::function<void()>& cancel) {
  Window w{&state, &cancel};
  bool shown = open(w);
  // Without the event the loop below is skipped, and join alone waits for the work.
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread worker([&] {
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    try {
      work();
    } catch (...) {
      // The caller's result stays "not finished"; nothing may leave the thread.
    }
    if (SUCCEEDED(com)) CoUninitialize();
    // Set after the catch, so work that throws still ends the loop.
    if (done) SetEvent(done);
  });
  // A WM_QUIT met here belongs to the loop that runs after us.
  bool quit = false;
  WPARAM quitCode = 0;
  while (done) {
    // With one handle, WAIT_OBJECT_0 means the work is done and WAIT_OBJECT_0 + 1 that messages
    // wait. The queue is emptied each time, because messages already seen do not wake this wait
    // again.
    DWORD woke = MsgWaitForMultipleObjects(1, &done, FALSE, INFINITE, QS_ALLINPUT);
    if (woke != WAIT_OBJECT_0 + 1) break;
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (m.message == WM_QUIT) {
        quit = true;
        quitCode = m.wParam;
        continue;
      }
      if (shown && IsDialogMessageW(w.hwnd, &m)) continue;
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
  // The worker uses this frame's variables by reference, so it must end before they go.
  worker.join();
  if (done) CloseHandle(done);
  if (shown) DestroyWindow(w.hwnd);
  // Deleted after the window, whose controls draw with it.
  if (w.font) DeleteObject(w.font);
  if (quit) PostQuitMessage(static_cast<int>(quitCode));
}

}  // namespace pellowbank::shell::webview2
