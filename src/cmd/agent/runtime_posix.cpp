// Linux: the stop requests are SIGINT and SIGTERM. Both are blocked in every
// thread (threads inherit the mask of the thread that starts them, so the
// mask is set before any exists) and taken with sigwait.
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include <fmt/format.h>

#include "runtime.h"

namespace cmd {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void initProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  // The relay's connections and the console's share one descriptor table;
  // the soft limit (1024 under systemd by default) is raised to the hard
  // one so that neither can starve the other. Left as it was when the
  // system refuses.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &files);
  }
}

std::vector<std::string> commandWords(int argc, char** argv) {
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

base::Result<std::string> executablePath() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::unexpected(
        base::Error::Plain(fmt::format("readlink /proc/self/exe: {}", ec.message()), base::FromErrno(ec.value())));
  }
  return p.string();
}

StopRequests::StopRequests() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The signals stay blocked: one that comes while the agent stops, or after,
// changes nothing.
StopRequests::~StopRequests() = default;

void StopRequests::Wait() {
  sigset_t set = stopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

}  // namespace cmd
