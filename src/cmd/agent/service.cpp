// Service mode: the agent run by the system's service manager.
#include <cstdio>

#include "commands.h"

int runService() {
  std::fputs("service mode is not available in this build yet\n", stderr);
  return 1;
}
