// A child process for tests: started with fork and exec, its standard output
// and error written to files, killed when the test process dies, and stopped
// (SIGTERM, then SIGKILL after a grace period) when the handle goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/fixtures.h"

namespace testsupport {

class Child {
 public:
  // argv[0] is looked up in PATH when it holds no "/".
  static base::Result<std::unique_ptr<Child>> Start(const std::vector<std::string>& argv, const std::string& stdoutPath,
                                                    const std::string& stderrPath);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  // True while the process has not exited.
  bool Running();
  // SIGTERM, wait up to grace, then SIGKILL; returns the exit status
  // (-1 when it was killed).
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
};

// A simulator of this build that has said where it listens.
struct Listening {
  std::unique_ptr<Child> child;
  std::string url;  // what followed "listening on " on its first such line
  int port = 0;
};

// Starts argv with its output in dir's files stdout and stderr and waits up to
// 10 s for a line "listening on URL" on its standard output. Fails the
// calling test (and returns nothing) when it does not come up.
std::optional<Listening> StartListening(const std::vector<std::string>& argv, const TempDir& dir);

}  // namespace testsupport
