// There is no tray icon here: no command word runs the agent in the
// foreground.
#include "commands.h"
#include "trayview.h"

namespace cmd {

int runTray() { return runConsole(); }

std::optional<int64_t> listenerProcess(int64_t) { return std::nullopt; }

}  // namespace cmd
