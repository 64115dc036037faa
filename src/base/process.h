// Other programs run as child processes: systemctl for the service words,
// the browser opener, and in the tests the agent, the simulators and the
// tools they drive. A program gets its arguments as they are (no shell
// reads them), a clean signal state, and the standard streams the caller
// chose. Linux only (process_posix.cpp): the one program the Windows exe
// starts, the browser opener, is started by browser_windows.cpp.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

// Where a child's standard output or standard error goes.
enum class Stream {
  Inherit,  // where this process's own goes
  Null,     // nowhere
  File,     // into a file, created (owner-only) or emptied
  Capture,  // into memory, read back with Process::Output and ErrorOutput
};

// What to start and how.
struct Command {
  // The program and its arguments. A program name without "/" is looked
  // up in the directories of PATH.
  std::vector<std::string> argv;
  // The whole environment, NAME=value each; this process's own when unset.
  std::optional<std::vector<std::string>> env;
  // Standard input reads nothing instead of this process's input.
  bool nullInput = false;
  Stream out = Stream::Inherit;
  Stream err = Stream::Inherit;
  std::string outFile, errFile;  // for Stream::File
  // The child is killed when the thread that started it ends (and with it
  // this process), so that a test that dies leaves nothing running.
  bool endWithStarter = false;
};

// A started child process. Whoever holds it collects the child: it kills
// (SIGKILL) and collects a child still running when it goes. It moves,
// never copies.
class Process {
 public:
  // Starts cmd. Errors read `exec: "NAME": executable file not found in
  // $PATH` or `exec: "NAME": <the system's text>`, and for a file that
  // cannot be opened for a stream "open PATH: <the system's text>"; each
  // carries the system's error number.
  static Result<Process> Start(const Command& cmd);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  // The child's process id.
  int Pid() const;
  // True while the child has not exited.
  bool Running();
  // Waits for the child to exit; its status: the exit code, or 128 plus
  // the number of the signal that ended it.
  int Wait();
  // The same, waiting at most limit; nothing while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Sends sig (SIGTERM, SIGINT, ...) and returns at once; nothing once the
  // child has been collected.
  void Signal(int sig);
  // SIGTERM, up to grace for the child to exit, then SIGKILL; its status.
  int Stop(std::chrono::milliseconds grace);

  // What the child has written so far to a captured standard output or
  // error; all of it once Wait has returned.
  std::string Output() const;
  std::string ErrorOutput() const;

 private:
  struct State;
  explicit Process(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace base
