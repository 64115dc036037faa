// The service words and service mode, run as the real executable against a
// stand-in systemctl.
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <thread>

#include "fake_systemd.h"
#include "process.h"
#include "service.h"
#include "systemd.h"

namespace cmd {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace {

const std::string kShow = "show --property=LoadState,ActiveState QuillmereTallyAgent.service";

// Googletest builds a new fixture object for each test, so the unit file, the unit states and the
// recorded calls of one test do not reach the next. Within a test they carry over from step to
// step, which makes the order of the steps matter.
class ServiceControl : public testing::Test {
 protected:
  Ran agent(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
    auto env = sd_.Env();
    for (const auto& [k, v] : extra) env[k] = v;
    return run(args, env, sd_.Exe());
  }
  // An outcome on the stream it belongs to, nothing on the other.
  static void expectOut(const Ran& r, int status, const std::string& out) {
    // The streams are compared whole, not searched, so a stray log line on either of them fails
    // the test as surely as a wrong outcome does.
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, out + "\n");
    EXPECT_EQ(r.err, "");
  }
  // The mirror of expectOut: a failure must leave standard output empty, so that a script reading
  // it never takes an error for an outcome.
  static void expectErr(const Ran& r, int status, const std::string& err) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err + "\n");
  }

  FakeSystemd sd_;
};

TEST_F(ServiceControl, InstallAndUninstallEachOnce) {
  expectOut(agent({"install"}), 0, "service installed");
  // ExecStart holds the path with its symbolic links resolved. Comparing with Exe() as given would
  // fail wherever a link lies on the way to it.
  const std::string exe = std::filesystem::canonical(sd_.Exe()).string();
  const std::string unit = base::ReadFile(sd_.UnitPath()).value_or("<none>");
  // The unit is compared as one text, so any setting added, dropped or moved must be changed here
  // too. Some of the order carries meaning: the first SystemCallFilter line allows a set of calls
  // and the second, with its ~, takes calls out of that set. The empty capability lines leave the
  // service with no capabilities, and Type=notify makes systemd wait for the READY=1 that the
  // service mode test receives.
  EXPECT_EQ(unit,
            "[Unit]\n"
            "Description=Syncs Tally Prime with the Quillmere ERP server.\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=" +
                exe +
                " service\n"
                "Restart=on-failure\n"
                "RestartSec=30s\n"
                "User=quillmere-tally-agent\n"
                "Group=quillmere-tally-agent\n"
                "LimitNOFILE=65536\n"
                "UMask=0077\n"
                "StateDirectory=quillmere-tally-agent\n"
                "StateDirectoryMode=0700\n"
                "CapabilityBoundingSet=\n"
                "AmbientCapabilities=\n"
                "NoNewPrivileges=yes\n"
                "ProtectSystem=strict\n"
                "ProtectHome=yes\n"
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
                "WantedBy=multi-user.target\n");
  // The reload has to come first, because systemd learns of the new unit file by it and could not
  // enable the unit by name before. TakeCalls also empties the record, so each later check sees
  // just the calls made since the one before.
  EXPECT_THAT(sd_.TakeCalls(), ElementsAre("daemon-reload", "enable QuillmereTallyAgent.service"));
  EXPECT_FALSE(std::filesystem::exists(sd_.UnitPath() + ".tmp"));
  // The lookup goes to the account database of the machine that runs the test. Where the account
  // exists already, no useradd call can be expected and the check is skipped.
  if (getpwnam("quillmere-tally-agent") == nullptr) {
    EXPECT_EQ(sd_.UserAdds(),
              "--system --user-group --no-create-home --home-dir /var/lib/quillmere-tally-agent --shell "
              "/usr/sbin/nologin quillmere-tally-agent\n");
  }

  // A second install is refused before it touches anything: no systemctl call is recorded, and the
  // unit file still holds the text read after the first install.
  expectErr(agent({"install"}), 1,
            "could not install the service: Failed to install Quillmere Tally Sync Agent: service QuillmereTallyAgent "
            "already exists");
  EXPECT_THAT(sd_.TakeCalls(), ElementsAre());
  EXPECT_EQ(base::ReadFile(sd_.UnitPath()).value_or("<none>"), unit);

  // The outcome is printed even with --quiet. Disabling comes before the reload, so that systemd
  // rereads its units after the last change to them.
  expectOut(agent({"uninstall", "--quiet"}), 0, "service uninstalled");
  EXPECT_THAT(sd_.TakeCalls(), ElementsAre("disable QuillmereTallyAgent.service", "daemon-reload"));
  EXPECT_FALSE(std::filesystem::exists(sd_.UnitPath()));

  // With the unit gone, uninstall reports an error instead of succeeding quietly, and it makes no
  // systemctl call to find that out.
  expectErr(agent({"uninstall"}), 1,
            "could not uninstall the service: Failed to uninstall Quillmere Tally Sync Agent: service "
            "QuillmereTallyAgent is not installed");
  EXPECT_THAT(sd_.TakeCalls(), ElementsAre());
}

