// The Service Control Manager's side of the service: registration (with
// the failure actions and the Application event-log source), removal, start
// and stop with bounded waits, status, and the conversation with the manager
// around the program's Start and Stop, which the Application log records.
#include "base/platform_windows.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "commands.h"
#include "instance/lock.h"
#include "runtime.h"
#include "service.h"

namespace cmd {

using namespace std::chrono_literals;

namespace {

// How often start and stop read the service's state while they wait.
constexpr auto kStatePoll = 50ms;
// How long the manager may wait for the program to start or stop before it
// counts the service as hung; the agent's own stop is bounded well within.
constexpr DWORD kWaitHintMs = 30000;
// How long start waits for the service to say that it runs, or that it
// stopped: a little beyond what the service may take to start.
constexpr auto kStartWait = std::chrono::milliseconds(kWaitHintMs) + 5s;
// The service's own exit codes, which the manager keeps once it stopped and
// start reads back: the program could not start; another agent runs.
constexpr DWORD kExitStartFailed = 1;
constexpr DWORD kExitAlreadyRunning = 2;
const wchar_t kEventLogKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

struct ScHandleCloser {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleCloser>;

base::Error lastError() { return base::win::LastError(); }

base::Result<ScHandle> openManager(DWORD access) {
  ScHandle m(OpenSCManagerW(nullptr, nullptr, access));
  if (!m) return std::unexpected(lastError());
  return m;
}

// The rights that status, start, stop and restart all open the service
// with, so that what one word may do, the others may too.
constexpr DWORD kControlRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP;

// The service for status, start and stop; ErrNotInstalled() when the
// manager does not know it.
base::Result<ScHandle> openService(const ServiceConfig& cfg) {
  auto m = openManager(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
  if (!m) return std::unexpected(m.error());
  ScHandle s(OpenServiceW(m->get(), base::win::Wide(cfg.Name).c_str(), kControlRights));
  if (!s) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return std::unexpected(ErrNotInstalled());
    return std::unexpected(lastError());
  }
  return s;
}

base::Result<DWORD> currentState(SC_HANDLE s) {
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(s, &st)) return std::unexpected(lastError());
  return st.dwCurrentState;
}

ServiceStatus statusOf(DWORD state) {
  switch (state) {
    case SERVICE_START_PENDING:
    case SERVICE_RUNNING:
      return ServiceStatus::Running;
    case SERVICE_STOPPED:
    case SERVICE_STOP_PENDING:
    case SERVICE_CONTINUE_PENDING:
    case SERVICE_PAUSE_PENDING:
    case SERVICE_PAUSED:
      return ServiceStatus::Stopped;
    default:
      return ServiceStatus::Unknown;
  }
}

// The system's service kill time-out (WaitToKillServiceTimeout, in
// milliseconds, a text value); 20 seconds when absent or unreadable.
std::chrono::milliseconds killTimeout() {
  wchar_t text[32];
  DWORD size = sizeof text;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control", L"WaitToKillServiceTimeout",
                   RRF_RT_REG_SZ, nullptr, text, &size) == ERROR_SUCCESS) {
    wchar_t* end = nullptr;
    const unsigned long ms = std::wcstoul(text, &end, 10);
    if (end != text && *end == L'\0') return std::chrono::milliseconds(ms);
  }
  return 20s;
}

// Polls until the service has stopped, for at most the kill time-out plus
// 100 ms; after that the stop counts as done.
base::Error waitStopped(SC_HANDLE s) {
  const auto giveUp = std::chrono::steady_clock::now() + killTimeout() + 100ms;
  for (;;) {
    auto state = currentState(s);
    if (!state) return state.error();
    if (*state == SERVICE_STOPPED || std::chrono::steady_clock::now() >= giveUp) return {};
    std::this_thread::sleep_for(kStatePoll);
  }
}

// Why a service that was asked to start has stopped, from the exit code it
// left with the manager.
base::Error startFailure(const ServiceConfig& cfg, const SERVICE_STATUS& st) {
  if (st.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR && st.dwServiceSpecificExitCode == kExitAlreadyRunning) {
    return base::Wrap(instance::ErrAlreadyRunning(),
                      "the service stopped as soon as it started (a console copy must be stopped first)");
  }
  std::string why;
  if (st.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
    why = fmt::format("exit code {}", st.dwServiceSpecificExitCode);
  } else if (st.dwWin32ExitCode != NO_ERROR) {
    why = base::OSError(static_cast<int>(st.dwWin32ExitCode)).Message();
  } else {
    why = "it reported no error";
  }
  return base::Errorf("the service stopped as soon as it started ({}); the Application event log, source {}, says why",
                      why, cfg.Name);
}

base::Error sendStop(SC_HANDLE s) {
  SERVICE_STATUS st{};
  if (!ControlService(s, SERVICE_CONTROL_STOP, &st)) return lastError();
  return {};
}

