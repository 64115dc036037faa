// Service mode, the program the service manager drives, and the part of
// service control that every platform shares.
#include "service.h"

#include <cstdio>

#include "commands.h"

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

const base::Error& errNotInstalled() {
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

base::Error Service::Control(std::string_view word) {
  base::Error err;
  if (word == "install") {
    err = install();
  } else if (word == "uninstall") {
    err = uninstall();
  } else if (word == "start") {
    err = start();
  } else if (word == "stop") {
    err = stop();
  } else if (word == "restart") {
    err = stop();
    if (!err) err = start();
  } else {
    err = base::Errorf("unknown action {}", word);
  }
  if (!err) return {};
  return base::Wrap(err, "Failed to {} {}", word, cfg_.DisplayName);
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
