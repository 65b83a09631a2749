// The Windows side of service.hpp: one task of Task Scheduler per tunnel in
// the folder \Pellowbank, started at the user's sign-in and run as that
// user with their own logon (so the device key, sealed to the user, opens),
// only while they are signed in. The task starts pellowbank-service.exe,
// which has no console window and applies the restart rule (Task
// Scheduler's own restart setting cannot tell a refusal from a failure).
#include <windows.h>
#include <aclapi.h>
#define SECURITY_WIN32
#include <oleauto.h>
#include <security.h>
#include <taskschd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>

#include "platform/platform.hpp"
#include "platform/windows.hpp"
#include "service/service.hpp"
#include "service/service_log.hpp"
#include "service/task_xml.hpp"
#include "service/unit.hpp"

namespace pellowbank::service {

namespace {

namespace win = platform::win;

constexpr const wchar_t* kFolder = L"\\Pellowbank";
constexpr const wchar_t* kFolderName = L"Pellowbank";
constexpr std::string_view kTaskPrefix = "tunnel-";
// The scheduler's own results (0x41300-0x4130F: not run yet, stopped, ...)
// are no exit status of the runner.
constexpr long kSchedulerCodes = 0x00041300;

// An owned COM interface.
template <class T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~Com() {
    if (p_) p_->Release();
  }
  T** put() {
    if (p_) p_->Release();
    p_ = nullptr;
    return &p_;
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// An owned BSTR.
class Bstr {
 public:
  explicit Bstr(std::string_view utf8 = {}) : b_(SysAllocString(win::widen(utf8).c_str())) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(b_); }
  BSTR get() const { return b_; }
  BSTR* put() {
    SysFreeString(b_);
    b_ = nullptr;
    return &b_;
  }
  std::string text() const { return b_ ? win::narrow(std::wstring_view(b_, SysStringLen(b_))) : std::string(); }

 private:
  BSTR b_ = nullptr;
};

// A VARIANT holding nothing, or a string.
struct Variant {
  VARIANT v;
  Variant() { VariantInit(&v); }
  explicit Variant(const Bstr& s) {
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = s.get();  // borrowed: cleared below without freeing
  }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() {
    if (v.vt != VT_BSTR) VariantClear(&v);
  }
};

Error comError(std::string_view what, HRESULT hr) {
  constexpr HRESULT kNotRunning = static_cast<HRESULT>(0x80041315);  // SCHED_E_SERVICE_NOT_RUNNING
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  std::string text = hr == kNotRunning ? "the Task Scheduler service is not running"
                                       : win::systemMessage(static_cast<unsigned long>(hr));
  return Error::New("Task Scheduler: " + std::string(what) + ": " + text + " (" + code + ")");
}

// COM on this thread for the lifetime of one call.
struct ComScope {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ~ComScope() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

Result<std::string> userName() {
  wchar_t buf[512];
  ULONG n = 512;
  if (!GetUserNameExW(NameSamCompatible, buf, &n)) return win::lastError().wrap("the user's name");
  return win::narrow(std::wstring_view(buf, n));
}

std::string taskName(std::string_view name) { return std::string(kTaskPrefix) + std::string(name); }

Result<Com<ITaskService>> connect() {
  Com<ITaskService> svc;
  HRESULT hr = CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                reinterpret_cast<void**>(svc.put()));
  if (FAILED(hr)) return comError("start", hr);
  Variant none1, none2, none3, none4;
  hr = svc->Connect(none1.v, none2.v, none3.v, none4.v);
  if (FAILED(hr)) return comError("connect", hr);
  return svc;
}

// Our folder; created when `create` and missing. A missing folder, not
// created, is an empty result.
Result<Com<ITaskFolder>> folder(ITaskService* svc, bool create) {
  Com<ITaskFolder> f;
  Bstr path(win::narrow(kFolder));
  HRESULT hr = svc->GetFolder(path.get(), f.put());
  if (SUCCEEDED(hr)) return f;
  if (!create) return Com<ITaskFolder>();
  Com<ITaskFolder> root;
  Bstr rootPath("\\");
  hr = svc->GetFolder(rootPath.get(), root.put());
  if (FAILED(hr)) return comError("open the root folder", hr);
  Bstr name(win::narrow(kFolderName));
  Variant sddl;
  hr = root->CreateFolder(name.get(), sddl.v, f.put());
  if (FAILED(hr)) return comError("create the folder \\Pellowbank", hr);
  return f;
}

// Task Scheduler and our folder in it (empty when missing and not `create`).
struct Opened {
  Com<ITaskService> svc;
  Com<ITaskFolder> folder;
};
Result<Opened> open(bool create) {
  auto svc = connect();
  if (!svc) return svc.error();
  auto f = folder(svc->get(), create);
  if (!f) return f.error();
  return Opened{std::move(*svc), std::move(*f)};
}

// pellowbank-service.exe beside the client.
std::string runnerPath(const Setup& setup) {
  return (std::filesystem::path(win::widen(setup.cliPath)).parent_path() / L"pellowbank-service.exe").string();
}

// Why a user other than this one could replace `path` (the runner, the
// client or their folder), which the task runs as this user at every
// sign-in; nullopt when none could. An allowed entry that lets everyone,
// the authenticated users or the users group write, delete or change the
// permissions is such a reason.
std::optional<std::string> replaceableByOthers(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(win::widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return path + ": its permissions cannot be read (" + win::systemMessage(rc) + ")";
  struct Free {
    PSECURITY_DESCRIPTOR sd;
    ~Free() { LocalFree(sd); }
  } freeSd{sd};
  if (!dacl) return path + " has no access list, so anyone may change it";
  constexpr ACCESS_MASK kChange = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                  WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  constexpr WELL_KNOWN_SID_TYPE kOthers[] = {WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid,
                                             WinInteractiveSid};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if (!(allowed->Mask & kChange)) continue;
    auto* sid = const_cast<DWORD*>(&allowed->SidStart);
    for (auto other : kOthers)
      if (IsWellKnownSid(sid, other)) return path + " may be changed by other users of this computer";
  }
  return std::nullopt;
}

Result<std::string> define(ITaskFolder* f, const Setup& setup, int port, const std::string& name) {
  auto user = userName();
  if (!user) return user.error();
  TaskSpec spec{.user = *user, .program = runnerPath(setup), .name = name, .port = port, .cliPath = setup.cliPath};
  Com<IRegisteredTask> task;
  Bstr tname(taskName(name)), xml(taskXml(spec)), userId(*user);
  Variant runAs(userId), password, sddl;
  HRESULT hr = f->RegisterTask(tname.get(), xml.get(), TASK_CREATE_OR_UPDATE, runAs.v, password.v,
                               TASK_LOGON_INTERACTIVE_TOKEN, sddl.v, task.put());
  if (FAILED(hr)) return comError("register " + taskName(name), hr);
  Com<IRunningTask> running;
  Variant noArgs;
  hr = task->Run(noArgs.v, running.put());
  if (FAILED(hr)) return comError("start it now", hr).text();
  return std::string();
}

std::string readLog(const Setup& setup, const std::string& name, bool& readable) {
  auto text = platform::readFile(logPath(setup.logDir, name));
  readable = text || (text.error().find<SysError>() && text.error().find<SysError>()->code == ENOENT);
  return text ? *text : std::string();
}

TunnelState stateOf(IRegisteredTask* task, const Setup& setup, const std::string& name) {
  TunnelState st{.name = name};
  TASK_STATE state = TASK_STATE_UNKNOWN;
  task->get_State(&state);
  LONG last = 0;
  task->get_LastTaskResult(&last);
  if (state == TASK_STATE_RUNNING) {
    st.activeState = "active", st.subState = "running";
  } else if (state == TASK_STATE_QUEUED) {
    st.activeState = "activating", st.subState = "queued";
  } else if (state == TASK_STATE_DISABLED) {
    st.activeState = "inactive", st.subState = "disabled";
  } else if (last < 0) {
    // An HRESULT: the runner could not be started at all.
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(last));
    st.activeState = "failed", st.subState = std::string("could not start: ") + code;
  } else if (last != 0 && (last & ~0xF) != kSchedulerCodes) {
    st.activeState = "failed", st.subState = "exit " + std::to_string(last);
    st.lastExit = static_cast<int>(last);
  } else {
    st.activeState = "inactive", st.subState = "until the next sign-in";
  }
  Bstr xml;
  if (SUCCEEDED(task->get_Xml(xml.put()))) st.port = portFromTaskXml(xml.text());
  bool readable = true;
  std::string log = readLog(setup, name, readable);
  st.journal = readable;
  st.address = lastAddress(log);
  st.restarts = countRestarts(log);
  st.logTail = lastLines(log, kLogTail);
  return st;
}

}  // namespace

