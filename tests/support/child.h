// Child processes for tests (base::Process): started with their standard
// output and error written to files and killed when the thread that
// started them ends, so that a test that dies leaves nothing running; and
// the simulators of this build, started and waited for until they listen.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "support/fixtures.h"

namespace testsupport {

// Starts argv (argv[0] looked up in PATH when it holds no "/") with its
// standard output and error in these files.
base::Result<base::Process> StartChild(const std::vector<std::string>& argv, const std::string& stdoutPath,
                                       const std::string& stderrPath);

// A simulator of this build that has said where it listens.
struct Listening {
  std::optional<base::Process> child;
  std::string url;  // what followed "listening on " on its first such line
  int port = 0;
};

// Starts argv with its output in dir's files stdout and stderr and waits up to
// 10 s for a line "listening on URL" on its standard output. Fails the
// calling test (and returns nothing) when it does not come up.
std::optional<Listening> StartListening(const std::vector<std::string>& argv, const TempDir& dir);

}  // namespace testsupport
