// Console mode: the agent in the foreground, its log lines on standard
// error, until SIGINT or SIGTERM.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "agent/agent.h"
#include "commands.h"
#include "instance/lock.h"

namespace {

int couldNotStart(const base::Error& err) {
  std::fprintf(stderr, "could not start: %s\n", err.Message().c_str());
  return 1;
}

}  // namespace

int runConsole() {
  // Block the two stop signals before any thread exists: every thread the
  // agent starts inherits the mask, so the signals stay queued for the
  // sigwait below, also one that arrives right after the banner.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto lock = instance::Acquire();
  if (!lock) return couldNotStart(lock.error());

  const char* debugEnv = std::getenv("QUILLMERE_TALLY_AGENT_DEBUG");
  bool debug = debugEnv != nullptr && *debugEnv != '\0';
  auto built = agent::Agent::New(kVersion, true, debug);
  if (!built) {
    lock->Release();
    return couldNotStart(built.error());
  }
  agent::Agent& a = **built;
  if (base::Error err = a.Start()) {
    lock->Release();
    return couldNotStart(err);
  }

  std::printf("\n  Settings: %s\n  Ctrl-C to stop.\n\n", a.SettingsURL().c_str());
  std::fflush(stdout);

  // The first stop signal stops the agent; later ones stay blocked and
  // change nothing.
  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  a.Stop();
  lock->Release();
  return 0;
}
