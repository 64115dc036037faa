// The service under systemd: the unit file QuillmereTallyAgent.service,
// systemctl for everything the manager does, and the readiness
// notification of Type=notify services.
//
// systemctl always runs with a fixed argument list (never through a shell),
// so nothing from outside reaches a command line.
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "base/text.h"
#include "logging/log.h"
#include "runtime.h"
#include "systemd.h"

namespace cmd {

using namespace std::chrono_literals;

namespace {

// How long a stop may take before the wait gives up and counts it as done.
constexpr auto kStopTimeout = 20s;
constexpr auto kStopPoll = 50ms;

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

std::string unitName(const ServiceConfig& cfg) { return cfg.Name + ".service"; }

std::string unitPath(const ServiceConfig& cfg) {
  return envOr("QUILLMERE_TALLY_AGENT_SYSTEMD_UNIT_DIR", "/etc/systemd/system") + "/" + unitName(cfg);
}

// Changing system services is root's business; systemctl would refuse
// anyway, this says why before anything is touched.
base::Error needRoot() {
  const std::string forced = envOr("QUILLMERE_TALLY_AGENT_SYSTEMD_AS_ROOT", "");
  const bool root = forced.empty() ? geteuid() == 0 : forced == "1";
  if (root) return {};
  return base::FromErrno(EACCES, "permission denied");
}

// The service's own system user: it owns the data directory and nothing
// else on the computer.
constexpr const char* kServiceUser = "quillmere-tally-agent";

// systemd's own test for being the init system (sd_booted).
base::Error needSystemd() {
  std::error_code ec;
  if (std::filesystem::is_directory(envOr("QUILLMERE_TALLY_AGENT_SYSTEMD_BOOTED_DIR", "/run/systemd/system"), ec)) {
    return {};
  }
  return base::New("systemd is not running on this computer");
}

struct Ran {
  int status;
  std::string out, err;
};

// Runs argv (argv[0] found on PATH) with standard input from /dev/null and
// collects what it writes. Its exit status, even a failing one, is no error.
base::Result<Ran> runProgram(const std::vector<std::string>& argv) {
  auto p = base::Process::Start(
      {.argv = argv, .nullInput = true, .out = base::Stream::Capture, .err = base::Stream::Capture});
  if (!p) return std::unexpected(p.error());
  const int status = p->Wait();
  return Ran{status, p->Output(), p->ErrorOutput()};
}

// Runs systemctl with args; a non-zero exit is an error that carries what
// systemctl said. A refusal for lack of rights carries the access-denied
// error number.
base::Result<std::string> systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = runProgram(argv);
  if (!ran) return std::unexpected(ran.error());
  if (ran->status == 0) return std::move(ran->out);
  std::string said(base::TrimSpace(ran->err));
  if (said.empty()) said = fmt::format("exit status {}", ran->status);
  std::string text = fmt::format("{}: {}", base::Join(argv, " "), said);
  if (said.find("Access denied") != std::string::npos ||
      said.find("Interactive authentication required") != std::string::npos) {
    return std::unexpected(base::Error::Plain(std::move(text), base::FromErrno(EACCES, "permission denied")));
  }
  return std::unexpected(base::New(std::move(text)));
}

struct UnitState {
  std::string load;    // LoadState: "loaded", "not-found", ...
  std::string active;  // ActiveState: "active", "inactive", ...
};

base::Result<UnitState> show(const ServiceConfig& cfg) {
  auto out = systemctl({"show", "--property=LoadState,ActiveState", unitName(cfg)});
  if (!out) return std::unexpected(out.error());
  UnitState st;
  for (std::string_view line : base::Split(*out, "\n")) {
    if (line.starts_with("LoadState=")) st.load = line.substr(10);
    if (line.starts_with("ActiveState=")) st.active = line.substr(12);
  }
  return st;
}

base::Result<ServiceStatus> statusOf(const UnitState& st) {
  if (st.load == "not-found") return std::unexpected(ErrNotInstalled());
  for (std::string_view s : {"active", "activating", "reloading", "refreshing"}) {
    if (st.active == s) return ServiceStatus::Running;
  }
  for (std::string_view s : {"inactive", "failed", "deactivating", "maintenance"}) {
    if (st.active == s) return ServiceStatus::Stopped;
  }
  return ServiceStatus::Unknown;
}

bool exists(const std::string& path, base::Error& err) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    err = base::Error::Plain(fmt::format("stat {}: {}", path, ec.message()), base::FromErrno(ec.value()));
    return false;
  }
  return std::filesystem::exists(st);
}

// The current status, checked for the rights and the manager first.
base::Result<ServiceStatus> controlledStatus(const ServiceConfig& cfg) {
  if (base::Error err = needRoot()) return std::unexpected(err);
  if (base::Error err = needSystemd()) return std::unexpected(err);
  auto st = show(cfg);
  if (!st) return std::unexpected(st.error());
  return statusOf(*st);
}