std::string describe(std::string_view name) {
  return "the task " + win::narrow(kFolder) + "\\" + taskName(name);
}

Result<Setup> defaultSetup(std::string cliPath) {
  auto data = platform::userDataDir();
  if (!data) return data.error();
  return Setup{.cliPath = std::move(cliPath), .logDir = *data + "\\pellowbank\\services"};
}

Result<std::string> install(const Setup& setup, int port, const std::string& name) {
  if (!std::filesystem::exists(std::filesystem::path(win::widen(runnerPath(setup)))))
    return Error::New(runnerPath(setup) + " is missing: install Pellowbank again");
  const std::string dir = std::filesystem::path(win::widen(setup.cliPath)).parent_path().string();
  for (const auto& path : {dir, setup.cliPath, runnerPath(setup)})
    if (auto why = replaceableByOthers(path))
      return Error::New("the task would run what another user could replace (" + *why +
                        "): install Pellowbank with its installer, or keep it in a folder of your own");
  ComScope com;
  auto opened = open(true);
  if (!opened) return opened.error();
  auto& f = opened->folder;
  // A task of that name from before is stopped first: its tunnel would hold the name.
  Com<IRegisteredTask> old;
  Bstr tname(taskName(name));
  if (SUCCEEDED(f->GetTask(tname.get(), old.put()))) old->Stop(0);
  return define(f.get(), setup, port, name);
}

