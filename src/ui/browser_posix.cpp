#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ui/server.h"

extern char** environ;

namespace ui {

namespace {

// Openers started and not yet collected. Nobody waits for an opener, so
// each call collects the ones that have ended instead of leaving zombies.
std::mutex openersMu;
std::vector<pid_t> openers;

}  // namespace

base::Error OpenBrowser(std::string_view url) {
  std::string arg(url);
  char* argv[] = {const_cast<char*>("xdg-open"), arg.data(), nullptr};

  // In console mode every thread blocks SIGINT and SIGTERM, and a child
  // inherits the mask and any ignored signals: the opener (and the browser
  // it may start) gets an empty mask and default handling of every signal.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);

  std::lock_guard lock(openersMu);
  std::erase_if(openers, [](pid_t p) { return ::waitpid(p, nullptr, WNOHANG) != 0; });
  if (rc != 0) {
    std::string text = rc == ENOENT ? "executable file not found in $PATH" : std::strerror(rc);
    return base::Wrap(base::FromErrno(rc, text), "exec: \"xdg-open\"");
  }
  openers.push_back(pid);
  return {};
}

}  // namespace ui
