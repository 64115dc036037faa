// The signal state of console mode, for tests of the programs the agent
// starts: while a ConsoleSignals lives, SIGINT and SIGTERM are blocked in
// the calling thread and SIGUSR1 is ignored, as the agent's threads have
// them; ExpectCleanSignals checks what a started program reported of its
// own state. Linux only.
#pragma once

#include <signal.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/text.h"

namespace testsupport {

class ConsoleSignals {
 public:
  ConsoleSignals() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &ignore, &oldUSR1_);
  }
  ~ConsoleSignals() {
    sigaction(SIGUSR1, &oldUSR1_, nullptr);
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  }
  ConsoleSignals(const ConsoleSignals&) = delete;
  ConsoleSignals& operator=(const ConsoleSignals&) = delete;

 private:
  sigset_t oldMask_;
  struct sigaction oldUSR1_ {};
};

// The shell command that writes the "SigBlk:" and "SigIgn:" lines of the
// shell's own /proc status, with built-in commands alone: a shell waiting
// for a child it started blocks every signal, and a child reading the
// shell's status then sees that mask instead of the one it was given.
inline constexpr const char* kReportSignals =
    "while IFS= read -r line; do case $line in SigBlk:*|SigIgn:*) printf '%s\\n' \"$line\";; esac; done "
    "</proc/$$/status";

// report holds those two lines (and may go on): nothing blocked, and
// signals 1 to 31 at their default handling (32 and 33 are the C
// library's own).
inline void ExpectCleanSignals(std::string_view report) {
  std::vector<std::string_view> lines = base::Split(report, "\n");
  ASSERT_GE(lines.size(), 2u) << report;
  EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000");
  ASSERT_TRUE(lines[1].starts_with("SigIgn:\t")) << lines[1];
  EXPECT_EQ(std::stoull(std::string(lines[1].substr(8)), nullptr, 16) & 0x7fffffff, 0u) << lines[1];
}

}  // namespace testsupport
