// The Tally probe: three fixed requests to a real Tally, printed as they
// came back.
#include <cstdio>

#include "commands.h"

int runProbe(std::span<const std::string> flags) {
  (void)flags;
  std::fputs("the probe is not available in this build yet\n", stderr);
  return 1;
}