// Who may own the executable and the folders above it: root, and the user
// who installs (root too, but for the tests' stand-in root).
uid_t installer() { return geteuid(); }

// The service's user is made once, as a system user without a login; the
// package makes it the same way.
base::Error ensureServiceUser() {
  if (getpwnam(kServiceUser) != nullptr) return {};
  auto ran = runProgram({"useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                         "/var/lib/quillmere-tally-agent", "--shell", "/usr/sbin/nologin", kServiceUser});
  if (!ran) return base::Wrap(ran.error(), "could not create the service's user {}", kServiceUser);
  if (ran->status == 0) return {};
  std::string said(base::TrimSpace(ran->err));
  if (said.empty()) said = fmt::format("useradd exit status {}", ran->status);
  return base::Errorf("could not create the service's user {}: {}", kServiceUser, said);
}

}  // namespace

base::Error trustedExecutable(const std::string& exe, uint32_t owner) {
  std::filesystem::path p(exe);
  for (bool file = true;; file = false) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return base::Wrap(base::FromErrno(errno), "stat {}", p.string());
    // A folder with the sticky bit lets nobody but an entry's owner rename
    // or remove it: the next folder down, owned by root, stays put.
    const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    std::string why;
    if (st.st_uid != 0 && st.st_uid != owner) {
      why = fmt::format("belongs to user {}", st.st_uid);
    } else if ((st.st_mode & S_IWOTH) != 0 && !sticky) {
      why = "can be changed by every user";
    } else if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 && !sticky) {
      why = fmt::format("can be changed by group {}", st.st_gid);
    }
    if (!why.empty()) {
      return base::Errorf("{} {}: only root may be able to change the service's executable and the folders it lies in",
                          p.string(), why);
    }
    const mode_t open = file ? (S_IROTH | S_IXOTH) : S_IXOTH;
    if ((st.st_mode & open) != open) {
      return base::Errorf("the service's user cannot run {}: {} is closed to other users", exe, p.string());
    }
    if (!p.has_relative_path()) return {};
    p = p.parent_path();
  }
}

std::string systemdQuote(std::string_view word) {
  bool quote = word.empty();
  std::string escaped;
  for (char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '%') {
      escaped += "%%";
    } else if (c == '$') {
      escaped += "$$";
    } else if (c == '\\' || c == '"') {
      escaped += '\\';
      escaped += c;
      quote = true;
    } else if (u < 0x20 || u == 0x7f) {
      escaped += fmt::format("\\x{:02x}", u);
      quote = true;
    } else {
      escaped += c;
      if (c == ' ' || c == '\'') quote = true;
    }
  }
  return quote ? "\"" + escaped + "\"" : escaped;
}

std::string systemdUnit(const ServiceConfig& cfg, std::string_view exe) {
  std::string command = systemdQuote(exe);
  for (const std::string& arg : cfg.Arguments) command += " " + systemdQuote(arg);
  std::string description;
  for (char c : cfg.Description) description += c == '%' ? std::string("%%") : std::string(1, c);
  // An executable copied into a home folder must stay reachable: there the
  // homes are read-only to the service instead of hidden.
  const bool inHome = exe.starts_with("/home/") || exe.starts_with("/root/") || exe.starts_with("/run/user/");
  // The agent needs outbound connections, a listening socket on loopback,
  // the abstract socket of its lock and its data directory; everything else
  // on the computer stays out of its reach. It runs as its own user without
  // capabilities; systemd creates the data directory (0700) as
  // StateDirectory and gives it to that user, also one that root made
  // before. A system call outside the filter fails with EPERM rather than
  // ending the agent: a library that tries one it can do without (raising
  // its limits, say) goes on.
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={}\n"
      "Restart={}\n"
      "RestartSec={}s\n"
      "User={}\n"
      "Group={}\n"
      "LimitNOFILE=65536\n"
      "UMask=0077\n"
      "StateDirectory=quillmere-tally-agent\n"
      "StateDirectoryMode=0700\n"
      "CapabilityBoundingSet=\n"
      "AmbientCapabilities=\n"
      "NoNewPrivileges=yes\n"
      "ProtectSystem=strict\n"
      "ProtectHome={}\n"
      "PrivateTmp=yes\n"
      "PrivateDevices=yes\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectClock=yes\n"
      "ProtectHostname=yes\n"
      "PrivateUsers=yes\n"
      "ProtectProc=invisible\n"
      "ProcSubset=pid\n"
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
      "RestrictNamespaces=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "RemoveIPC=yes\n"
      "LockPersonality=yes\n"
      "MemoryDenyWriteExecute=yes\n"
      "SystemCallArchitectures=native\n"
      "SystemCallFilter=@system-service\n"
      "SystemCallFilter=~@privileged @resources\n"
      "SystemCallErrorNumber=EPERM\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      description, command, cfg.OnFailure == "restart" ? "on-failure" : "no", cfg.OnFailureDelay.count(), kServiceUser,
      kServiceUser, inHome ? "read-only" : "yes");
}

