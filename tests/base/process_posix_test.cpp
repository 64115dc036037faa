// base::Process: what a started program gets (arguments, environment,
// streams, signal state), what comes back (status, output, start errors),
// and how a child ends (stopped, killed with its holder or its starter).
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/process.h"
#include "base/text.h"
#include "support/env.h"
#include "support/fixtures.h"
#include "support/signals.h"

namespace {

using namespace std::chrono_literals;

base::Command shell(const std::string& script, std::vector<std::string> args = {}) {
  base::Command cmd{.argv = {"sh", "-c", script, "sh"}, .out = base::Stream::Capture, .err = base::Stream::Capture};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  return cmd;
}

TEST(Process, ArgumentsReachTheProgramAsTheyAre) {
  testsupport::TempDir dir;
  const std::string pwned = dir / "pwned";
  auto p = base::Process::Start(
      shell(R"(printf '[%s]' "$@"; printf 'to stderr' >&2; exit 3)", {"a b", "$(touch " + pwned + ")", "", "'\""}));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Wait(), 3);
  EXPECT_EQ(p->Output(), "[a b][$(touch " + pwned + ")][]['\"]");
  EXPECT_EQ(p->ErrorOutput(), "to stderr");
  EXPECT_FALSE(std::filesystem::exists(pwned));
}

TEST(Process, StatusIsTheExitCodeOr128PlusTheSignal) {
  const std::pair<const char*, int> cases[] = {
      {"exit 0", 0},
      {"exit 7", 7},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const auto& [script, status] : cases) {
    SCOPED_TRACE(script);
    auto p = base::Process::Start(shell(script));
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->Wait(), status);
    EXPECT_FALSE(p->Running());
    EXPECT_EQ(p->Wait(), status);  // again: the same, without waiting
  }
}

TEST(Process, StartErrorsNameTheProgramAndCarryTheSystemsCode) {
  testsupport::TempDir dir;
  ASSERT_FALSE(base::WriteFile(dir / "plain.txt", "not a program", 0644));
  struct Case {
    base::Command cmd;
    std::string want;
    int code;  // the system error the chain carries; 0: none
  };
  const Case cases[] = {
      {{.argv = {"qta-no-such-program", "x"}},
       R"(exec: "qta-no-such-program": executable file not found in $PATH)",
       ENOENT},
      {{.argv = {dir / "plain.txt"}}, "exec: " + base::Quote(dir / "plain.txt") + ": Permission denied", EACCES},
      {{.argv = {dir / "missing"}}, "exec: " + base::Quote(dir / "missing") + ": No such file or directory", ENOENT},
      {{.argv = {dir.Path().string()}}, "exec: " + base::Quote(dir.Path().string()) + ": Permission denied", EACCES},
      {{.argv = {"true"}, .out = base::Stream::File, .outFile = dir / "no/such/dir/out"},
       "open " + (dir / "no/such/dir/out") + ": No such file or directory",
       ENOENT},
      {{}, "exec: no command", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto p = base::Process::Start(c.cmd);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), c.want);
    if (c.code != 0) {
      EXPECT_TRUE(base::HasSysError(p.error(), c.code));
    }
  }
}

TEST(Process, TheEnvironmentIsThisProcesssOrTheOneGiven) {
  testsupport::EnvGuard mine("QTA_PROCESS_TEST", "inherited");
  auto inherited = base::Process::Start(shell(R"(printf '%s' "$QTA_PROCESS_TEST")"));
  ASSERT_TRUE(inherited) << inherited.error().Message();
  EXPECT_EQ(inherited->Wait(), 0);
  EXPECT_EQ(inherited->Output(), "inherited");

  // The program is still found on this process's PATH.
  base::Command cmd = shell(R"(printf '%s|%s|%s' "$A" "${QTA_PROCESS_TEST-unset}" "${HOME-unset}")");
  cmd.env = std::vector<std::string>{"A=1 = 2"};
  auto given = base::Process::Start(cmd);
  ASSERT_TRUE(given) << given.error().Message();
  EXPECT_EQ(given->Wait(), 0);
  EXPECT_EQ(given->Output(), "1 = 2|unset|unset");
}

