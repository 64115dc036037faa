#include "support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"

namespace testsupport {

base::Result<std::unique_ptr<Child>> Child::Start(const std::vector<std::string>& argv, const std::string& stdoutPath,
                                                  const std::string& stderrPath) {
  if (argv.empty()) return std::unexpected(base::New("no program to start"));
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return std::unexpected(base::Wrap(base::FromErrno(errno), "fork"));
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int out = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    execvp(args[0], args.data());
    _exit(127);
  }
  return std::unique_ptr<Child>(new Child(pid));
}

Child::~Child() { Stop(); }

bool Child::Running() {
  if (reaped_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return !reaped_;
}

int Child::Stop(std::chrono::milliseconds grace) {
  if (!Running()) return status_;
  kill(pid_, SIGTERM);
  auto end = std::chrono::steady_clock::now() + grace;
  while (Running() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!reaped_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    status_ = -1;
  }
  return status_;
}

std::optional<Listening> StartListening(const std::vector<std::string>& argv, const TempDir& dir) {
  const std::string name = argv.empty() ? "" : argv[0].substr(argv[0].rfind('/') + 1);
  auto child = Child::Start(argv, dir / "stdout", dir / "stderr");
  if (!child) {
    ADD_FAILURE() << "start " << name << ": " << child.error().Message();
    return std::nullopt;
  }
  Listening l{.child = std::move(*child)};
  const std::string prefix = "listening on ";
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    std::string out = base::ReadFile(dir / "stdout").value_or("");
    size_t at = out.find(prefix);
    size_t eol = at == std::string::npos ? at : out.find('\n', at);
    if (eol != std::string::npos) {
      l.url = out.substr(at + prefix.size(), eol - at - prefix.size());
      l.port = std::stoi(l.url.substr(l.url.rfind(':') + 1));
      return l;
    }
    if (!l.child->Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << name << " did not start: " << base::ReadFile(dir / "stderr").value_or("");
  return std::nullopt;
}

}  // namespace testsupport
