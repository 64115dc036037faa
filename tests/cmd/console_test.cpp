/*
 * Starts the agent as a separate process and checks what an operator would see: the exact text on
 * stdout, the log lines on stderr, their copy in logs/agent.log and the exit status. Each test has
 * a data directory of its own, handed over in the environment, and puts a config.json there first
 * where settings matter. Tests that expect a running agent wait for the last words of the banner,
 * compare the output, then send a signal and wait for the exit. One agent may run per computer, so
 * each must have ended before the next can start.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "process.h"
#include "support/env.h"
#include "support/fixtures.h"

using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

// The whole of stdout when the default port is used. It is compared for equality, so one more line
// on stdout fails the test.
const std::string kBanner = "\n  Settings: http://127.0.0.1:9765\n  Ctrl-C to stop.\n\n";

class Console : public testing::Test {
 protected:
  std::map<std::string, std::string> env() const { return {{"QUILLMERE_TALLY_AGENT_DIR", dir_}}; }
  // A missing file yields a marker, not an empty string, so it cannot pass for an empty log.
  std::string log() const { return base::ReadFile(dir_ + "/logs/agent.log").value_or("<no agent.log>"); }

  testsupport::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it: members are initialised in order of
  // declaration.
  const std::string dir_ = tmp_.Path().string();
};

TEST_F(Console, RunsUntilInterruptedAndRefusesASecondCopy) {
  Process agent({"console", "ignored", "--words"}, env());
  ASSERT_TRUE(agent.Started());
  // Waiting for the banner's last words lets the comparison below see all of it, not a part still
  // on its way through the pipe.
  ASSERT_TRUE(agent.WaitForStdout("Ctrl-C to stop.\n\n", 30s)) << agent.Stderr();
  EXPECT_EQ(agent.Stdout(), kBanner);
  // The log lines came before the banner, but through another pipe.
  ASSERT_TRUE(agent.WaitForStderr("msg=\"not configured yet\"", 30s)) << agent.Stderr();
  EXPECT_THAT(agent.Stderr(), HasSubstr("level=INFO msg=\"agent initialised\" version=0.2.0 config=" + dir_ +
                                        "/config.json secret_storage="));
  EXPECT_THAT(agent.Stderr(), HasSubstr("level=WARN msg=\"not configured yet\" reason=\"Quillmere server URL is not "
                                        "set; client id is not set; client secret is not set\" "
                                        "settings_url=http://127.0.0.1:9765\n"));
  // The relay's and the console's tasks start beside the banner; once both
  // have said so, the agent logs nothing more while idle and unconfigured.
  auto startedBoth = [&] {
    std::string err = agent.Stderr();
    return err.find("msg=\"relay started\"") != std::string::npos && err.find("msg=\"config UI ") != std::string::npos;
  };
  // At most 3000 rounds of 10 ms, about 30 s. Running out of rounds is not itself a failure.
  for (int i = 0; i < 3000 && !startedBoth(); ++i) std::this_thread::sleep_for(10ms);
  std::string logBefore = log();
  // The file must hold the same bytes as stderr. The two are read one after the other, so this
  // needs logging to have gone quiet.
  EXPECT_EQ(logBefore, agent.Stderr());

  // One agent per computer: a second copy is refused before anything is
  // built or logged, with the same data directory spelt differently and
  // with a data directory of its own.
  testsupport::TempDir otherDir;
  // The first path is the running agent's own directory, the second an empty one. Neither
  // comparing path texts nor a lock inside the data directory would be enough to refuse both.
  for (const std::string& dir : {dir_ + "/./", otherDir.Path().string()}) {
    SCOPED_TRACE(dir);
    Ran second = run({"console"}, {{"QUILLMERE_TALLY_AGENT_DIR", dir}});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "could not start: another Quillmere Tally Agent is already running on this computer\n");
  }
  EXPECT_EQ(log(), logBefore);
  EXPECT_TRUE(std::filesystem::is_empty(otherDir.Path()));

  // A second interrupt while stopping changes nothing.
  agent.Signal(SIGINT);
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(30s), 0) << agent.Stderr();
  // The stop: the agent says so, then the relay's loop ends.
  std::string err = agent.Stderr();
  size_t stopping = err.rfind(" level=INFO msg=\"agent stopping\"\n");
  ASSERT_NE(stopping, std::string::npos) << err;
  // The text found above ends in a line feed, so this find lands on that one and the rest begins
  // with the next line. A single line feed counted in it then proves that exactly one line
  // follows.
  std::string after = err.substr(err.find('\n', stopping) + 1);
  EXPECT_TRUE(after.starts_with("time=") && after.ends_with(" level=INFO msg=\"relay stopped\"\n") &&
              std::ranges::count(after, '\n') == 1)
      << err;
  EXPECT_EQ(log(), agent.Stderr());

  // The lock went with the process.
  Process next({"console"}, env());
  // A lock left behind would have this copy refused, and the wait would fail.
  ASSERT_TRUE(next.WaitForStdout("Ctrl-C to stop.\n\n", 30s)) << next.Stderr();
  next.Signal(SIGTERM);
  EXPECT_EQ(next.Wait(30s), 0);
  EXPECT_THAT(next.Stderr(), HasSubstr("msg=\"agent stopping\""));
}

TEST_F(Console, EveryForegroundWordRunsTheConsoleAndTermStopsIt) {
  // WriteFile returns an error that tests true on failure, so ASSERT_FALSE means the file was
  // written.
  ASSERT_FALSE(base::WriteFile(dir_ + "/config.json", R"({"ui":{"port":8123}})", 0600));
  // The first two differ: no argument at all, and one argument of length zero.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {""}, {"tray"}, {"run"}, {"foreground"}}) {
    SCOPED_TRACE(args.empty() ? "no word" : "\"" + args[0] + "\"");
    Process agent(args, env());
    ASSERT_TRUE(agent.WaitForStdout("Ctrl-C to stop.\n\n", 30s)) << agent.Stderr();
    EXPECT_EQ(agent.Stdout(), "\n  Settings: http://127.0.0.1:8123\n  Ctrl-C to stop.\n\n");
    agent.Signal(SIGTERM);
    // Waiting for the exit also frees the lock for the next round.
    EXPECT_EQ(agent.Wait(30s), 0);
  }
}

TEST_F(Console, ReportsALogDirectoryThatCannotBeMade) {
  // A plain file takes the name, so no directory can be made there.
  ASSERT_FALSE(base::WriteFile(dir_ + "/logs", "in the way", 0600));
  Ran r = run({"console"}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "could not start: mkdir " + dir_ + "/logs: Not a directory\n");
}

TEST_F(Console, BrokenSettingsAreLoggedAndTheAgentRuns) {
  // The JSON is well formed but has a string where a number belongs. The defaults then apply, so
  // the banner is the usual one.
  ASSERT_FALSE(base::WriteFile(dir_ + "/config.json", "{\"tally\": {\"port\": \"ninety\"}}", 0600));
  Process agent({"console"}, env());
  ASSERT_TRUE(agent.WaitForStdout("Ctrl-C to stop.\n\n", 30s)) << agent.Stderr();
  EXPECT_EQ(agent.Stdout(), kBanner);
  ASSERT_TRUE(agent.WaitForStderr("msg=\"not configured yet\"", 30s)) << agent.Stderr();
  EXPECT_THAT(agent.Stderr(), HasSubstr("level=ERROR msg=\"could not read settings; starting with defaults\" path=" +
                                        dir_ + "/config.json error=\"parse " + dir_ + "/config.json: json: "));
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(30s), 0);
}

// The settings address is printed only where the console listens; a port
// it cannot take (held by another program, or beyond 65535 in the file,
// which is never turned into another port) is named with the reason.
TEST_F(Console, SaysTheSettingsPageIsUnavailableWhenTheConsoleCannotListen) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  // Zeroed, so the port is 0 and bind lets the system choose a free one, which getsockname reads
  // back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // On Linux a socket that is only bound would not keep out another one if both set SO_REUSEADDR;
  // a listening one does.
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string taken = std::to_string(ntohs(addr.sin_port));
  struct Case {
    std::string port, why;
  };
  // The second port is 4294967296 + 36575, so a value cut to 32 or 16 bits would become the valid
  // port 36575 and the console would listen there unasked.
  const Case cases[] = {
      {taken, "config UI could not bind http://127.0.0.1:" + taken + ": listen tcp 127.0.0.1:" + taken +
                  ": bind: address already in use"},
      {"4295003871",
       "config UI could not bind http://127.0.0.1:4295003871: invalid port 4295003871 in the ui.port "
       "setting (ports run from 1 to 65535)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    // The port goes in without quotes, as a JSON number, so the large one is well-formed JSON too.
    ASSERT_FALSE(base::WriteFile(dir_ + "/config.json", R"({"ui":{"port":)" + c.port + "}}", 0600));
    Process agent({"console"}, env());
    ASSERT_TRUE(agent.WaitForStdout("Ctrl-C to stop.\n\n", 30s)) << agent.Stderr();
    EXPECT_EQ(agent.Stdout(), "\n  The settings page is unavailable: " + c.why + "\n  To use another port, set it in " +
                                  dir_ + "/config.json (for example \"ui\": {\"port\": 9766}) and start the agent " +
                                  "again.\n  Ctrl-C to stop.\n\n");
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(30s), 0);
    EXPECT_EQ(base::ReadFile(dir_ + "/config.json").value_or(""), R"({"ui":{"port":)" + c.port + "}}")
        << "the port stays as written";
  }
  close(holder);
}

}  // namespace