// Here the unit file is written and the first reload succeeds before enable fails, so install has
// something to undo. The error joins the systemctl arguments to systemctl's own message.
TEST_F(ServiceControl, AFailedInstallIsTakenBack) {
  sd_.Fail("enable", "Failed to enable unit: Unit file is masked.");
  expectErr(agent({"install"}), 1,
            "could not install the service: Failed to install Quillmere Tally Sync Agent: systemctl enable "
            "QuillmereTallyAgent.service: Failed to enable unit: Unit file is masked.");
  // The second daemon-reload belongs to the undoing: without it systemd would go on knowing a unit
  // whose file has been removed.
  EXPECT_THAT(sd_.TakeCalls(), ElementsAre("daemon-reload", "enable QuillmereTallyAgent.service", "daemon-reload"));
  EXPECT_FALSE(std::filesystem::exists(sd_.UnitPath()));
}

// Each answer has its own exit status, for scripts to tell apart: 0 for running, 3 for stopped, 4
// for not installed and 1 when the state could not be read. The states in between count too:
// activating and reloading are running, deactivating is stopped.
TEST_F(ServiceControl, StatusMapsTheUnitState) {
  for (const char* state : {"active", "activating", "reloading"}) {
    sd_.Install();
    sd_.SetStates(state);
    expectOut(agent({"status"}), 0, "running");
  }
  for (const char* state : {"inactive", "failed", "deactivating"}) {
    sd_.SetStates(state);
    // Reading the status needs no root.
    expectOut(agent({"status"}, {{"QUILLMERE_TALLY_AGENT_SYSTEMD_AS_ROOT", "0"}}), 3, "stopped");
  }
  // Reading the status must not change anything, so every recorded call has to be the show query.
  // Each also accepts an empty list, so this line does not prove that a call was made.
  EXPECT_THAT(sd_.TakeCalls(), testing::Each(kShow));

  // With no unit file the answer is an outcome on standard output, not an error, although its exit
  // status is not 0.
  std::filesystem::remove(sd_.UnitPath());
  expectOut(agent({"status", "--quiet"}), 4, "not installed");

  // The unit file is still missing here, yet the answer is an error and not "not installed": a
  // query that fails says nothing about the unit.
  sd_.Fail("show", "Failed to connect to bus: No such file or directory");
  expectErr(agent({"status"}), 1,
            "could not read the service status: systemctl " + kShow +
                ": Failed to connect to bus: No such file or directory");
  // PATH is narrowed to a folder without systemctl. The agent itself still starts, because run()
  // is given the path of its executable.
  expectErr(agent({"status"}, {{"PATH", QTA_BUILD_DIR}}), 1,
            "could not read the service status: exec: \"systemctl\": executable file not found in $PATH");
  // A computer where systemd is not running gets a message of its own, in place of whatever
  // systemctl would have said.
  sd_.StopSystemd();
  expectErr(agent({"status"}), 1, "could not read the service status: systemd is not running on this computer");
}

