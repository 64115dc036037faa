// The Service Control Manager's side of the service. This build does not
// speak to it yet: service mode and the control words say so, with their
// usual exit codes, and the agent runs in the foreground with "console".
#include "base/platform_windows.h"

#include "service.h"

namespace {

const base::Error& errNotAvailable() {
  static const base::Error e = base::New(
      "the Windows service is not available in this build yet; run \"quillmere-tally-agent console\" instead");
  return e;
}

}  // namespace

bool isAccessDenied(const base::Error& err) { return base::HasSysError(err, ERROR_ACCESS_DENIED); }

base::Error Service::Run() { return errNotAvailable(); }

base::Result<ServiceStatus> Service::Status() { return std::unexpected(errNotAvailable()); }

base::Error Service::install() { return errNotAvailable(); }

base::Error Service::uninstall() { return errNotAvailable(); }

base::Error Service::start() { return errNotAvailable(); }

base::Error Service::stop() { return errNotAvailable(); }