Error uninstall(const Setup& setup, const std::string& name) {
  (void)setup;
  ComScope com;
  auto opened = open(false);
  if (!opened) return opened.error();
  auto& f = opened->folder;
  Com<IRegisteredTask> task;
  Bstr tname(taskName(name));
  if (!f || FAILED(f->GetTask(tname.get(), task.put())))
    return Error::New("no tunnel service is installed for " + name);
  task->Stop(0);
  HRESULT hr = f->DeleteTask(tname.get(), 0);
  if (FAILED(hr)) return comError("remove " + taskName(name), hr);
  return {};
}

Result<std::vector<TunnelState>> status(const Setup& setup, const std::optional<std::string>& name) {
  ComScope com;
  auto opened = open(false);
  if (!opened) return opened.error();
  auto& f = opened->folder;
  std::vector<TunnelState> out;
  if (!f) {
    if (name) return Error::New("no tunnel service is installed for " + *name);
    return out;
  }
  if (name) {
    Com<IRegisteredTask> task;
    Bstr tname(taskName(*name));
    if (FAILED(f->GetTask(tname.get(), task.put()))) return Error::New("no tunnel service is installed for " + *name);
    out.push_back(stateOf(task.get(), setup, *name));
    return out;
  }
  Com<IRegisteredTaskCollection> tasks;
  HRESULT hr = f->GetTasks(TASK_ENUM_HIDDEN, tasks.put());
  LONG count = 0;
  if (SUCCEEDED(hr)) hr = tasks->get_Count(&count);
  if (FAILED(hr)) return comError("list the tasks", hr);
  for (LONG i = 1; i <= count; ++i) {
    Com<IRegisteredTask> task;
    VARIANT index;
    VariantInit(&index);
    index.vt = VT_I4;
    index.lVal = i;
    if (FAILED(tasks->get_Item(index, task.put()))) continue;
    Bstr tname;
    task->get_Name(tname.put());
    std::string n = tname.text();
    if (!n.starts_with(kTaskPrefix)) continue;
    n = n.substr(kTaskPrefix.size());
    if (!validName(n)) continue;
    out.push_back(stateOf(task.get(), setup, n));
  }
  std::sort(out.begin(), out.end(), [](const TunnelState& a, const TunnelState& b) { return a.name < b.name; });
  return out;
}

}  // namespace pellowbank::service
