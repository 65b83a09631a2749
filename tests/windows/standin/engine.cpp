/*
 * Plays a scripted WebView2 engine inside the program under test and journals what the program
 * asks of it. The first environment call fixes the GUI thread and makes a hidden message window
 * there; posted callbacks and the step timer both run through that window, so that thread must
 * pump messages. Each timer tick tries one scenario step, and waits look for their text in the
 * journal's in-memory copy. A second thread answers message boxes meanwhile, which is why the
 * journal and the answer queue have locks. Calls from the wrong thread or after closing are
 * journalled and refused in enter.
 */
#include "engine.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "com.hpp"
#include "objects.hpp"

namespace standin {

namespace {

constexpr UINT kPosted = WM_APP + 0x5A;
constexpr UINT_PTR kStepTimer = 0x5A;
constexpr DWORD kWaitLimitMs = 20000;

// Guards both the file and the lines kept in memory. It is not recursive, so journal and
// journalHas must not be called while it is held.
std::mutex journalMu;
HANDLE journalFile = INVALID_HANDLE_VALUE;
std::vector<std::string> journalLines;

DWORD guiThread = 0;
std::atomic<bool> closed{false};
HWND messageWindow = nullptr;

std::mutex postMu;
std::deque<std::function<void()>> posted;

struct BoxAnswer {
  WPARAM id;
  DWORD delayMs;
};
std::mutex boxMu;
std::deque<BoxAnswer> boxAnswers;

// Gives an empty string for a variable that is unset, empty or too long: when the buffer is too
// small the call returns the size it needs, which is 4096 or more.
std::string envVar(const wchar_t* name) {
  wchar_t buf[4096];
  DWORD n = GetEnvironmentVariableW(name, buf, 4096);
  return n && n < 4096 ? utf8(buf) : std::string();
}

// Base 0 accepts "0x80004005" as hexadecimal. The unsigned parse matters because failure codes
// have the top bit set and would not fit a signed 32-bit long.
HRESULT parseHresult(const std::string& s) { return static_cast<HRESULT>(std::strtoul(s.c_str(), nullptr, 0)); }

// Sorts the file into settings, which take effect wherever they stand, and steps, which keep their
// order. A line that is not a known setting is kept as a step, so a misspelt word surfaces later
// as an unknown step in the journal.
Scenario load() {
  Scenario sc;
  std::string path = envVar(L"PB_STANDIN_SCENARIO");
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string cmd;
    words >> cmd;
    if (cmd == "version") {
      words >> sc.version;
      if (sc.version == "none") sc.version.clear();
    } else if (cmd == "fail") {
      std::string what, mode, hr;
      words >> what;
      // A navigate failure has no mode word, so its code is read straight away. For example, "fail
      // controller async 0x80004005" gives sync false and hr E_FAIL.
      Failure f{true, true, E_FAIL};
      if (what == "navigate") {
        words >> hr;
      } else {
        words >> mode >> hr;
        f.sync = mode == "sync";
      }
      f.hr = parseHresult(hr);
      (what == "environment" ? sc.environment
       : what == "controller" ? sc.controller
       : what == "script"     ? sc.script
                              : sc.navigate) = f;
    } else if (cmd == "answer") {
      std::string a;
      // Stays 300 when the line gives no delay, since reading at the end of the line leaves the
      // variable alone.
      DWORD delay = 300;
      words >> a >> delay;
      std::lock_guard lk(boxMu);
      boxAnswers.push_back({static_cast<WPARAM>(a == "yes" ? IDYES : a == "no" ? IDNO : IDOK), delay});
    } else if (cmd == "out") {
      std::getline(words >> std::ws, sc.outDir);
    } else {
      sc.steps.push_back(line);
    }
  }
  return sc;
}

// Finds the program's message boxes (dialog class "#32770") and answers each
// as the scenario says: the way a user would, from outside the program's code.
void answerBoxes() {
  std::set<HWND> seen;
  for (int round = 0; round < 20 * 60 * 10; ++round) {  // ten minutes at most
    Sleep(50);
    std::vector<HWND> boxes;
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
          DWORD pid = 0;
          wchar_t cls[16] = {};
          GetWindowThreadProcessId(w, &pid);
          if (pid == GetCurrentProcessId() && IsWindowVisible(w) && GetClassNameW(w, cls, 16) &&
              std::wstring(cls) == L"#32770")
            reinterpret_cast<std::vector<HWND>*>(p)->push_back(w);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&boxes));
    // Forgets boxes that are gone, because Windows may give a later box the same handle and it
    // would then be skipped as already answered.
    for (auto it = seen.begin(); it != seen.end();)
      it = std::find(boxes.begin(), boxes.end(), *it) == boxes.end() ? seen.erase(it) : std::next(it);
    for (HWND box : boxes) {
      if (!seen.insert(box).second) continue;
      wchar_t title[256] = {}, text[2048] = {};
      GetWindowTextW(box, title, 256);
      GetDlgItemTextW(box, 0xFFFF, text, 2048);  // the message's static control
      std::string t = utf8(text);
      // Keeps a message of several lines on one journal line.
      std::replace(t.begin(), t.end(), '\n', '|');
      t.erase(std::remove(t.begin(), t.end(), '\r'), t.end());
      // A box the scenario did not foresee is answered No after 300 ms, so that it cannot hold up
      // the run; the journal marks it as having no answer queued.
      BoxAnswer a{static_cast<WPARAM>(IDNO), 300};
      bool queued = false;
      {
        std::lock_guard lk(boxMu);
        if (!boxAnswers.empty()) {
          a = boxAnswers.front();
          boxAnswers.pop_front();
          queued = true;
        }
      }
      journal("== box \"" + utf8(title) + "\" \"" + t + "\" owner=" + (GetWindow(box, GW_OWNER) ? "window" : "none"));
      Sleep(a.delayMs);
      // A dialog gets this same command when its button is pressed. Posting returns at once, so
      // this thread does not wait for whatever the program does next.
      PostMessageW(box, WM_COMMAND, a.id, 0);
      journal(std::string("== box answered ") + (a.id == IDYES ? "yes" : a.id == IDNO ? "no" : "ok") +
              (queued ? "" : " (no answer queued)"));
    }
  }
}

