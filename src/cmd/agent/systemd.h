// The systemd side of the service seam (service_posix.cpp), with the pieces
// the tests check on their own.
//
// For tests only, three environment variables move the service off the
// machine's own systemd: QUILLMERE_TALLY_AGENT_SYSTEMD_UNIT_DIR (where the
// unit file goes; /etc/systemd/system otherwise),
// QUILLMERE_TALLY_AGENT_SYSTEMD_BOOTED_DIR (the directory whose presence
// means systemd runs; /run/systemd/system otherwise) and
// QUILLMERE_TALLY_AGENT_SYSTEMD_AS_ROOT ("1" or "0": act as if the caller
// were, or were not, root). systemctl itself is whichever PATH finds first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "service.h"

namespace cmd {

// The unit file for the service, run as `exe` followed by the arguments.
std::string systemdUnit(const ServiceConfig& cfg, std::string_view exe);

// Whoever can change the service's executable, or a folder it lies in,
// chooses what the service runs: nil only when root (or `owner`, the user
// who installs) alone can, and when the service's own user can run it.
base::Error trustedExecutable(const std::string& exe, uint32_t owner);

// One word of a unit's command line: quoted when it holds blanks, quotes,
// backslashes or control characters, with systemd's "%" and "$" expansions
// escaped.
std::string systemdQuote(std::string_view word);

// Sends state ("READY=1", "STOPPING=1") to the socket that $NOTIFY_SOCKET
// names (a path, or an abstract name written with a leading "@"); nothing
// when it is not set.
base::Error notifySystemd(std::string_view state);

}  // namespace cmd
