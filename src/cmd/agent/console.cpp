// Console mode: the agent in the foreground, its log lines on standard
// error, until Ctrl-C or a request to terminate.
#include <chrono>

#include <fmt/format.h>

#include "agent/agent.h"
#include "base/file.h"
#include "base/sys.h"
#include "commands.h"
#include "instance/lock.h"
#include "runtime.h"

namespace cmd {

namespace {

using namespace std::chrono_literals;

// How long the banner waits for the console to listen.
constexpr auto kListenWait = 10s;

int couldNotStart(const base::Error& err) {
  (void)base::WriteStderr(fmt::format("could not start: {}\n", err.Message()));
  return 1;
}

}  // namespace

int runConsole() {
  // Taken over before any thread exists, so a request to stop waits for
  // the Wait below, also one that arrives right after the banner.
  StopRequests stops;

  auto lock = instance::Acquire();
  if (!lock) return couldNotStart(lock.error());

  const bool debug = !base::Getenv("QUILLMERE_TALLY_AGENT_DEBUG").empty();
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

  // The address is printed only once the console listens there: at an
  // address it could not take, another program would get the operator, and
  // the secret typed into its page.
  auto [wait, stopWaiting] = base::WithTimeout(base::Context::Background(), kListenWait);
  if (base::Error err = a.UI().WaitListening(wait)) {
    if (base::Is(err, base::ErrDeadlineExceeded())) err = base::New("the console did not start listening within 10 s");
    // Without its page an unconfigured agent cannot be configured: say how
    // to give the page another port.
    (void)base::WriteStdout(fmt::format(
        "\n  The settings page is unavailable: {}\n"
        "  To use another port, set it in {} (for example \"ui\": {{\"port\": 9766}}) and start the agent again.\n"
        "  Ctrl-C to stop.\n\n",
        err.Message(), a.Store()->Path()));
  } else {
    (void)base::WriteStdout(fmt::format("\n  Settings: {}\n  Ctrl-C to stop.\n\n", a.SettingsURL()));
  }

  // The first request stops the agent; later ones change nothing.
  stops.Wait();
  a.Stop();
  lock->Release();
  return 0;
}

}  // namespace cmd