TEST_F(ServiceControl, StartStopAndRestart) {
  sd_.Install();
  expectOut(agent({"start"}), 0, "service started");
  // The state is read before anything is started. That read is what lets the second start below be
  // refused after a single query, with no start call.
  EXPECT_THAT(sd_.TakeCalls(), ElementsAre(kShow, "start QuillmereTallyAgent.service"));
  expectErr(agent({"start"}), 1,
            "could not start the service: Failed to start Quillmere Tally Sync Agent: the service is already running");
  EXPECT_THAT(sd_.TakeCalls(), ElementsAre(kShow));

  // The stop is waited for: the unit passes through deactivating first.
  expectOut(agent({"stop", "--quiet"}), 0, "service stopped");
  // --no-block makes systemctl return at once, so the agent has to ask again and again until the
  // unit is down. The first query checks that the service runs; the four after the stop follow it
  // through deactivating to its end.
  EXPECT_THAT(sd_.TakeCalls(),
              ElementsAre(kShow, "stop --no-block QuillmereTallyAgent.service", kShow, kShow, kShow, kShow));
  // Stop and restart both refuse a service that is not running, so restart does not serve as
  // another way to start it.
  expectErr(agent({"stop"}), 1,
            "could not stop the service: Failed to stop Quillmere Tally Sync Agent: the service is not running");
  expectErr(agent({"restart"}), 1,
            "could not restart the service: Failed to restart Quillmere Tally Sync Agent: the service is not running");
  // Drops the queries made by the two refusals, so the list matched for the restart begins with
  // the restart's own calls.
  sd_.TakeCalls();

  sd_.SetStates("active");
  expectOut(agent({"restart"}), 0, "service restarted");
  // The calls are those of a stop followed by those of a start: one query, the stop, four queries
  // until the unit is down, then one more query and the start. Starting before the unit is down
  // would meet a service that still runs.
  EXPECT_THAT(sd_.TakeCalls(), ElementsAre(kShow, "stop --no-block QuillmereTallyAgent.service", kShow, kShow, kShow,
                                           kShow, kShow, "start QuillmereTallyAgent.service"));

  // A service that ends as soon as it starts: systemctl's start job fails,
  // and so does the word.
  sd_.SetStates("inactive");
  // The unit was set to inactive first; otherwise the word would be refused as already running and
  // never reach the failing systemctl start.
  sd_.Fail("start", "Job for QuillmereTallyAgent.service failed because the control process exited with error code.");
  expectErr(agent({"start"}), 1,
            "could not start the service: Failed to start Quillmere Tally Sync Agent: systemctl start "
            "QuillmereTallyAgent.service: Job for QuillmereTallyAgent.service failed because the control process "
            "exited with error code.");

  // Once the unit file is gone the refusal speaks of the missing service and not of the start
  // failure set above.
  std::filesystem::remove(sd_.UnitPath());
  expectErr(agent({"start"}), 1,
            "could not start the service: Failed to start Quillmere Tally Sync Agent: the service is not installed");
}

// Three kinds of refusal, told apart by exit status: missing rights give 3, whether the agent or
// systemctl finds them missing, and a computer without a running systemd gives 1.
TEST_F(ServiceControl, RefusalsAndMissingSystemd) {
  for (std::string word : {"install", "uninstall", "start", "stop", "restart"}) {
    expectErr(agent({word}, {{"QUILLMERE_TALLY_AGENT_SYSTEMD_AS_ROOT", "0"}}), 3,
              "could not " + word + " the service: run this as administrator (Failed to " + word +
                  " Quillmere Tally Sync Agent: permission denied)");
  }
  // Rights are judged before anything else. Nothing is installed here, yet stop and uninstall
  // complain of permission and not of a missing service, and none of the five words has called
  // systemctl.
  EXPECT_THAT(sd_.TakeCalls(), ElementsAre());
  EXPECT_FALSE(std::filesystem::exists(sd_.UnitPath()));

  // systemctl's own refusal counts the same.
  sd_.Install();
  // The agent counts as root in this run, so the refusal can come only from systemctl's text.
  // "Access denied" in it moves the exit status from 1 to 3 and adds the advice to run as
  // administrator.
  sd_.Fail("start", "Failed to start QuillmereTallyAgent.service: Access denied");
  expectErr(agent({"start"}), 3,
            "could not start the service: run this as administrator (Failed to start Quillmere Tally Sync Agent: "
            "systemctl start QuillmereTallyAgent.service: Failed to start QuillmereTallyAgent.service: "
            "Access denied)");

  // The unit is still installed from the step above, but install does not answer "already exists":
  // whether systemd runs is checked first. TakeCalls clears the failed start, so that the empty
  // list at the end covers these five runs alone.
  sd_.StopSystemd();
  sd_.TakeCalls();
  for (std::string word : {"install", "uninstall", "start", "stop", "restart"}) {
    expectErr(agent({word}), 1,
              "could not " + word + " the service: Failed to " + word +
                  " Quillmere Tally Sync Agent: systemd is not running on this computer");
  }
  EXPECT_THAT(sd_.TakeCalls(), ElementsAre());
}