// The Application log's source named after the service, whose texts come
// from EventCreate's message file. A source that exists already stays as
// it is.
base::Error addEventSource(const std::string& name) {
  const std::wstring key = kEventLogKey + base::win::Wide(name);
  HKEY k = nullptr;
  DWORD disposition = 0;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                               nullptr, &k, &disposition);
  if (rc != ERROR_SUCCESS) return base::OSError(static_cast<int>(rc));
  if (disposition == REG_OPENED_EXISTING_KEY) {
    RegCloseKey(k);
    return base::Errorf("{} registry key already exists", name);
  }
  const std::wstring file = L"%SystemRoot%\\System32\\EventCreate.exe";
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  rc = RegSetValueExW(k, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                      static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExW(k, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) {
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
    return base::OSError(static_cast<int>(rc));
  }
  return {};
}

// Writes one record to the Application log under the service's source.
// EventCreate's message file gives every event id from 1 to 1000 the text
// "%1", so the record reads as text, whole. Without the source (a service
// run by hand that was never installed) nothing is written.
void logEvent(const std::wstring& source, WORD type, const std::string& text) {
  HANDLE log = RegisterEventSourceW(nullptr, source.c_str());
  if (log == nullptr) return;
  const std::wstring wide = base::win::Wide(text);
  const wchar_t* strings[] = {wide.c_str()};
  ReportEventW(log, type, 0, 1, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(log);
}

// Removes the source; one that is already gone is no failure, since the
// service it served is gone too.
base::Error removeEventSource(const std::string& name) {
  const std::wstring key = kEventLogKey + base::win::Wide(name);
  LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return base::OSError(static_cast<int>(rc));
  return {};
}

// The conversation with the manager. The dispatcher calls serviceMain on a
// thread of its own and the control handler on the thread that called
// StartServiceCtrlDispatcher; the status they report is shared.
struct Conversation {
  std::wstring name;
  Program* prog = nullptr;
  HANDLE stopRequested = nullptr;  // a manual-reset event
  std::mutex mu;
  SERVICE_STATUS_HANDLE handle = nullptr;  // guarded by mu
  SERVICE_STATUS status{};                 // guarded by mu
  base::Error startErr;                    // guarded by mu: what Start said, for Run to return

  void failed(base::Error err) {
    std::lock_guard lock(mu);
    startErr = std::move(err);
  }
  base::Error startError() {
    std::lock_guard lock(mu);
    return startErr;
  }

  void report(DWORD state, DWORD accepted, DWORD exitCode, DWORD waitHint) {
    std::lock_guard lock(mu);
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = accepted;
    status.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = exitCode;
    status.dwWaitHint = waitHint;
    status.dwCheckPoint = waitHint == 0 ? 0 : status.dwCheckPoint + 1;
    SetServiceStatus(handle, &status);
  }
};
// One per process, made by Run before the dispatcher starts. It outlives
// Run: the service's thread may still be leaving report when the
// dispatcher has returned.
Conversation conversation;

DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) {
  Conversation& c = conversation;
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      SetEvent(c.stopRequested);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: {
      std::lock_guard lock(c.mu);
      SetServiceStatus(c.handle, &c.status);
      return NO_ERROR;
    }
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The manager passes the service's name and start parameters; the program
// needs neither.
void WINAPI serviceMain(DWORD, LPWSTR*) {
  Conversation& c = conversation;
  // The handler may be called as soon as it is registered.
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(c.name.c_str(), onControl, nullptr);
  const base::Error registerErr = handle == nullptr ? lastError() : base::Error();
  {
    std::lock_guard lock(c.mu);
    c.handle = handle;
  }
  if (handle == nullptr) {
    c.failed(base::Wrap(registerErr, "RegisterServiceCtrlHandlerEx"));
    return;
  }
  c.report(SERVICE_START_PENDING, 0, 0, kWaitHintMs);
  if (base::Error err = c.prog->Start()) {
    c.prog->Stop();  // frees the lock and whatever was built
    logEvent(c.name, EVENTLOG_ERROR_TYPE, "The service could not start: " + err.Message());
    const bool another = base::Is(err, instance::ErrAlreadyRunning());
    c.failed(err);
    c.report(SERVICE_STOPPED, 0, another ? kExitAlreadyRunning : kExitStartFailed, 0);
    return;
  }
  c.report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0, 0);
  logEvent(c.name, EVENTLOG_INFORMATION_TYPE, std::string("The service started (version ") + kVersion + ").");
  // The service's life: it ends with the manager's stop or shutdown.
  WaitForSingleObject(c.stopRequested, INFINITE);
  c.report(SERVICE_STOP_PENDING, 0, 0, kWaitHintMs);
  c.prog->Stop();
  logEvent(c.name, EVENTLOG_INFORMATION_TYPE, "The service stopped.");
  c.report(SERVICE_STOPPED, 0, 0, 0);
}

// Typed in a console rather than started by the manager: the agent runs
// until Ctrl-C or Ctrl-Break, its log in the file only.
base::Error runByHand(Program& prog) {
  StopRequests stops;
  if (base::Error err = prog.Start()) {
    prog.Stop();
    return err;
  }
  stops.Wait();
  prog.Stop();
  return {};
}

}  // namespace

