// There is no tray icon here: no command word runs the agent in the
// foreground.
#include "commands.h"

namespace cmd {

int runTray() { return runConsole(); }

}  // namespace cmd