View* liveView = nullptr;
HWND parentWindow = nullptr;
bool stepsStarted = false;
std::size_t nextStep = 0;
DWORD stepSince = 0;
// Zero means that no sleep step is under way.
DWORD sleepUntil = 0;
bool stepping = false;

std::size_t stepJournalMark = 0;  // journal lines before the last step that acted

// Asked again on each timer tick until it gives true, so it must not block. An unknown kind of
// wait is journalled and counts as met, to let the scenario go on.
bool waitHolds(const std::string& what, const std::string& arg) {
  if (what == "navigated") return liveView && step::navigated(liveView);
  if (what == "next") {
    std::lock_guard lk(journalMu);
    for (std::size_t i = stepJournalMark; i < journalLines.size(); ++i)
      if (journalLines[i].find(arg) != std::string::npos) return true;
    return false;
  }
  // The comma ends the number: waiting for reply 1 must not be met by reply 12.
  if (what == "reply") return journalHas("PostWebMessageAsJson {\"id\":" + arg + ",");
  if (what == "journal") return journalHas(arg);
  if (what == "script") {
    std::lock_guard lk(journalMu);
    for (const auto& l : journalLines)
      if (l.find("ExecuteScript") != std::string::npos && l.find(arg) != std::string::npos) return true;
    return false;
  }
  journal("== unknown wait: " + what);
  return true;
}

