// Service mode, the program the service manager drives, and the part of
// service control that every platform shares.
#include "service.h"

#include <cstdio>

#include "commands.h"

namespace cmd {

using namespace std::chrono_literals;

ServiceConfig serviceConfig() {
  return ServiceConfig{
      .Name = "QuillmereTallyAgent",
      .DisplayName = "Quillmere Tally Sync Agent",
      .Description = "Syncs Tally Prime with the Quillmere ERP server.",
      .Arguments = {"service"},
      .OnFailure = "restart",
      .OnFailureDelay = 30s,
      .FailureResetPeriod = 10s,
  };
}

const base::Error& ErrNotInstalled() {
  static const base::Error e = base::New("the service is not installed");
  return e;
}

base::Error Program::Start() {
  auto lock = instance::Acquire();
  if (!lock) return lock.error();
  auto built = agent::Agent::New(kVersion, false, false);
  if (!built) return built.error();  // the lock goes with `lock`
  a_ = std::move(*built);
  release_ = std::move(*lock);
  return a_->Start();
}

void Program::Stop() {
  if (a_) a_->Stop();
  release_.Release();
}

base::Error Service::Control(ServiceWord word) {
  base::Error err;
  switch (word) {
    case ServiceWord::Install:
      err = install();
      break;
    case ServiceWord::Uninstall:
      err = uninstall();
      break;
    case ServiceWord::Start:
      err = start();
      break;
    case ServiceWord::Stop:
      err = stop();
      break;
    case ServiceWord::Restart:
      err = stop();
      if (!err) err = start();
      break;
    case ServiceWord::Status:
      err = base::New("status is read, not carried out");
      break;
  }
  if (!err) return {};
  return base::Wrap(err, "Failed to {} {}", ServiceWordText(word), cfg_.DisplayName);
}

namespace {

// One word as the Windows command-line parser reads it back: inside quotes,
// a run of backslashes is doubled when a quote follows it (one escaped,
// or the closing one), and a quote is escaped.
std::string windowsArg(std::string_view word) {
  if (!word.empty() && word.find_first_of(" \t\"") == std::string_view::npos) return std::string(word);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, '\\');
  return out + "\"";
}

}  // namespace

std::string serviceCommandLine(const ServiceConfig& cfg, std::string_view exe) {
  std::string line = windowsArg(exe);
  for (const std::string& arg : cfg.Arguments) line += " " + windowsArg(arg);
  return line;
}

int runService() {
  Program prog;
  Service svc(serviceConfig(), prog);
  if (base::Error err = svc.Run()) {
    std::fprintf(stderr, "service error: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace cmd
