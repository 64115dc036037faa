// Windows: the stop requests are the console's control events. Ctrl-C and
// Ctrl-Break are answered at once; closing the console window, log-off and
// shutdown are answered only once the agent has stopped, because the system
// ends the process as soon as such an event is answered.
#include "base/platform_windows.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "runtime.h"

namespace cmd {

namespace {

// The longest a close, log-off or shutdown event waits for the agent to
// stop; the system gives up on the process sooner than that anyway.
constexpr auto kAnswerWithin = std::chrono::seconds(30);

std::mutex mu;
std::condition_variable changed;
bool requested = false;  // guarded by mu
bool stopped = false;    // guarded by mu

BOOL WINAPI onControl(DWORD event) {
  std::unique_lock lock(mu);
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      requested = true;
      changed.notify_all();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      requested = true;
      changed.notify_all();
      changed.wait_for(lock, kAnswerWithin, [] { return stopped; });
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void initProcess() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

std::vector<std::string> commandWords(int, char**) {
  std::vector<std::string> words;
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (argv == nullptr) return words;
  for (int i = 1; i < n; ++i) words.push_back(base::win::Narrow(argv[i]));
  LocalFree(argv);
  return words;
}

base::Result<std::string> executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::unexpected(base::Wrap(base::win::LastError(), "GetModuleFileName"));
    if (n < path.size()) {
      path.resize(n);
      return base::win::Narrow(path);
    }
    path.resize(path.size() * 2);  // cut short: a longer buffer
  }
}

StopRequests::StopRequests() {
  // A GUI-subsystem program gets no console of its own, so no control event
  // would ever reach it: join the console of whoever started it (a command
  // prompt) to hear its Ctrl-C and its closing. The standard streams stay
  // the ones the process was given. Without such a console (started from
  // Explorer, or already attached) this changes nothing.
  AttachConsole(ATTACH_PARENT_PROCESS);
  // A parent that started this process in a new process group leaves Ctrl-C
  // ignored; here it is a request to stop.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(onControl, TRUE);
}

// The handler stays: an event that comes while the agent stops, or after,
// changes nothing.
StopRequests::~StopRequests() {
  std::lock_guard lock(mu);
  stopped = true;
  changed.notify_all();
}

void StopRequests::Wait() {
  std::unique_lock lock(mu);
  changed.wait(lock, [] { return requested; });
}

}  // namespace cmd