TEST(SystemdUnit, QuotesTheCommandForSystemd) {
  struct Case {
    std::string word, want;
  };
  const Case cases[] = {
      {"/opt/qta/agent", "/opt/qta/agent"},
      {"/opt/my agent/agent", "\"/opt/my agent/agent\""},
      {"/opt/tab\there", "\"/opt/tab\\x09here\""},
      {"/opt/it's", "\"/opt/it's\""},
      {"/opt/say \"hi\"", "\"/opt/say \\\"hi\\\"\""},
      {"/opt/back\\slash", "\"/opt/back\\\\slash\""},
      {"/opt/100%/$HOME", "/opt/100%%/$$HOME"},
      {"/opt/line\nfeed", "\"/opt/line\\x0afeed\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(systemdQuote(c.word), c.want) << c.word;
  // Quotes go around the executable alone. With "service" inside them, systemd would look for a
  // program whose name ends in that word.
  EXPECT_THAT(systemdUnit(serviceConfig(), "/opt/my agent/agent"),
              HasSubstr("\nExecStart=\"/opt/my agent/agent\" service\n"));
}

// Whoever can change the executable or a folder above it would choose what
// the service runs; and the service's own user must be able to run it.
TEST(SystemdUnit, RunsOnlyAnExecutableThatOnlyRootCanChange) {
  // Two of the cases give the file to another owner or group, which an ordinary user may not do,
  // so they run only as root.
  const bool root = geteuid() == 0;
  const std::string tail = ": only root may be able to change the service's executable and the folders it lies in";
  struct Case {
    const char* name;
    mode_t dirMode, exeMode;
    uid_t exeOwner;    // -1: as made
    gid_t exeGroup;    // -1: as made
    std::string want;  // "" for none; {dir} and {exe} stand for the paths
  };
  // The same number serves as user and as group in the cases below. For chown, an id of -1 means
  // to leave that owner or group as it is.
  const auto nobody = static_cast<uid_t>(65534);
  const auto keep = static_cast<uid_t>(-1);
  // The sticky folder passes although all may write to it, because there users cannot rename or
  // delete files of others; without the sticky bit, 0777 is refused. Mode 0750 gives other users
  // no execute bit, so the service's user could not run the file or pass through the folder.
  const Case cases[] = {
      {"root's own", 0755, 0755, keep, keep, ""},
      {"in a sticky folder", 01777, 0755, keep, keep, ""},
      {"the file open to all", 0755, 0757, keep, keep, "{exe} can be changed by every user" + tail},
      {"the folder open to all", 0777, 0755, keep, keep, "{dir} can be changed by every user" + tail},
      {"the file closed", 0755, 0750, keep, keep,
       "the service's user cannot run {exe}: {exe} is closed to other users"},
      {"the folder closed", 0750, 0755, keep, keep,
       "the service's user cannot run {exe}: {dir} is closed to other users"},
      {"another's file", 0755, 0755, nobody, keep, "{exe} belongs to user 65534" + tail},
      {"a group's file", 0755, 0775, keep, nobody, "{exe} can be changed by group 65534" + tail},
  };
  for (const Case& c : cases) {
    if (!root && (c.exeOwner != keep || c.exeGroup != keep)) continue;  // giving files away takes root
    testsupport::TempDir tmp;
    const std::string dir = tmp / "bin";
    const std::string exe = tmp / "bin/agent";
    std::filesystem::create_directory(dir);
    // WriteFile returns an error that is true when set, so ASSERT_FALSE means the write succeeded.
    ASSERT_FALSE(base::WriteFile(exe, "#!/bin/sh\n", 0755));
    // The folders above the file are judged as well, so the temporary folder must be open to
    // others but writable by its owner alone; otherwise its own mode would decide the result of
    // each case.
    ASSERT_EQ(chmod(tmp.Path().c_str(), 0755), 0);
    ASSERT_EQ(chown(exe.c_str(), c.exeOwner, c.exeGroup), 0) << std::strerror(errno);
    // The modes are set with chmod after creation because the umask can take bits away from a new
    // file, such as the write bit for others in 0757.
    ASSERT_EQ(chmod(exe.c_str(), c.exeMode), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.dirMode), 0);
    std::string want = c.want;
    // Puts the real paths into the expected text. The inner loop runs until no placeholder is
    // left, since one message can hold {exe} twice.
    for (auto [from, to] : {std::pair{std::string("{exe}"), exe}, {std::string("{dir}"), dir}}) {
      for (size_t at; (at = want.find(from)) != std::string::npos;) want.replace(at, from.size(), to);
    }
    // The second argument is the user who is accepted as owner in root's place. Passing the
    // current user lets the test run without root, where its files belong to that user.
    base::Error err = trustedExecutable(exe, geteuid());
    EXPECT_EQ(err ? err.Message() : "", want) << c.name;
  }
  // A path that does not exist is an error too, and the message has to name it.
  EXPECT_THAT(trustedExecutable("/nonexistent/agent", geteuid()).Message(), HasSubstr("/nonexistent/agent"));
}

// The Windows service's command line: the executable as one argument, read
// back whole by the system's parser, then "service".
TEST(ServiceCommandLine, QuotesTheExecutableAsOneArgument) {
  struct Case {
    std::string exe, want;
  };
  // Windows' parser takes backslashes literally unless a quote follows them. So the one backslash
  // before the quote in C:\odd\" dir becomes three, two for itself and one for the quote, and a
  // trailing backslash is doubled to keep it from escaping the closing quote. A path without
  // blanks, tabs or quotes stays bare.
  const Case cases[] = {
      {R"(C:\Agent\quillmere-tally-agent.exe)", R"(C:\Agent\quillmere-tally-agent.exe service)"},
      {R"(C:\Program Files\Quillmere\agent.exe)", R"("C:\Program Files\Quillmere\agent.exe" service)"},
      {"C:\\tab\\there\tagent.exe", "\"C:\\tab\\there\tagent.exe\" service"},
      {R"(C:\say "hi"\a.exe)", R"("C:\say \"hi\"\a.exe" service)"},
      {R"(C:\odd\" dir\a.exe)", R"("C:\odd\\\" dir\a.exe" service)"},
      {R"(C:\dir with blank\)", R"("C:\dir with blank\\" service)"},
  };
  for (const Case& c : cases) EXPECT_EQ(serviceCommandLine(serviceConfig(), c.exe), c.want) << c.exe;
}

// An executable copied into a home folder stays runnable under the unit:
// there the homes are read-only to the service instead of hidden.
TEST(SystemdUnit, KeepsAHomeCopyRunnable) {
  // systemd's ProtectHome=yes makes /home and /root appear empty to the service, so an executable
  // in either could not be started; hence one path from each.
  for (const char* exe : {"/home/ops/bin/agent", "/root/agent"}) {
    const std::string unit = systemdUnit(serviceConfig(), exe);
    EXPECT_THAT(unit, HasSubstr("\nProtectHome=read-only\n")) << exe;
    // The stricter line must be absent, not just preceded by the other: when a setting like this
    // is repeated in a unit, the last one counts.
    EXPECT_THAT(unit, Not(HasSubstr("ProtectHome=yes"))) << exe;
  }
  EXPECT_THAT(systemdUnit(serviceConfig(), "/usr/bin/agent"), HasSubstr("\nProtectHome=yes\n"));
}

// Service mode, as systemd starts it: the agent runs with its log in the
// file only, tells the notify socket it is ready, and stops on SIGTERM (or
// SIGINT, typed in a terminal).
class ServiceMode : public testing::Test {
 protected:
  // A datagram socket at address (a path, or "@name" for an abstract one).
  int listen(const std::string& address) {
    // Despite the name no listen call is made, as a datagram socket receives as soon as it is
    // bound. The caller closes the descriptor.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address.data(), address.size());
    // An abstract address starts with a zero byte, which NOTIFY_SOCKET writes as @. Its length is
    // part of the name, so len counts just the bytes of address: for "@ab" that is the offset of
    // sun_path plus 3. Passing the size of the whole struct would bind a different name, padded
    // with zeros.
    if (address[0] == '@') addr.sun_path[0] = '\0';
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
    return fd;
  }
  // The next datagram, or "<nothing>" after 30 s.
  static std::string receive(int fd) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in poll with a limit makes an agent that sends nothing fail the comparison instead
    // of hanging the test in recv.
    if (poll(&p, 1, 30000) != 1) return "<nothing>";
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
  }
  // Reads the file afresh at each call, so it can be polled while the agent writes. The text for a
  // missing file contains none of the lines searched for.
  std::string log() const { return base::ReadFile(tmp_ / "data/logs/agent.log").value_or("<no agent.log>"); }

  testsupport::TempDir tmp_;
};