void runStep(const std::string& cmd, const std::string& rest) {
  std::istringstream words(rest);
  std::string a, b;
  if (cmd == "get") {
    words >> a >> b;
    step::requestFile(liveView, a, b);
  } else if (cmd == "post" || cmd == "postjson") {
    words >> a;
    std::getline(words >> std::ws, b);
    step::webMessage(liveView, a, b, cmd == "post");
  } else if (cmd == "navigate" || cmd == "frame") {
    step::navigation(liveView, rest, cmd == "frame");
  } else if (cmd == "reload") {
    step::reload(liveView);
  } else if (cmd == "newwindow") {
    step::newWindow(liveView, rest);
  } else if (cmd == "permission") {
    step::permission(liveView, std::atoi(rest.c_str()));
  } else if (cmd == "pageclose") {
    step::pageClose(liveView);
  } else if (cmd == "crash") {
    step::processFailed(liveView, rest == "browser" ? COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED
                                                    : COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
  } else if (cmd == "close") {
    // Posted, so the window closes from the message loop and not inside this step.
    PostMessageW(parentWindow, WM_CLOSE, 0, 0);
  } else if (cmd == "endsession") {
    // Sent, not posted, because the answer is needed for the journal and the session must end only
    // after the query has returned.
    LRESULT ok = SendMessageW(parentWindow, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
    journal("== WM_QUERYENDSESSION answered " + std::to_string(ok));
    SendMessageW(parentWindow, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    journal("== WM_ENDSESSION returned");
  } else if (cmd == "minimize" || cmd == "restore") {
    ShowWindow(parentWindow, cmd == "minimize" ? SW_MINIMIZE : SW_RESTORE);
  } else if (cmd == "move") {
    int x = 0, y = 0;
    words >> x >> y;
    SetWindowPos(parentWindow, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  } else if (cmd == "focus") {
    // Focus is taken away first so that the window receives it anew even if it had it already.
    SetFocus(nullptr);
    SetFocus(parentWindow);
  } else {
    journal("== unknown step: " + cmd);
  }
}

// Runs at most one step per tick. A wait or sleep that is not over leaves nextStep alone, so the
// same line is read again on the next tick.
void runSteps() {
  if (stepping) return;  // a step's own message loop (a modal box) ticks again
  stepping = true;
  const auto& steps = scenario().steps;
  DWORD now = GetTickCount();
  if (nextStep < steps.size()) {
    const std::string& line = steps[nextStep];
    std::istringstream words(line);
    std::string cmd, arg, rest;
    words >> cmd;
    std::getline(words >> std::ws, rest);
    bool done = true;
    if (cmd == "wait") {
      std::istringstream w(rest);
      w >> arg;
      std::string more;
      std::getline(w >> std::ws, more);
      if (!waitHolds(arg, more)) {
        done = false;
        // The limit runs from the end of the previous step, so each wait has its own 20 seconds.
        // Unsigned subtraction stays right when the tick count wraps.
        if (now - stepSince > kWaitLimitMs) {
          journal("TIMEOUT " + line);
          // Skips the remaining steps. As done stays false, "== steps done" is not written for a
          // scenario that timed out.
          nextStep = steps.size();
          PostMessageW(parentWindow, WM_CLOSE, 0, 0);  // the case has failed; end it
        }
      }
    } else if (cmd == "sleep") {
      if (!sleepUntil) sleepUntil = now + static_cast<DWORD>(std::atoi(rest.c_str()));
      // The signed difference also works across a wrap. With sleep 500 begun at 1000 the target is
      // 1500: at 1490 the result is -10 and the step goes on, at 1500 it is 0 and the step ends.
      done = static_cast<int>(now - sleepUntil) >= 0;
      if (done) sleepUntil = 0;
    } else {
      journal("== step " + line);
      {
        std::lock_guard lk(journalMu);
        // Taken after the step's own line and before its action, so "wait next" cannot be met by
        // the text of the step itself yet sees all that the action journals.
        stepJournalMark = journalLines.size();
      }
      runStep(cmd, rest);
    }
    if (done) {
      ++nextStep;
      stepSince = GetTickCount();

      if (nextStep == steps.size()) journal("== steps done");
    }
  }
  stepping = false;
}

LRESULT CALLBACK messageProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kPosted) {
    std::deque<std::function<void()>> run;
    {
      std::lock_guard lk(postMu);
      // Takes the whole queue and runs it with the lock released, since a callback may post again.
      // One message can drain several callbacks; the messages left over then find an empty queue.
      run.swap(posted);
    }
    for (auto& fn : run) fn();
    return 0;
  }
  if (msg == WM_TIMER && wp == kStepTimer) {
    runSteps();
    return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace

// The file is loaded before the thread starts, so the answers are queued by the time the first box
// is looked for.
const Scenario& scenario() {
  static const Scenario sc = [] {
    Scenario s = load();
    std::thread(answerBoxes).detach();
    return s;
  }();
  return sc;
}

// Opens the file on first use. Without a journal path nothing is kept in memory either, so waits
// that search the journal cannot be met.
void journal(const std::string& line) {
  std::lock_guard lk(journalMu);
  if (journalFile == INVALID_HANDLE_VALUE) {
    std::wstring path = utf16(envVar(L"PB_STANDIN_JOURNAL"));
    if (path.empty()) return;
    journalFile = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  journalLines.push_back(line);
  std::string out = line + "\n";
  DWORD n = 0;
  WriteFile(journalFile, out.data(), static_cast<DWORD>(out.size()), &n, nullptr);
}

bool journalHas(const std::string& text) {
  std::lock_guard lk(journalMu);
  for (const auto& l : journalLines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// The first caller's thread wins and later calls change nothing. The window belongs to that
// thread, which is what brings posted callbacks and timer ticks there.
void setGuiThread() {
  if (guiThread) return;
  guiThread = GetCurrentThreadId();
  WNDCLASSW wc{};
  wc.lpfnWndProc = messageProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"PellowbankStandinEngine";
  RegisterClassW(&wc);
  messageWindow = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
}

bool onGuiThread() { return GetCurrentThreadId() == guiThread; }

void markClosed() { closed = true; }
void clearClosed() { closed = false; }
bool isClosed() { return closed; }

// The callback is queued before the message is sent off, so the handler is sure to find it.
void post(std::function<void()> fn) {
  {
    std::lock_guard lk(postMu);
    posted.push_back(std::move(fn));
  }
  PostMessageW(messageWindow, kPosted, 0, 0);
}

// A later call still takes over the view and parent; the timer and the starting time are set once.
void startSteps(View* view, HWND parent) {
  liveView = view;
  parentWindow = parent;
  if (stepsStarted) return;
  stepsStarted = true;
  stepSince = GetTickCount();
  SetTimer(messageWindow, kStepTimer, 10, nullptr);
}

void setView(View* view) { liveView = view; }

// The thread is checked first, so a call that is both on the wrong thread and too late is
// journalled as a wrong-thread call.
HRESULT enter(const char* method, const std::string& detail) {
  std::string line = std::string(method) + (detail.empty() ? "" : " " + detail);
  if (!onGuiThread()) {
    journal("[WRONG-THREAD] " + line);
    return RPC_E_WRONG_THREAD;
  }
  if (closed) {
    journal("[AFTER-CLOSE] " + line);
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  }
  journal("[gui] " + line);
  return S_OK;
}

}  // namespace standin

// ---- the loader's exports ----

namespace {

// Splits into numbers so that versions compare by value: "120.0" becomes 120 and 0 and ranks above
// "99.0", which it would not as text.
std::vector<int> versionParts(LPCWSTR v) {
  std::vector<int> parts;
  std::istringstream in(standin::utf8(v));
  std::string p;
  while (std::getline(in, p, '.')) parts.push_back(std::atoi(p.c_str()));
  return parts;
}

}  // namespace

extern "C" {

HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  // Both calls must come before the check below, which would otherwise refuse the first
  // environment for its thread and a later one for the earlier close.
  standin::setGuiThread();
  standin::clearClosed();
  STANDIN_ENTER("CreateCoreWebView2EnvironmentWithOptions",
                "browser=" + (browserFolder ? standin::utf8(browserFolder) : std::string("(default)")) +
                    " userData=" + standin::utf8(userDataFolder));
  return standin::createEnvironment(done);
}

// Journals directly instead of going through enter, so it works before an environment exists and
// from any thread.
HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  const auto& sc = standin::scenario();
  standin::journal("== GetAvailableCoreWebView2BrowserVersionString");
  if (sc.version.empty()) {
    *version = nullptr;
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  *version = standin::coText(sc.version);
  return S_OK;
}

HRESULT STDAPICALLTYPE CompareBrowserVersions(PCWSTR a, PCWSTR b, int* result) {
  auto x = versionParts(a), y = versionParts(b);
  *result = x < y ? -1 : x > y ? 1 : 0;
  return S_OK;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  // Records how many objects were not freed when the library is unloaded, so leaked references
  // show in the journal.
  if (reason == DLL_PROCESS_DETACH) standin::journal("== live objects " + std::to_string(standin::Object::live()));
  return TRUE;
}

}  // extern "C"
