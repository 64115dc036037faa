// The agent as a system service: its identity, the program the service
// manager drives, and the one seam to the manager itself (systemd on Linux,
// service_posix.cpp; the Service Control Manager on Windows).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "base/error.h"
#include "commands.h"
#include "instance/lock.h"

namespace cmd {

// Who the service is, as registered with the service manager. Made fresh by
// serviceConfig for service mode, every control word and the tray.
struct ServiceConfig {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::vector<std::string> Arguments;  // on the service's command line, after the executable
  std::string OnFailure;               // "restart"
  std::chrono::seconds OnFailureDelay{0};
  std::chrono::seconds FailureResetPeriod{0};
};
ServiceConfig serviceConfig();

// The service's state as the program sees it: starting counts as running,
// stopping as stopped.
enum class ServiceStatus { Unknown, Running, Stopped };

// The manager does not know the service: "the service is not installed".
// Recognised by identity.
const base::Error& ErrNotInstalled();

// What the service manager drives: Start builds and starts the agent under
// the instance lock, Stop stops it and frees the lock.
class Program {
 public:
  // Takes the instance lock, builds the agent (logging to the file only)
  // and starts it.
  base::Error Start();
  // Stops the agent, if there is one, and releases the lock. Never fails.
  void Stop();

 private:
  std::unique_ptr<agent::Agent> a_;
  instance::Lock release_;
};

// The service manager's side of the service, for one identity.
class Service {
 public:
  // prog is what Run drives; control words and the tray pass a program that
  // is never started.
  Service(ServiceConfig cfg, Program& prog) : cfg_(std::move(cfg)), prog_(prog) {}

  // The service mode: starts the program, tells the manager it is ready,
  // waits for the stop request (or Ctrl-C when typed in a terminal), then
  // stops the program. The error is Start's.
  base::Error Run();

  // The service's state, or ErrNotInstalled(), or why it could not be read.
  base::Result<ServiceStatus> Status();
  // The process the service runs in while it runs; nothing when it does not
  // run or the manager does not say.
  std::optional<int64_t> ProcessID();

  // Carries out install, uninstall, start, stop or restart (status is read
  // with Status). A failure reads "Failed to <word> <display name>: <cause>".
  base::Error Control(ServiceWord word);

 private:
  base::Error install();
  base::Error uninstall();
  base::Error start();
  // Asks for the stop and waits, polling every 50 ms, until the service has
  // stopped or the manager's stop time-out (plus 100 ms) has passed.
  base::Error stop();

  const ServiceConfig cfg_;
  Program& prog_;
};

// The service's command line on Windows: exe as one argument (quoted, the
// way the system's own parser reads it back, when it holds a blank, a tab or
// a double quote), then each of cfg's arguments.
std::string serviceCommandLine(const ServiceConfig& cfg, std::string_view exe);

// True when err is, or was caused by, the system's access-denied error.
bool isAccessDenied(const base::Error& err);

// The report texts of the control words: a message and the exit code.
struct Report {
  std::string message;
  int code;
};
// "running" 0, "stopped" 3, "not installed" 4, or the read error, 1.
Report statusReport(const base::Result<ServiceStatus>& status);
// "service <past tense>" 0, or the failure: 3 when it needs an
// administrator, else 1.
Report controlReport(ServiceWord word, const base::Error& err, bool needsAdmin);
// "installed", "uninstalled", "started", "stopped", "restarted".
std::string pastTense(ServiceWord word);

}  // namespace cmd