TEST(Process, StreamsGoWhereTheCommandSays) {
  testsupport::TempDir dir;
  ASSERT_FALSE(base::WriteFile(dir / "out", "old text that must go", 0644));
  auto files = base::Process::Start({.argv = {"sh", "-c", "echo out; echo err >&2"},
                                     .out = base::Stream::File,
                                     .err = base::Stream::File,
                                     .outFile = dir / "out",
                                     .errFile = dir / "err"});
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(files->Wait(), 0);
  EXPECT_EQ(base::ReadFile(dir / "out").value_or(""), "out\n");
  EXPECT_EQ(base::ReadFile(dir / "err").value_or(""), "err\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "err").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(files->Output(), "");  // nothing captured

  // Standard input reads nothing: cat ends at once.
  auto nothing = base::Process::Start(
      {.argv = {"cat"}, .nullInput = true, .out = base::Stream::Capture, .err = base::Stream::Null});
  ASSERT_TRUE(nothing) << nothing.error().Message();
  EXPECT_EQ(nothing->Wait(10s), std::optional<int>(0));
  EXPECT_EQ(nothing->Output(), "");

  // More than a pipe holds, while the child is still writing.
  auto large = base::Process::Start(shell("head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2"));
  ASSERT_TRUE(large) << large.error().Message();
  EXPECT_EQ(large->Wait(), 0);
  EXPECT_EQ(large->Output().size(), 1000000u);
  EXPECT_EQ(large->ErrorOutput().size(), 300000u);
}

TEST(Process, TheProgramGetsCleanSignals) {
  auto start = [] {
    testsupport::ConsoleSignals console;
    return base::Process::Start(shell(testsupport::kReportSignals));
  };
  auto p = start();
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->Wait(), 0) << p->ErrorOutput();
  testsupport::ExpectCleanSignals(p->Output());
}

TEST(Process, StopAsksFirstAndKillsAfterTheGrace) {
  auto polite = base::Process::Start({.argv = {"sleep", "30"}});
  ASSERT_TRUE(polite) << polite.error().Message();
  EXPECT_TRUE(polite->Running());
  EXPECT_EQ(polite->Wait(50ms), std::nullopt);
  EXPECT_EQ(polite->Stop(10s), 128 + SIGTERM);

  auto deaf = base::Process::Start(shell("trap '' TERM; echo ready; exec sleep 30"));
  ASSERT_TRUE(deaf) << deaf.error().Message();
  for (int i = 0; i < 1000 && deaf->Output().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(deaf->Output(), "ready\n");  // SIGTERM is ignored from here on
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(deaf->Stop(300ms), 128 + SIGKILL);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(deaf->Stop(10s), 128 + SIGKILL);  // once collected, nothing more is sent
  deaf->Signal(SIGTERM);
  EXPECT_FALSE(deaf->Running());
}

// Whether the process pid is gone (not even a zombie left to collect).
bool gone(int pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Process, AChildEndsWithItsHolder) {
  int pid = 0;
  {
    auto p = base::Process::Start({.argv = {"sleep", "30"}});
    ASSERT_TRUE(p) << p.error().Message();
    pid = p->Pid();
    base::Process moved = std::move(*p);  // the holder moves with it
    EXPECT_TRUE(moved.Running());
  }
  EXPECT_TRUE(gone(pid));
}

TEST(Process, AChildEndsWithItsStarterWhenAsked) {
  std::optional<base::Process> tied, free;
  std::thread([&] {
    if (auto p = base::Process::Start({.argv = {"sleep", "30"}, .endWithStarter = true})) tied.emplace(std::move(*p));
    if (auto p = base::Process::Start({.argv = {"sleep", "30"}})) free.emplace(std::move(*p));
  }).join();
  ASSERT_TRUE(tied && free);
  EXPECT_EQ(tied->Wait(10s), std::optional<int>(128 + SIGKILL));
  EXPECT_EQ(free->Wait(200ms), std::nullopt);
}

}  // namespace
