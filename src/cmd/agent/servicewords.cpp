// Service control: install, uninstall, start, stop, restart and status,
// each one short process that acts, reports and ends with a fixed code.
#include <cstdio>

#include "base/file.h"
#include "commands.h"
#include "service.h"

std::string pastTense(std::string_view word) {
  if (word == "stop") return "stopped";
  return std::string(word) + "ed";  // installed, uninstalled, started, restarted
}

Report statusReport(const base::Result<ServiceStatus>& status) {
  if (!status) {
    if (status.error() == errNotInstalled()) return {"not installed", 4};
    return {"could not read the service status: " + status.error().Message(), 1};
  }
  switch (*status) {
    case ServiceStatus::Running:
      return {"running", 0};
    case ServiceStatus::Stopped:
      return {"stopped", 3};
    case ServiceStatus::Unknown:
      break;
  }
  return {"not installed", 4};
}

Report controlReport(std::string_view word, const base::Error& err, bool needsAdmin) {
  if (err && needsAdmin) {
    return {fmt::format("could not {} the service: run this as administrator ({})", word, err), 3};
  }
  if (err) return {fmt::format("could not {} the service: {}", word, err), 1};
  return {"service " + pastTense(word), 0};
}

int controlService(std::string_view word, bool quiet) {
  const bool console = attachConsole();
  auto report = [&](const Report& r) {
    if (console) {
      std::FILE* out = r.code == 0 || (word == "status" && r.code != 1) ? stdout : stderr;
      (void)base::WriteStream(out, r.message + "\n");
    } else if (!quiet) {
      showMessage("Quillmere Tally Agent", r.message, r.code != 0 && word != "status");
    }
    return r.code;
  };

  Program prog;  // never started
  Service svc(serviceConfig(), prog);
  if (word == "status") return report(statusReport(svc.Status()));
  base::Error err = svc.Control(word);
  return report(controlReport(word, err, err && isAccessDenied(err)));
}
