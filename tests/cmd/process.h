// Runs the real agent executable with its own environment and collects what
// it writes to standard output and standard error.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/env.h"

extern char** environ;

class Process {
 public:
  // Starts build/quillmere-tally-agent with args. env sets variables for the
  // child (an empty value still sets it); QUILLMERE_TALLY_AGENT_DIR and
  // QUILLMERE_TALLY_AGENT_DEBUG are removed unless given. Unless env names
  // one, the agent's lock is this test's own (testsupport::AgentTestLock),
  // the same for every agent the test starts.
  Process(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
    env.try_emplace(testsupport::kAgentTestLockEnv, testsupport::AgentTestLock("cmd"));
    std::vector<std::string> argv = {QTA_BUILD_DIR "/quillmere-tally-agent"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      std::string name = kv.substr(0, kv.find('='));
      if (name == "QUILLMERE_TALLY_AGENT_DIR" || name == "QUILLMERE_TALLY_AGENT_DEBUG" || env.contains(name)) continue;
      envp.push_back(kv);
    }
    for (const auto& [k, v] : env) envp.push_back(k + "=" + v);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> cargv, cenvp;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envp) cenvp.push_back(e.data());
    cenvp.push_back(nullptr);
    if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenvp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    readers_.emplace_back([this, fd = out[0]] { collect(fd, stdout_); });
    readers_.emplace_back([this, fd = err[0]] { collect(fd, stderr_); });
  }

  ~Process() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
  }

  bool Started() const { return pid_ > 0; }

  // Waits until standard output (or error) holds text; false after timeout.
  bool WaitForStdout(const std::string& text, std::chrono::seconds timeout) {
    return waitFor([this] { return Stdout(); }, text, timeout);
  }
  bool WaitForStderr(const std::string& text, std::chrono::seconds timeout) {
    return waitFor([this] { return Stderr(); }, text, timeout);
  }

  void Signal(int sig) { kill(pid_, sig); }

  // The exit status (128 + signal when killed by one), or -1 after timeout.
  int Wait(std::chrono::seconds timeout) {
    if (exited_) return status_;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        for (auto& r : readers_) r.join();  // the pipes are at their end
        readers_.clear();
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  std::string Stdout() {
    std::lock_guard lock(mu_);
    return stdout_;
  }
  std::string Stderr() {
    std::lock_guard lock(mu_);
    return stderr_;
  }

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

  void collect(int fd, std::string& into) {
    char buf[4096];
    while (true) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::mutex mu_;
  std::string stdout_, stderr_;
  std::vector<std::jthread> readers_;
};

// Runs the executable to its end: status, standard output, standard error.
struct Ran {
  int status;
  std::string out, err;
};
inline Ran run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  Process p(args, env);
  int status = p.Wait(std::chrono::seconds(30));
  return Ran{status, p.Stdout(), p.Stderr()};
}
