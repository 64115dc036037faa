// Service control: install, uninstall, start, stop, restart and status.
#include <cstdio>

#include "commands.h"

int runServiceCommand(std::string_view word, bool quiet) {
  (void)quiet;
  std::fprintf(stderr, "service control (%.*s) is not available in this build yet\n", static_cast<int>(word.size()),
               word.data());
  return 1;
}
