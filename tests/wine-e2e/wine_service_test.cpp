// The Windows agent as a service under Wine's Service Control Manager,
// driven from the Linux side: the six control words with their texts and
// exit codes (read from the console through console-run.exe), what
// "install" registers, the service relaying a request between the Linux
// simulators, and the tray icon following the service (its tooltip read and
// its menu clicked through tray-ctl.exe).
//
// Each test takes a lock file in the prefix first: the words and the
// installer act on the one service of the Wine prefix.
// The service runs as Wine's services.exe starts it, with %ProgramData% as
// Wine gives a service: C:\users\Public, where a user's programs see
// C:\ProgramData. The settings go to both, so the service and the tray
// read the same ones.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "support/child.h"
#include "support/env.h"
#include "support/fixtures.h"
#include "support/quillmere_sim.h"
#include "support/raw_server.h"
#include "support/tally_sim.h"
#include "wine.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using Json = nlohmann::ordered_json;
using winetest::Ran;
using winetest::RunWine;
using winetest::WindowsPath;

namespace {

const std::string kTip = "Quillmere Tally Agent \xe2\x80\x94 ";
const std::string kNotInstalled = "Not installed \xe2\x80\x94 run the Quillmere Tally Agent installer";
const std::string kStopped = "The agent service is stopped";
const std::string kStarting = "The agent service is starting\xe2\x80\xa6";

class WineService : public testing::Test {
 protected:
  void SetUp() override {
    const char* exe = std::getenv("QTA_WINE_AGENT");
    const char* prefix = std::getenv("WINEPREFIX");
    if (exe == nullptr || *exe == '\0' || prefix == nullptr || *prefix == '\0') {
      GTEST_SKIP() << "QTA_WINE_AGENT and WINEPREFIX name no Windows agent and prefix (scripts/test-windows)";
    }
    // One test at a time acts on the prefix's service (ctest runs two at once).
    lockFd_ = open((std::string(prefix) + "/qta-service-test.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(lockFd_, 0);
    ASSERT_EQ(flock(lockFd_, LOCK_EX), 0);
    exe_ = exe;
    const std::string dir = exe_.substr(0, exe_.rfind('/') + 1);
    consoleRun_ = dir + "console-run.exe";
    trayCtl_ = dir + "tray-ctl.exe";
    data_ = std::filesystem::path(prefix) / "drive_c/users/Public/QuillmereTallyAgent";
    userData_ = std::filesystem::path(prefix) / "drive_c/ProgramData/QuillmereTallyAgent";
    // Left by an earlier run that did not finish.
    (void)RunWine({WindowsPath(exe_), "uninstall", "--quiet"}, tmp_);
    for (const auto& d : {data_, userData_}) {
      std::filesystem::remove_all(d);
      std::filesystem::create_directories(d);
    }
  }
  void TearDown() override {
    if (tray_) {
      (void)RunWine({trayCtl_, "click", "4"}, tmp_);
      tray_->Stop(10s);
    }
    if (!exe_.empty()) (void)RunWine({WindowsPath(exe_), "uninstall", "--quiet"}, tmp_);
    if (lockFd_ >= 0) close(lockFd_);  // and the lock with it
  }

  // Settings that point at the simulators, where the service and the tray
  // read them.
  void WriteSettings(int serverPort, int tallyPort) {
    const Json cfg = {{"server",
                       {{"base_url", "http://127.0.0.1:" + std::to_string(serverPort)},
                        {"client_id", "agent-1"},
                        {"client_secret_sealed", "plain:secret-1"},
                        {"proxy", "none"}}},
                      {"tally", {{"host", "127.0.0.1"}, {"port", tallyPort}, {"encoding", "utf8"}}},
                      {"ui", {{"port", testsupport::FreePort()}}}};
    for (const auto& d : {data_, userData_}) {
      ASSERT_FALSE(base::WriteFile((d / "config.json").string(), cfg.dump(2), 0600));
    }
  }

  // A control word typed in a console: its exit status and what it wrote.
  Ran Word(std::vector<std::string> words) {
    std::vector<std::string> argv = {consoleRun_, WindowsPath(exe_)};
    argv.insert(argv.end(), words.begin(), words.end());
    return RunWine(argv, tmp_);
  }
  void ExpectWord(const std::vector<std::string>& words, int status, const std::string& text) {
    SCOPED_TRACE(base::Join(words, " "));
    Ran r = Word(words);
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_EQ(r.out, text + "\n");
  }
  // The registry value name under key, as "reg query" prints it.
  std::string Reg(const std::string& key) { return RunWine({"reg", "query", key}, tmp_).out; }

  // The tray's tooltip, waited for up to 30 s until ok says yes.
  std::string TrayTip(const std::function<bool(const std::string&)>& ok) {
    std::string tip;
    for (int i = 0; i < 60; ++i) {
      tip = RunWine({trayCtl_, "title"}, tmp_, 10s).out;
      if (ok(tip)) break;
      std::this_thread::sleep_for(500ms);
    }
    return tip;
  }
  std::string TrayTip(const std::string& want) {
    return TrayTip([&](const std::string& t) { return t == want; });
  }

  std::string Log() const { return base::ReadFile((data_ / "logs/agent.log").string()).value_or("<no agent.log>"); }

  std::string exe_, consoleRun_, trayCtl_;
  std::filesystem::path data_;      // the service's
  std::filesystem::path userData_;  // the tray's
  testsupport::TempDir tmp_;
  std::optional<base::Process> tray_;
  int lockFd_ = -1;
};

TEST_F(WineService, ControlWordsServiceAndTray) {
  auto sim = testsupport::QuillmereSim::Start({"--poll-hold", "2s"});
  ASSERT_TRUE(sim);
  auto tally = testsupport::TallySim::Start({"--answer-size", "500", "--encoding", "utf8"});
  ASSERT_TRUE(tally);
  WriteSettings(sim->Port(), tally->Port());

  // Not installed: the word's code, and the tray says so.
  ExpectWord({"status"}, 4, "not installed");
  EXPECT_EQ(RunWine({WindowsPath(exe_), "status", "--quiet"}, tmp_).status, 4);  // no console, no box
  auto tray = testsupport::StartChild({"wine", WindowsPath(exe_)}, tmp_ / "tray.out", tmp_ / "tray.err");
  ASSERT_TRUE(tray);
  tray_ = std::move(*tray);
  EXPECT_EQ(TrayTip(kTip + kNotInstalled), kTip + kNotInstalled);
  // A second tray in the session leaves at once, without a word.
  Ran second = RunWine({WindowsPath(exe_), "tray"}, tmp_, 60s);
  EXPECT_EQ(second.status, 0);
  EXPECT_TRUE(tray_->Running());

  {
    SCOPED_TRACE("install");
    ExpectWord({"install"}, 0, "service installed");
    const std::string svc = Reg("HKLM\\System\\CurrentControlSet\\Services\\QuillmereTallyAgent");
    EXPECT_THAT(svc, HasSubstr("    " + WindowsPath(exe_) + " service\r\n"));  // ImagePath
    EXPECT_THAT(svc, HasSubstr("DisplayName    REG_SZ    Quillmere Tally Sync Agent"));
    EXPECT_THAT(svc, HasSubstr("Description    REG_SZ    Syncs Tally Prime with the Quillmere ERP server."));
    EXPECT_THAT(svc, HasSubstr("Type    REG_DWORD    0x10"));         // own process
    EXPECT_THAT(svc, HasSubstr("Start    REG_DWORD    0x2"));         // automatic
    EXPECT_THAT(svc, HasSubstr("ErrorControl    REG_DWORD    0x0"));  // ignore
    EXPECT_THAT(svc, HasSubstr("ObjectName    REG_SZ    LocalSystem"));
    const std::string source =
        Reg("HKLM\\System\\CurrentControlSet\\Services\\EventLog\\Application\\QuillmereTallyAgent");
    EXPECT_THAT(source, HasSubstr("EventMessageFile    REG_EXPAND_SZ    %SystemRoot%\\System32\\EventCreate.exe"));
    EXPECT_THAT(source, HasSubstr("TypesSupported    REG_DWORD    0x7"));
    // Wine keeps the failure actions but cannot give them back (error 124),
    // so they are not read here; docs/WINDOWS.md lists them for a real
    // Windows machine.

    ExpectWord({"install"}, 1,
               "could not install the service: Failed to install Quillmere Tally Sync Agent: service "
               "QuillmereTallyAgent already exists");
    ExpectWord({"status"}, 3, "stopped");
    EXPECT_EQ(TrayTip(kTip + kStopped), kTip + kStopped);
    Ran stop = Word({"stop"});
    EXPECT_EQ(stop.status, 1);
    EXPECT_THAT(stop.out, StartsWith("could not stop the service: Failed to stop Quillmere Tally Sync Agent: "));
  }

  {
    SCOPED_TRACE("a start that fails at once");
    // A console copy holds the computer's agent lock: the service stops as
    // soon as it starts, and start says so rather than "service started".
    testsupport::TempDir consoleData;
    std::optional<base::Process> console;
    {
      testsupport::EnvGuard dir("QUILLMERE_TALLY_AGENT_DIR", WindowsPath(consoleData.Path().string()).c_str());
      auto started =
          testsupport::StartChild({"wine", WindowsPath(exe_), "console"}, tmp_ / "console.out", tmp_ / "console.err");
      ASSERT_TRUE(started) << started.error().Message();
      console = std::move(*started);
    }
    const auto consoleLog = [&] { return base::ReadFile(tmp_ / "console.err").value_or(""); };
    for (int i = 0; i < 3000 && consoleLog().find("agent initialised") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_THAT(consoleLog(), HasSubstr("agent initialised"));
    Ran start = Word({"start"});
    EXPECT_EQ(start.status, 1);
    EXPECT_EQ(start.out,
              "could not start the service: Failed to start Quillmere Tally Sync Agent: the service stopped as soon "
              "as it started (a console copy must be stopped first): another Quillmere Tally Agent is already "
              "running on this computer\n");
    ExpectWord({"status"}, 3, "stopped");
    console->Stop(1s);
  }

  {
    SCOPED_TRACE("start and relay");
    ExpectWord({"start"}, 0, "service started");
    ASSERT_GE(sim->Get("/sim/polls?wait_ms=60000&min=1")["polls"].size(), 1u) << Log();
    ExpectWord({"status"}, 0, "running");
    Ran again = Word({"start"});
    EXPECT_EQ(again.status, 1);
    EXPECT_THAT(again.out, StartsWith("could not start the service: Failed to start Quillmere Tally Sync Agent: "));

    const std::string body = "<ENVELOPE><HEADER>service</HEADER></ENVELOPE>";
    const std::string id = sim->Post(
        "/sim/rpc", {{"rpc_id", "s1"}, {"body_b64", base::Base64Encode(body)}, {"deadline_ms", 10000}})["rpc_id"];
    Json results = sim->Get("/sim/results?wait_ms=30000&rpc_id=" + id)["results"];
    ASSERT_EQ(results.size(), 1u) << Log();
    EXPECT_EQ(results[0]["result"]["outcome"], "answered");
    ASSERT_EQ(tally->Requests().size(), 1u);
    EXPECT_EQ(tally->Requests()[0].body, body);
    // The service logs to its file only, and sealed the secret in place.
    EXPECT_THAT(Log(), HasSubstr("msg=\"agent initialised\" version=0.2.0"));
    EXPECT_THAT(base::ReadFile((data_ / "config.json").string()).value_or(""), HasSubstr("\"dpapi:"));

    // The tray reads the running agent's console: no longer the service's
    // own trouble.
    const std::string tip = TrayTip([](const std::string& t) {
      return t.starts_with(kTip) && t != kTip + kStopped && t != kTip + kNotInstalled && t != kTip + kStarting;
    });
    EXPECT_THAT(tip, StartsWith(kTip));
    EXPECT_NE(tip, kTip + kStopped);
    EXPECT_NE(tip, kTip + kStarting);
  }

  {
    SCOPED_TRACE("restart and stop");
    const int64_t tokens = sim->Count("tokens_issued");
    ExpectWord({"restart"}, 0, "service restarted");
    // A new process: it signs in again with the sealed secret.
    for (int i = 0; i < 3000 && sim->Count("tokens_issued") == tokens; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(sim->Count("tokens_issued"), tokens) << Log();
    ExpectWord({"status"}, 0, "running");
    ExpectWord({"stop"}, 0, "service stopped");
    ExpectWord({"status"}, 3, "stopped");
    EXPECT_THAT(Log(), HasSubstr("msg=\"agent stopping\""));
    EXPECT_EQ(TrayTip(kTip + kStopped), kTip + kStopped);
  }

  {
    SCOPED_TRACE("the tray's Start");
    // Start asks Windows to run "start --quiet" elevated; Wine runs it as
    // it is.
    EXPECT_EQ(RunWine({trayCtl_, "click", "2"}, tmp_).status, 0);
    const std::string tip = TrayTip([](const std::string& t) { return t != kTip + kStopped; });
    EXPECT_NE(tip, kTip + kStopped);
    ExpectWord({"status"}, 0, "running");
  }

  {
    SCOPED_TRACE("uninstall");
    // Uninstalling a running service stops it first.
    ExpectWord({"uninstall"}, 0, "service uninstalled");
    ExpectWord({"status"}, 4, "not installed");
    EXPECT_THAT(Reg("HKLM\\System\\CurrentControlSet\\Services\\EventLog\\Application"),
                testing::Not(HasSubstr("QuillmereTallyAgent")));
    ExpectWord({"uninstall"}, 1,
               "could not uninstall the service: Failed to uninstall Quillmere Tally Sync Agent: service "
               "QuillmereTallyAgent is not installed");
    EXPECT_EQ(TrayTip(kTip + kNotInstalled), kTip + kNotInstalled);
  }

  // Close: the icon goes and the tray ends with status 0.
  EXPECT_EQ(RunWine({trayCtl_, "click", "4"}, tmp_).status, 0);
  for (int i = 0; i < 2000 && tray_->Running(); ++i) std::this_thread::sleep_for(10ms);
  if (tray_->Running()) ADD_FAILURE() << "still running 20 s after Close\n" << winetest::WineStacks(exe_, tmp_);
  EXPECT_EQ(tray_->Stop(1s), 0);
  tray_.reset();
}

// The installer, silent: it puts the exe under Program Files, registers
// and starts the service and the tray's sign-in entry; run again (an
// upgrade) it restarts the service and keeps the settings; the uninstaller
// removes the service, the files and the entry and leaves the settings.
TEST_F(WineService, InstallerInstallsUpgradesAndUninstallsSilently) {
  const std::string setup = exe_.substr(0, exe_.rfind('/') + 1) + "quillmere-tally-agent-" QTA_VERSION "-setup.exe";
  ASSERT_TRUE(std::filesystem::exists(setup)) << setup;
  auto sim = testsupport::QuillmereSim::Start({"--poll-hold", "2s"});
  ASSERT_TRUE(sim);
  WriteSettings(sim->Port(), testsupport::FreePort());
  const std::filesystem::path prefix = std::getenv("WINEPREFIX");
  const std::filesystem::path dir = prefix / "drive_c/Program Files/Quillmere Tally Agent";
  const std::string runKey = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

  EXPECT_EQ(RunWine({WindowsPath(setup), "/S"}, tmp_).status, 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "quillmere-tally-agent.exe"));
  EXPECT_TRUE(std::filesystem::exists(dir / "quillmere-tally-agent.com"));
  EXPECT_TRUE(std::filesystem::exists(dir / "uninstall.exe"));
  EXPECT_THAT(Reg(runKey), HasSubstr("QuillmereTallyAgent    REG_SZ    \"C:\\Program Files\\Quillmere Tally "
                                     "Agent\\quillmere-tally-agent.exe\""));
  ExpectWord({"status"}, 0, "running");
  // The installed launcher runs the installed exe and gives back its word.
  const Ran launched = RunWine({WindowsPath((dir / "quillmere-tally-agent.com").string()), "status"}, tmp_);
  EXPECT_EQ(launched.status, 0) << launched.err;
  EXPECT_EQ(launched.out, "running\n");
  ASSERT_GE(sim->Get("/sim/polls?wait_ms=60000&min=1")["polls"].size(), 1u) << Log();
  const std::string sealed = base::ReadFile((data_ / "config.json").string()).value_or("");
  EXPECT_THAT(sealed, HasSubstr("\"dpapi:"));

  // The upgrade stops the service before it replaces the exe and starts it
  // again: a new process signs in anew, with the settings as they were.
  const int64_t tokens = sim->Count("tokens_issued");
  EXPECT_EQ(RunWine({WindowsPath(setup), "/S"}, tmp_).status, 0);
  ExpectWord({"status"}, 0, "running");
  for (int i = 0; i < 3000 && sim->Count("tokens_issued") == tokens; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(sim->Count("tokens_issued"), tokens) << Log();
  EXPECT_EQ(base::ReadFile((data_ / "config.json").string()).value_or(""), sealed);

  // The uninstaller runs from a copy of itself and returns at once.
  EXPECT_EQ(RunWine({WindowsPath((dir / "uninstall.exe").string()), "/S"}, tmp_).status, 0);
  for (int i = 0; i < 600 && std::filesystem::exists(dir); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(dir));
  ExpectWord({"status"}, 4, "not installed");
  EXPECT_THAT(Reg(runKey), testing::Not(HasSubstr("QuillmereTallyAgent")));
  EXPECT_EQ(base::ReadFile((data_ / "config.json").string()).value_or(""), sealed);
}

// Upgrades that the first installer reported as done and were not: the
// installed exe replaced whatever holds it open, one installation left when
// the new one goes to another folder, and a service its operator stopped
// left stopped. "Old" is the installed exe with bytes appended: it runs the
// same, but the upgrade must put the shipped one in its place.
TEST_F(WineService, UpgradesReplaceTheProgramWhereverItIsAndWhateverHoldsIt) {
  const std::string built = exe_.substr(0, exe_.rfind('/') + 1);
  const std::string setup = built + "quillmere-tally-agent-" QTA_VERSION "-setup.exe";
  const std::string shipped = base::ReadFile(built + "packaging/windows/quillmere-tally-agent.exe").value_or("");
  ASSERT_FALSE(shipped.empty());
  auto sim = testsupport::QuillmereSim::Start({"--poll-hold", "2s"});
  ASSERT_TRUE(sim);
  WriteSettings(sim->Port(), testsupport::FreePort());
  const std::filesystem::path drive = std::filesystem::path(std::getenv("WINEPREFIX")) / "drive_c";
  const std::filesystem::path first = drive / "Program Files/Quillmere Tally Agent";
  // No blank: Wine would quote the word, and NSIS takes /D= unquoted only.
  // The service's image path is then unquoted, the first one quoted.
  const std::filesystem::path moved = drive / "QuillmereElsewhere/Agent";
  const std::string serviceKey = "HKLM\\System\\CurrentControlSet\\Services\\QuillmereTallyAgent";
  const std::string appsKey = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QuillmereTallyAgent";
  // What an earlier run that did not finish left.
  (void)RunWine({"reg", "delete", appsKey, "/f"}, tmp_);
  std::filesystem::remove_all(first);
  std::filesystem::remove_all(moved.parent_path());
  // Replaced by a rename, as an older version's files would be: a process
  // running the file keeps the one it has.
  const auto makeOld = [&](const std::filesystem::path& dir) {
    const std::filesystem::path exe = dir / "quillmere-tally-agent.exe";
    ASSERT_FALSE(base::WriteFile((dir / "old.tmp").string(), shipped + "an older version", 0755));
    std::filesystem::rename(dir / "old.tmp", exe);
  };
  const auto installed = [&](const std::filesystem::path& dir) {
    return base::ReadFile((dir / "quillmere-tally-agent.exe").string()).value_or("") == shipped;
  };

  ASSERT_EQ(RunWine({WindowsPath(setup), "/S"}, tmp_).status, 0);
  ExpectWord({"status"}, 0, "running");

  {
    SCOPED_TRACE("a stopped service stays stopped");
    ExpectWord({"stop"}, 0, "service stopped");
    makeOld(first);
    EXPECT_EQ(RunWine({WindowsPath(setup), "/S"}, tmp_).status, 0);
    EXPECT_TRUE(installed(first));
    ExpectWord({"status"}, 3, "stopped");
  }

  {
    SCOPED_TRACE("installed to another folder");
    EXPECT_EQ(RunWine({WindowsPath(setup), "/S", "/D=C:\\QuillmereElsewhere\\Agent"}, tmp_).status, 0);
    EXPECT_TRUE(installed(moved));
    for (const char* name : {"quillmere-tally-agent.exe", "quillmere-tally-agent.com", "uninstall.exe"}) {
      EXPECT_FALSE(std::filesystem::exists(first / name)) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_THAT(Reg(serviceKey), HasSubstr("    C:\\QuillmereElsewhere\\Agent\\quillmere-tally-agent.exe service\r\n"));
    EXPECT_THAT(Reg(appsKey), HasSubstr("InstallLocation    REG_SZ    C:\\QuillmereElsewhere\\Agent\r\n"));
    ExpectWord({"status"}, 3, "stopped");
    ExpectWord({"start"}, 0, "service started");
  }

  {
    SCOPED_TRACE("the exe held open");
    // A probe typed in a console waits on a Tally that never answers: its
    // exe stays open while the upgrade runs.
    testsupport::RawServer tally(testsupport::Hang());
    makeOld(moved);
    auto probe =
        testsupport::StartChild({"wine", WindowsPath((moved / "quillmere-tally-agent.exe").string()), "probe", "--host",
                                 "127.0.0.1", "--port", std::to_string(tally.Port()), "--timeout", "120"},
                                tmp_ / "probe.out", tmp_ / "probe.err");
    ASSERT_TRUE(probe) << probe.error().Message();
    for (int i = 0; i < 6000 && tally.Connections() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(tally.Connections(), 0) << "the probe never reached its Tally";

    const int status = RunWine({WindowsPath(setup), "/S"}, tmp_).status;
    // Done, with the old copy left for the next restart to delete: 3010,
    // of which Wine hands the low byte to Linux.
    EXPECT_EQ(status, 3010 & 0xff);
    EXPECT_TRUE(installed(moved));
    ExpectWord({"status"}, 0, "running");
    probe->Stop(1s);
  }

  EXPECT_EQ(RunWine({WindowsPath((moved / "uninstall.exe").string()), "/S"}, tmp_).status, 0);
  for (int i = 0; i < 600 && std::filesystem::exists(moved / "uninstall.exe"); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(std::filesystem::exists(moved / "quillmere-tally-agent.exe"));
  EXPECT_FALSE(std::filesystem::exists(moved / "uninstall.exe"));
  ExpectWord({"status"}, 4, "not installed");
}

}  // namespace
