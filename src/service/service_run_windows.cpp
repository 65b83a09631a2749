/*
 * Runs the tunnel as a windowless child, as often as the restart rule asks, and copies what it
 * prints to the log. runService prepares the log, the job object and the command line once, then
 * hands runWithRestarts a run and a pause to call. runOnce reads the child's pipe until it closes,
 * then waits for the exit status that decides whether another run follows.
 */
#include "service/service_run.hpp"

#include <windows.h>

#include <ctime>

#include "platform/platform.hpp"
#include "platform/windows.hpp"
#include "service/restart_rule.hpp"
#include "service/service_log.hpp"

namespace pellowbank::service {

namespace {

namespace win = platform::win;

std::string stamp() {
  std::tm t = platform::localTime(std::time(nullptr));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &t);
  return buf;
}

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// One run of the tunnel; its exit status (1 when it could not start).
int runOnce(HANDLE job, const std::wstring& cli, const std::wstring& commandLine, ServiceLog& log) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle out, in, nul;
  Handle ours;
  // Both ends are created inheritable; the read end is taken back so that only the write end
  // reaches the child.
  if (!CreatePipe(&ours.h, &out.h, &inherit, 0) || !SetHandleInformation(ours.h, HANDLE_FLAG_INHERIT, 0)) {
    log.append(stamp() + "pellowbank-service: no pipe for the tunnel's output: " + win::lastError().text() + "\n");
    return 1;
  }
  nul.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul.h;
  si.hStdOutput = out.h;
  si.hStdError = out.h;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command line, so each run passes a fresh copy.
  std::wstring line = commandLine;
  // Suspended, so that the child joins the job before it runs any code or starts processes of its
  // own.
  if (!CreateProcessW(cli.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr,
                      nullptr, &si, &pi)) {
    log.append(stamp() + "pellowbank-service: cannot start " + win::narrow(cli) + ": " + win::lastError().text() +
               "\n");
    return 1;
  }
  Handle process{pi.hProcess}, thread{pi.hThread};
  AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  // ReadFile below ends only when no write handle is left, so ours must go first; null keeps
  // ~Handle from closing it again.
  CloseHandle(out.h);
  out.h = nullptr;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(ours.h, buf, sizeof buf, &n, nullptr) && n > 0) log.append(std::string_view(buf, n));
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}

}  // namespace

int runService(const std::string& cliPath, const std::string& logDir, int port, const std::string& name) {
  (void)platform::mkdirAll(logDir, 0700);
  ServiceLog log(logPath(logDir, name));
  // Stopping the task ends this process; the job ends the tunnel with it.
  Handle job{CreateJobObjectW(nullptr, nullptr)};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // The job's handle is not inheritable, so the child holds none, and the system closes ours even
  // when this process is terminated.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  const std::wstring cli = win::widen(cliPath);
  const std::wstring commandLine =
      L"\"" + cli + L"\" tunnel --port " + std::to_wstring(port) + L" --name " + win::widen(name);
  log.append(stamp() + "pellowbank-service: publishing localhost:" + std::to_string(port) + " as " + name + "\n");
  const int pause = static_cast<int>(kRestartPause.count());
  // A run that could not start gives 1, which counts as a failure, so it too is tried again after
  // the pause.
  int exit = runWithRestarts([&] { return runOnce(job.h, cli, commandLine, log); },
                             [&](int restarts, int last) {
                               // runWithRestarts counts from 0, so the first restart is logged as
                               // restart 1.
                               log.append(stamp() + restartLine(last, restarts + 1, pause));
                               Sleep(static_cast<DWORD>(pause) * 1000);
                               return true;
                             });
  log.append(stamp() + "pellowbank-service: the tunnel ended with exit status " + std::to_string(exit) +
             (exit == kRefusedExit ? ": the server refused it; not started again until installed again\n"
              : exit == kUsageExit ? ": a usage error; not started again\n"
                                   : "; not started again\n"));
  return exit;
}

}  // namespace pellowbank::service
