// The stand-in engine's process-wide state: the scenario it was given, the
// journal it writes, and the GUI thread's queue of posted callbacks.
//
// PB_STANDIN_SCENARIO names the scenario file and PB_STANDIN_JOURNAL the
// journal (one line per call: "[gui] Navigate https://..."; calls from any
// other thread are tagged "[WRONG-THREAD]"). Scenario lines, in order:
//   version TEXT | version none       what the runtime reports as installed
//   fail environment|controller|script sync|async HRESULT
//                                     a creation step that fails
//   fail navigate HRESULT
//   answer yes|no|ok [DELAY_MS]       the next message box's answer (queued)
//   out DIR                           where `get` writes the bodies it got
// and the steps, run one after the other on the GUI thread once the view
// exists (each `wait` gives up after 20 s, journalling "TIMEOUT"):
//   wait navigated | wait reply ID | wait script TEXT | wait journal TEXT
//   wait next TEXT                    a journal line written since the last
//                                     step that was not a wait began
//   get METHOD PATH                   a request for the page's files
//   post ORIGIN TEXT | postjson ORIGIN JSON
//                                     a web message (a string, or not one)
//   navigate URI | frame URI | newwindow URI | permission KIND
//   pageclose                         the page calls window.close()
//   close | endsession | minimize | restore | move X Y | focus
//   crash renderer|browser            the runtime's processes fail
//   reload                            a new document
//   sleep MS
#pragma once

#include <functional>
#include <string>
#include <vector>

#define CINTERFACE
#include <windows.h>

namespace standin {

struct Failure {
  bool set = false;
  bool sync = false;
  HRESULT hr = S_OK;
};

struct Scenario {
  std::string version = "120.0.2210.91";  // empty: no runtime
  Failure environment, controller, script, navigate;
  std::string outDir;
  std::vector<std::string> steps;
};

// Read once, on first use.
const Scenario& scenario();

void journal(const std::string& line);
bool journalHas(const std::string& text);

// The GUI thread: the one that made the first environment.
void setGuiThread();
bool onGuiThread();

// Controller.Close marks the view closed; a new environment opens again.
void markClosed();
void clearClosed();
bool isClosed();

// Runs fn later on the GUI thread, never inside the caller's call.
void post(std::function<void()> fn);

// Starts the scenario's steps (once; later calls do nothing).
class View;
void startSteps(View* view, HWND parent);
// The live view changed (a new controller after a browser crash).
void setView(View* view);

}  // namespace standin