TEST_F(ServiceMode, RunsUntilStoppedAndTellsSystemd) {
  struct Case {
    std::string notify;
    int stopSignal;
  };
  // The two forms of socket address are paired with the two stop signals. An abstract name does
  // not live in the temporary folder, so the process id keeps it apart from other test processes.
  const Case cases[] = {
      {tmp_ / "notify", SIGTERM},
      {"@qta-notify-" + std::to_string(getpid()), SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notify);
    // Removes the first round's log; its lines would otherwise satisfy begun() before the second
    // agent had written any.
    std::filesystem::remove_all(tmp_ / "data");
    // The socket has to be bound before the agent starts, or its READY=1 would find no receiver.
    int fd = listen(c.notify);
    std::map<std::string, std::string> env = {{"QUILLMERE_TALLY_AGENT_DIR", tmp_ / "data"},
                                              {"NOTIFY_SOCKET", c.notify}};
    Process agent({"service"}, env);
    ASSERT_TRUE(agent.Started());
    EXPECT_EQ(receive(fd), "READY=1");

    // One agent per computer, whatever its data directory.
    Ran second = run({"service"}, {{"QUILLMERE_TALLY_AGENT_DIR", tmp_ / "other-data"}});
    // The second agent has a data directory of its own, so only the lock can stop it. Process
    // gives every agent of this test the same lock, which is why the two collide here but not with
    // an agent installed on the computer.
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "service error: another Quillmere Tally Agent is already running on this computer\n");

    // Stopped once both tasks have begun, so their first lines come before the stop.
    auto begun = [&] {
      std::string l = log();
      return l.find("msg=\"config UI ") != std::string::npos && l.find("msg=\"relay started\"") != std::string::npos;
    };
    // Waits up to 30 seconds, 3000 rounds of 10 ms, and then goes on in any case; a log that never
    // got that far shows in the checks below.
    for (int i = 0; i < 3000 && !begun(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    agent.Signal(c.stopSignal);
    // This is the next datagram after READY=1, so it also shows that nothing else was sent in
    // between.
    EXPECT_EQ(receive(fd), "STOPPING=1");
    // Status 0 means the agent handled the signal and ended by itself; killed by SIGTERM it would
    // give 128 + 15 = 143.
    EXPECT_EQ(agent.Wait(30s), 0);
    EXPECT_EQ(agent.Stdout(), "");
    EXPECT_EQ(agent.Stderr(), "");
    EXPECT_THAT(log(), HasSubstr("level=INFO msg=\"agent initialised\" version=0.2.0"));
    // The stop is the last thing but the relay's own end.
    std::string full = log();
    // Searches from the end, and the line break in the pattern ties the match to a line ending
    // there. The tail therefore starts inside the "agent stopping" line, after its time.
    size_t stopping = full.rfind(" level=INFO msg=\"agent stopping\"\n");
    ASSERT_NE(stopping, std::string::npos) << full;
    std::string tail = full.substr(stopping);
    // Two line breaks with "relay stopped" at the end leave room for just these two lines, so
    // anything logged between or after them fails.
    EXPECT_TRUE(tail.ends_with(" level=INFO msg=\"relay stopped\"\n") && std::ranges::count(tail, '\n') == 2) << full;
    close(fd);
  }
}

TEST_F(ServiceMode, ReportsWhatKeepsItFromStarting) {
  // A plain file takes the name of the log folder, so creating that folder fails even for root,
  // which a folder without write permission would not ensure.
  ASSERT_FALSE(base::WriteFile(tmp_ / "logs", "in the way", 0600));
  Ran r = run({"service"}, {{"QUILLMERE_TALLY_AGENT_DIR", tmp_.Path().string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "service error: mkdir " + (tmp_ / "logs") + ": Not a directory\n");
}

}  // namespace

}  // namespace cmd