bool isAccessDenied(const base::Error& err) { return base::HasSysError(err, ERROR_ACCESS_DENIED); }

base::Error Service::Run() {
  Conversation& c = conversation;
  c.name = base::win::Wide(cfg_.Name);
  c.prog = &prog_;
  c.failed({});
  if (c.stopRequested == nullptr) c.stopRequested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (c.stopRequested == nullptr) return base::Wrap(lastError(), "CreateEvent");
  SERVICE_TABLE_ENTRYW table[] = {{c.name.data(), serviceMain}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) return c.startError();
  if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return runByHand(prog_);
  return base::Wrap(lastError(), "StartServiceCtrlDispatcher");
}

base::Result<ServiceStatus> Service::Status() {
  auto s = openService(cfg_);
  if (!s) return std::unexpected(s.error());
  auto state = currentState(s->get());
  if (!state) return std::unexpected(state.error());
  return statusOf(*state);
}

std::optional<int64_t> Service::ProcessID() {
  auto s = openService(cfg_);
  if (!s) return std::nullopt;
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(s->get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed) ||
      st.dwProcessId == 0) {
    return std::nullopt;
  }
  return static_cast<int64_t>(st.dwProcessId);
}

base::Error Service::install() {
  auto exe = executablePath();
  if (!exe) return exe.error();
  auto m = openManager(SC_MANAGER_ALL_ACCESS);
  if (!m) return m.error();
  const std::wstring name = base::win::Wide(cfg_.Name);
  if (ScHandle old(OpenServiceW(m->get(), name.c_str(), SERVICE_QUERY_STATUS)); old) {
    return base::Errorf("service {} already exists", cfg_.Name);
  }
  const std::wstring command = base::win::Wide(serviceCommandLine(cfg_, *exe));
  ScHandle s(CreateServiceW(m->get(), name.c_str(), base::win::Wide(cfg_.DisplayName).c_str(), SERVICE_ALL_ACCESS,
                            SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, command.c_str(),
                            nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!s) return lastError();

  // Installed means registered whole: a half-done registration is taken
  // back, so that running install again starts from nothing.
  auto takeBack = [&](base::Error err) {
    DeleteService(s.get());
    return err;
  };
  std::wstring description = base::win::Wide(cfg_.Description);
  SERVICE_DESCRIPTIONW desc{description.data()};
  if (!ChangeServiceConfig2W(s.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) return takeBack(lastError());
  SC_ACTION restart{SC_ACTION_RESTART, static_cast<DWORD>(std::chrono::milliseconds(cfg_.OnFailureDelay).count())};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = static_cast<DWORD>(cfg_.FailureResetPeriod.count());
  failure.cActions = 1;
  failure.lpsaActions = &restart;
  if (!ChangeServiceConfig2W(s.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) return takeBack(lastError());
  if (base::Error err = addEventSource(cfg_.Name); err && err.Message().find("exists") == std::string::npos) {
    return takeBack(base::Wrap(err, "SetupEventLogSource() failed"));
  }
  return {};
}

base::Error Service::uninstall() {
  auto m = openManager(SC_MANAGER_ALL_ACCESS);
  if (!m) return m.error();
  ScHandle s(OpenServiceW(m->get(), base::win::Wide(cfg_.Name).c_str(), SERVICE_ALL_ACCESS));
  if (!s) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return base::Errorf("service {} is not installed", cfg_.Name);
    return lastError();
  }
  // A running service is stopped first: deleting it would leave it running,
  // marked for deletion, until the computer restarts.
  auto state = currentState(s.get());
  if (!state) return state.error();
  if (*state != SERVICE_STOPPED) {
    if (*state != SERVICE_STOP_PENDING) {
      if (base::Error err = sendStop(s.get())) return err;
    }
    if (base::Error err = waitStopped(s.get())) return err;
  }
  if (!DeleteService(s.get())) return lastError();
  if (base::Error err = removeEventSource(cfg_.Name)) return base::Wrap(err, "RemoveEventLogSource() failed");
  return {};
}

base::Error Service::start() {
  auto s = openService(cfg_);
  if (!s) return s.error();
  if (!StartServiceW(s->get(), 0, nullptr)) return lastError();
  // Started means running: a service that stops while it starts has not
  // started, and says why as far as the manager knows.
  const auto giveUp = std::chrono::steady_clock::now() + kStartWait;
  for (;;) {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(s->get(), &st)) return lastError();
    if (st.dwCurrentState == SERVICE_RUNNING) return {};
    if (st.dwCurrentState == SERVICE_STOPPED) return startFailure(cfg_, st);
    if (std::chrono::steady_clock::now() >= giveUp) {
      return base::Errorf("the service did not report running within {} s; \"status\" shows how it goes on",
                          std::chrono::duration_cast<std::chrono::seconds>(kStartWait).count());
    }
    std::this_thread::sleep_for(kStatePoll);
  }
}

base::Error Service::stop() {
  auto s = openService(cfg_);
  if (!s) return s.error();
  if (base::Error err = sendStop(s->get())) return err;
  return waitStopped(s->get());
}

}  // namespace cmd
