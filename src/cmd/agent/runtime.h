// What a run mode needs from the operating system around the agent: the
// process-wide setup at start and the requests to stop a foreground agent.
// One header, one file per platform (runtime_posix.cpp, runtime_windows.cpp).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace cmd {

// Process-wide setup, first thing in main. A closed terminal or pipe must
// not end the agent mid-write: writes report the failure instead (on Linux
// SIGPIPE is ignored). The limit on open descriptors is raised as far as
// the system allows (Linux: the soft RLIMIT_NOFILE to the hard one).
// On Windows the standard streams write their bytes as given (no line feed
// becomes CR LF), and a missing disk or file shows no system dialog.
void initProcess();

// The words after the program's name, as UTF-8 (on Windows from the wide
// command line, whatever the code page).
std::vector<std::string> commandWords(int argc, char** argv);

// The full path of the running executable.
base::Result<std::string> executablePath();

// The requests to stop an agent that runs in the foreground: Ctrl-C and
// termination. On Linux SIGINT and SIGTERM; on Windows the console's control
// events (Ctrl-C, Ctrl-Break, closing the window, log-off, shutdown). One
// per process, made before the process starts any thread: from then on a
// request no longer ends the process but waits for Wait, also one that
// arrives before Wait is called; later requests change nothing.
class StopRequests {
 public:
  StopRequests();
  // The agent has stopped. Where the system ends the process once the
  // request is answered (Windows: closing the window, log-off, shutdown),
  // it answers only now, so the agent stops whole.
  // NOLINTNEXTLINE(performance-trivially-destructible): the Windows half answers the system here
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // Blocks until the first request to stop.
  void Wait();
};

}  // namespace cmd
