// Service control: install, uninstall, start, stop, restart and status,
// each one short process that acts, reports and ends with a fixed code.
#include <cstdio>

#include "base/enum_text.h"
#include "base/file.h"
#include "commands.h"
#include "service.h"

namespace cmd {

namespace {

constexpr base::EnumText<ServiceWord, 6> kServiceWords{{{
    {ServiceWord::Install, "install"},
    {ServiceWord::Uninstall, "uninstall"},
    {ServiceWord::Start, "start"},
    {ServiceWord::Stop, "stop"},
    {ServiceWord::Restart, "restart"},
    {ServiceWord::Status, "status"},
}}};

}  // namespace

std::string_view ServiceWordText(ServiceWord word) { return kServiceWords.Text(word); }

std::optional<ServiceWord> ParseServiceWord(std::string_view word) { return kServiceWords.Parse(word); }

// Stop needs its own case because appending "ed" would give "stoped". Status has no sensible past
// tense, but controlService answers it before a control report is made.
std::string pastTense(ServiceWord word) {
  if (word == ServiceWord::Stop) return "stopped";
  return std::string(ServiceWordText(word)) + "ed";  // installed, uninstalled, started, restarted
}

// The exit code carries the answer for scripts: 0 running, 3 stopped, 4 not installed, 1 when the
// status could not be read. The wording may change more freely than these numbers.
Report statusReport(const base::Result<ServiceStatus>& status) {
  if (!status) {
    if (status.error() == ErrNotInstalled()) return {"not installed", 4};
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
  // Unknown leaves the switch and ends here, with the same text and code as ErrNotInstalled.
  return {"not installed", 4};
}

// Code 3 means missing administrator rights here but a stopped service in statusReport, so a
// caller must know which word it ran to read it.
Report controlReport(ServiceWord word, const base::Error& err, bool needsAdmin) {
  const std::string_view text = ServiceWordText(word);
  if (err && needsAdmin) {
    return {fmt::format("could not {} the service: run this as administrator ({})", text, err), 3};
  }
  if (err) return {fmt::format("could not {} the service: {}", text, err), 1};
  return {"service " + pastTense(word), 0};
}

int controlService(ServiceWord word, bool quiet) {
  const bool console = attachConsole();
  auto report = [&](const Report& r) {
    if (console) {
      // A status answer is output even when its code is not 0: "stopped" (3) goes to stdout, while
      // a failed read (1) and failed control words go to stderr.
      std::FILE* out = r.code == 0 || (word == ServiceWord::Status && r.code != 1) ? stdout : stderr;
      (void)base::WriteStream(out, r.message + "\n");
    } else if (!quiet) {
      // quiet suppresses only this message box; with a console the text is still written, and the
      // exit code is returned either way.
      showMessage("Quillmere Tally Agent", r.message, r.code != 0 && word != ServiceWord::Status);
    }
    return r.code;
  };

  Program prog;  // never started
  Service svc(serviceConfig(), prog);
  if (word == ServiceWord::Status) return report(statusReport(svc.Status()));
  base::Error err = svc.Control(word);
  return report(controlReport(word, err, err && isAccessDenied(err)));
}

}  // namespace cmd
