// Child processes with fork and execve. Everything the child needs (the
// program's path, its arguments and environment, the descriptors of its
// standard streams) is made ready before the fork: between fork and execve
// the child makes only system calls that are safe in the copy of a
// multi-threaded process. An execve that fails sends its error number back
// through a pipe that closes on a successful execve, so Start reports it.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "base/text.h"

extern char** environ;

namespace base {

struct Process::State {
  pid_t pid = -1;
  bool collected = false;
  int status = 0;
  mutable std::mutex outMu;
  std::string out, err;  // what the captured streams brought (guarded by outMu)
  std::vector<std::jthread> readers;
};

namespace {

// Descriptors made for the child, closed when the object goes.
struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) ::close(fd);
  }
  // Keeps fd, moved above the standard three so that placing one stream
  // never overwrites the source of another; -1 stays -1.
  int keep(int fd) {
    if (fd >= 0 && fd <= 2) {
      int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      ::close(fd);
      fd = high;
    }
    if (fd >= 0) fds.push_back(fd);
    return fd;
  }
  void close(int fd) {
    std::erase(fds, fd);
    ::close(fd);
  }
};

Error startError(const std::string& name, int code) { return Wrap(FromErrno(code), "exec: {}", Quote(name)); }

// The file that runs for name: name itself when it holds a "/", else the
// first executable regular file of that name in the directories of PATH
// (an empty entry is the current directory).
Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr ? env : "/bin:/usr/bin";
  for (std::string_view dir : Split(path, ":")) {
    std::string file = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0) return file;
  }
  return std::unexpected(Wrap(FromErrno(ENOENT, "executable file not found in $PATH"), "exec: {}", Quote(name)));
}

// The descriptor the child gets for one output stream, or -1 to inherit
// this process's; for Capture, the reading end goes into readEnd.
Result<int> outputFd(Stream how, const std::string& file, Fds& fds, int& readEnd) {
  int fd = -1;
  switch (how) {
    case Stream::Inherit:
      return -1;
    case Stream::Null:
      fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (fd < 0) return std::unexpected(Wrap(FromErrno(errno), "open /dev/null"));
      return fds.keep(fd);
    case Stream::File:
      fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return std::unexpected(Wrap(FromErrno(errno), "open {}", file));
      return fds.keep(fd);
    case Stream::Capture: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(Wrap(FromErrno(errno), "pipe"));
      readEnd = fds.keep(p[0]);
      return fds.keep(p[1]);
    }
  }
  return -1;
}

// In the child: fd becomes the standard descriptor target (kept open
// across execve); -1 leaves target as it is.
bool place(int fd, int target) {
  if (fd < 0) return true;
  return ::dup2(fd, target) == target;
}

// Appends everything readable from fd to into until its end.
void collect(int fd, std::mutex& mu, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu);
    into.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

int statusOf(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1; }

}  // namespace

Result<Process> Process::Start(const Command& cmd) {
  if (cmd.argv.empty()) return std::unexpected(New("exec: no command"));
  const std::string& name = cmd.argv[0];
  Result<std::string> path = lookPath(name);
  if (!path) return std::unexpected(path.error());

  Fds fds;
  int in = -1;
  if (cmd.nullInput) {
    in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(Wrap(FromErrno(errno), "open /dev/null"));
    in = fds.keep(in);
  }
  int outRead = -1, errRead = -1;
  Result<int> out = outputFd(cmd.out, cmd.outFile, fds, outRead);
  if (!out) return std::unexpected(out.error());
  Result<int> err = outputFd(cmd.err, cmd.errFile, fds, errRead);
  if (!err) return std::unexpected(err.error());
  int report[2];  // the child's execve error, if any
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(startError(name, errno));
  const int reportRead = fds.keep(report[0]);
  const int reportWrite = fds.keep(report[1]);

  std::vector<char*> argv;
  for (const std::string& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (cmd.env) {
    for (const std::string& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
  } else {
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  sigset_t none;
  sigemptyset(&none);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  const int firstRealTime = SIGRTMIN;
  const pid_t starter = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(startError(name, errno));
  if (pid == 0) {
    if (cmd.endWithStarter) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != starter) ::_exit(127);  // the starter is gone already
    }
    // Ignored signals and the blocked set would pass to the program: it
    // gets every signal's default handling and an empty mask (the C
    // library's own signals between 31 and SIGRTMIN are left alone).
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP || (sig > 31 && sig < firstRealTime)) continue;
      ::sigaction(sig, &byDefault, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (place(in, 0) && place(*out, 1) && place(*err, 2)) ::execve(path->c_str(), argv.data(), envp.data());
    const int code = errno;
    (void)!::write(reportWrite, &code, sizeof code);
    ::_exit(127);
  }

  fds.close(reportWrite);
  int code = 0;
  ssize_t n;
  while ((n = ::read(reportRead, &code, sizeof code)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof code)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(startError(name, code));
  }

  auto s = std::make_unique<State>();
  s->pid = pid;
  // The reading ends now belong to the readers; the rest closes here.
  for (const std::pair<int, std::string*>& reader : {std::pair{outRead, &s->out}, std::pair{errRead, &s->err}}) {
    if (reader.first < 0) continue;
    std::erase(fds.fds, reader.first);
    s->readers.emplace_back([reader, st = s.get()] { collect(reader.first, st->outMu, *reader.second); });
  }
  return Process(std::move(s));
}

Process::Process(std::unique_ptr<State> s) : s_(std::move(s)) {}
Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process gone(std::move(*this));
    s_ = std::move(other.s_);
  }
  return *this;
}

Process::~Process() {
  if (!s_) return;
  if (!s_->collected) {
    ::kill(s_->pid, SIGKILL);
    Wait();
  }
}

int Process::Pid() const { return s_->pid; }

bool Process::Running() {
  if (s_->collected) return false;
  int st = 0;
  const pid_t got = ::waitpid(s_->pid, &st, WNOHANG);
  if (got == 0) return true;
  s_->collected = true;
  s_->status = got == s_->pid ? statusOf(st) : -1;
  s_->readers.clear();  // joins them: the streams end with the child
  return false;
}

int Process::Wait() {
  if (!s_->collected) {
    int st = 0;
    pid_t got;
    while ((got = ::waitpid(s_->pid, &st, 0)) < 0 && errno == EINTR) {
    }
    s_->collected = true;
    s_->status = got == s_->pid ? statusOf(st) : -1;
  }
  s_->readers.clear();
  return s_->status;
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return s_->status;
}

void Process::Signal(int sig) {
  if (!s_->collected) ::kill(s_->pid, sig);
}

int Process::Stop(std::chrono::milliseconds grace) {
  Signal(SIGTERM);
  if (std::optional<int> status = Wait(grace)) return *status;
  Signal(SIGKILL);
  return Wait();
}

std::string Process::Output() const {
  std::lock_guard lock(s_->outMu);
  return s_->out;
}

std::string Process::ErrorOutput() const {
  std::lock_guard lock(s_->outMu);
  return s_->err;
}

}  // namespace base
