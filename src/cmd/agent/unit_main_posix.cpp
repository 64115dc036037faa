// Prints the systemd unit the `install` word writes, for the executable
// given as the only argument. The Linux package installs its unit from this
// output, so the packaged unit and the one `install` writes are one text.
#include <cstdio>

#include "service.h"
#include "systemd.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: qta-systemd-unit <path of the installed executable>\n", stderr);
    return 2;
  }
  const std::string unit = cmd::systemdUnit(cmd::serviceConfig(), argv[1]);
  return std::fwrite(unit.data(), 1, unit.size(), stdout) == unit.size() ? 0 : 1;
}
