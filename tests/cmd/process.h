// Runs the real agent executable with its own environment and collects what
// it writes to standard output and standard error.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "support/env.h"

extern char** environ;

class Process {
 public:
  // Starts build/quillmere-tally-agent (or exe) with args. env sets variables for the
  // child (an empty value still sets it); QUILLMERE_TALLY_AGENT_DIR and
  // QUILLMERE_TALLY_AGENT_DEBUG are removed unless given. Unless env names
  // one, the agent's lock is this test's own (testsupport::AgentTestLock),
  // the same for every agent the test starts.
  Process(const std::vector<std::string>& args, std::map<std::string, std::string> env,
          const std::string& exe = QTA_BUILD_DIR "/quillmere-tally-agent") {
    env.try_emplace(testsupport::kAgentTestLockEnv, testsupport::AgentTestLock("cmd"));
    base::Command cmd{
        .argv = {exe}, .env = std::vector<std::string>{}, .out = base::Stream::Capture, .err = base::Stream::Capture};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      std::string name = kv.substr(0, kv.find('='));
      if (name == "QUILLMERE_TALLY_AGENT_DIR" || name == "QUILLMERE_TALLY_AGENT_DEBUG" || env.contains(name)) continue;
      cmd.env->push_back(kv);
    }
    for (const auto& [k, v] : env) cmd.env->push_back(k + "=" + v);
    if (auto p = base::Process::Start(cmd)) p_.emplace(std::move(*p));
  }

  bool Started() const { return p_.has_value(); }

  // Waits until standard output (or error) holds text; false after timeout.
  bool WaitForStdout(const std::string& text, std::chrono::seconds timeout) {
    return waitFor([this] { return Stdout(); }, text, timeout);
  }
  bool WaitForStderr(const std::string& text, std::chrono::seconds timeout) {
    return waitFor([this] { return Stderr(); }, text, timeout);
  }

  void Signal(int sig) {
    if (p_) p_->Signal(sig);
  }

  // The exit status (128 + signal when killed by one), or -1 after timeout.
  int Wait(std::chrono::seconds timeout) { return p_ ? p_->Wait(timeout).value_or(-1) : -1; }

  std::string Stdout() const { return p_ ? p_->Output() : ""; }
  std::string Stderr() const { return p_ ? p_->ErrorOutput() : ""; }

 private:
  template <class Read>
  static bool waitFor(Read read, const std::string& text, std::chrono::seconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (read().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::optional<base::Process> p_;  // killed and collected, if still running, when this goes
};

// Runs the executable to its end: status, standard output, standard error.
struct Ran {
  int status;
  std::string out, err;
};
inline Ran run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
               const std::string& exe = QTA_BUILD_DIR "/quillmere-tally-agent") {
  Process p(args, env, exe);
  int status = p.Wait(std::chrono::seconds(30));
  return Ran{status, p.Stdout(), p.Stderr()};
}
