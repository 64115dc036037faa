// The logging set-up of a running agent.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "logging/ring.h"
#include "logging/writer.h"

namespace logging {

struct Installed {
  std::shared_ptr<Ring> ring;
  std::shared_ptr<Closer> closer;  // closes agent.log; null when there is no log file
};

// Builds the process-wide logger and installs it as the default:
//  - logDir not empty: creates it (0755, with parents; failure is Setup's
//    error and installs nothing) and writes lines to logDir/agent.log, a
//    RotatingFile with the default limits;
//  - console: standard error as a second output, after the file;
//  - debug: threshold DEBUG instead of INFO;
//  - every record that passes is copied into a new ring of ringSize slots
//    (below 1: 500) before its line is written.
base::Result<Installed> Setup(const std::string& logDir, bool console, bool debug, int ringSize,
                              RotateLimits limits = {});

}  // namespace logging