base::Error notifySystemd(std::string_view state) {
  const std::string target = envOr("NOTIFY_SOCKET", "");
  if (target.empty()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if ((target[0] != '/' && target[0] != '@') || target.size() >= sizeof addr.sun_path) {
    return base::Errorf("unsupported NOTIFY_SOCKET {}", base::Quote(target));
  }
  std::memcpy(addr.sun_path, target.data(), target.size());
  if (target[0] == '@') addr.sun_path[0] = '\0';  // an abstract name
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Wrap(base::FromErrno(errno), "notify systemd");
  base::Error err;
  if (sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len) < 0) {
    err = base::Wrap(base::FromErrno(errno), "notify systemd at {}", target);
  }
  close(fd);
  return err;
}

bool isAccessDenied(const base::Error& err) { return base::HasSysError(err, EACCES); }

base::Error Service::Run() {
  // systemd stops the service with SIGTERM, and SIGINT stops it too; taken
  // over before the agent starts any thread.
  StopRequests stops;

  if (base::Error err = prog_.Start()) {
    prog_.Stop();
    return err;
  }
  if (base::Error err = notifySystemd("READY=1")) {
    logging::Warn("could not tell systemd the agent is ready", {{"error", err}});
  }
  stops.Wait();
  (void)notifySystemd("STOPPING=1");  // systemd learns the rest from the exit
  prog_.Stop();
  return {};
}

base::Result<ServiceStatus> Service::Status() {
  if (base::Error err = needSystemd()) return std::unexpected(err);
  auto st = show(cfg_);
  if (!st) return std::unexpected(st.error());
  return statusOf(*st);
}

// Only the tray asks, and there is no tray here.
std::optional<int64_t> Service::ProcessID() { return std::nullopt; }

base::Error Service::install() {
  if (base::Error err = needRoot()) return err;
  if (base::Error err = needSystemd()) return err;
  const std::string path = unitPath(cfg_);
  base::Error err;
  if (exists(path, err)) return base::Errorf("service {} already exists", cfg_.Name);
  if (err) return err;
  auto exe = executablePath();
  if (!exe) return exe.error();
  if (base::Error e = trustedExecutable(*exe, installer())) return e;
  if (base::Error e = ensureServiceUser()) return e;

  const std::string tmp = path + ".tmp";
  if (base::Error e = base::WriteFile(tmp, systemdUnit(cfg_, *exe), 0644, true)) return e;
  if (base::Error e = base::Rename(tmp, path)) {
    (void)base::Remove(tmp);
    return e;
  }
  // Installed means registered and enabled: a half-done install is taken
  // back, so that running it again starts from nothing.
  auto done = systemctl({"daemon-reload"});
  if (done) done = systemctl({"enable", unitName(cfg_)});
  if (!done) {
    (void)base::Remove(path);
    (void)systemctl({"daemon-reload"});
    return done.error();
  }
  return {};
}

base::Error Service::uninstall() {
  if (base::Error err = needRoot()) return err;
  if (base::Error err = needSystemd()) return err;
  const std::string path = unitPath(cfg_);
  base::Error err;
  if (!exists(path, err)) return err ? err : base::Errorf("service {} is not installed", cfg_.Name);
  if (auto done = systemctl({"disable", unitName(cfg_)}); !done) return done.error();
  if (base::Error e = base::Remove(path)) return e;
  if (auto done = systemctl({"daemon-reload"}); !done) return done.error();
  return {};
}

base::Error Service::start() {
  auto st = controlledStatus(cfg_);
  if (!st) return st.error();
  if (*st == ServiceStatus::Running) return base::New("the service is already running");
  // Started means running: systemctl waits for the start job, which for a
  // Type=notify unit ends when the agent says it is ready (or at the unit's
  // start time-out), and fails when the agent ends first, saying where the
  // reason is.
  if (auto done = systemctl({"start", unitName(cfg_)}); !done) return done.error();
  return {};
}

base::Error Service::stop() {
  auto st = controlledStatus(cfg_);
  if (!st) return st.error();
  if (*st != ServiceStatus::Running) return base::New("the service is not running");
  if (auto done = systemctl({"stop", "--no-block", unitName(cfg_)}); !done) return done.error();

  const auto giveUp = std::chrono::steady_clock::now() + kStopTimeout + 2 * kStopPoll;
  while (std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(kStopPoll);
    auto now = show(cfg_);
    if (!now) return now.error();
    if (now->active == "inactive" || now->active == "failed") return {};
  }
  return {};
}

}  // namespace cmd
