// The words an operator types in a console, under Wine: through
// quillmere-tally-agent.com, the console-subsystem launcher that a command
// prompt finds before the GUI-subsystem exe, and straight to the exe.
//
// Wine passes a Linux program's pipes and files on to every Windows
// program, GUI-subsystem ones too, so output captured from the Linux side
// shows that the words and the exit status come through, not that a real
// command prompt would show them. The console cases therefore run in a
// console of their own (console-run.exe reads its screen back): there the
// text must arrive as characters, "─" as "─", not as the console's code
// page makes of UTF-8 bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "support/child.h"
#include "support/env.h"
#include "support/fixtures.h"
#include "wine.h"

using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;
using winetest::Ran;
using winetest::RunWine;
using winetest::WindowsPath;

namespace {

const std::string kRule = "\xe2\x94\x80";  // ─, probe's title rule
const std::string kVersionLine = "quillmere-tally-agent 0.2.0\n";

class WineConsole : public testing::Test {
 protected:
  void SetUp() override {
    const char* exe = std::getenv("QTA_WINE_AGENT");
    if (exe == nullptr || *exe == '\0') GTEST_SKIP() << "QTA_WINE_AGENT names no Windows agent (scripts/test-windows)";
    exe_ = exe;
    const std::string dir = exe_.substr(0, exe_.rfind('/') + 1);
    launcher_ = dir + "quillmere-tally-agent.com";
    consoleRun_ = dir + "console-run.exe";
    ASSERT_TRUE(std::filesystem::exists(launcher_)) << launcher_;
  }

  // What the Linux build of the agent answers to the same words: the text
  // is the same on both platforms.
  Ran Linux(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {QTA_BUILD_DIR "/quillmere-tally-agent"};
    argv.insert(argv.end(), words.begin(), words.end());
    auto child = testsupport::StartChild(argv, tmp_ / "linux.out", tmp_ / "linux.err");
    if (!child) return {};
    Ran r;
    r.status = child->Wait(std::chrono::seconds(60)).value_or(-1);
    r.out = base::ReadFile(tmp_ / "linux.out").value_or("");
    r.err = base::ReadFile(tmp_ / "linux.err").value_or("");
    return r;
  }

  // program with words in a console of its own: its exit status, and the
  // console's screen as out. console-run gives up on the program after
  // 120 s (status 124) and still shows the screen, so this waits longer.
  Ran InConsole(const std::string& program, const std::vector<std::string>& words) {
    std::vector<std::string> argv = {consoleRun_, WindowsPath(program)};
    argv.insert(argv.end(), words.begin(), words.end());
    return RunWine(argv, tmp_, std::chrono::seconds(180));
  }

  std::string exe_, launcher_, consoleRun_;
  testsupport::TempDir tmp_;
  testsupport::TempDir data_;  // an empty data folder: the probe reads no settings
  testsupport::EnvGuard dataDir_{"QUILLMERE_TALLY_AGENT_DIR", WindowsPath(data_.Path().string()).c_str()};
};

// The words through the launcher, its standard handles files: what the exe
// writes and its exit status come back unchanged, the command line's words
// too (quotes, blanks and non-ASCII letters).
TEST_F(WineConsole, LauncherPassesTheWordsTheOutputAndTheExitStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    int status;
  };
  const Case sameAsLinux[] = {
      {"help", {"help"}, 0},
      {"version", {"version"}, 0},
      {"unknown word with a blank and an accent", {"caf\xc3\xa9 au lait", "console"}, 2},
      {"quoted word", {"say \"hi\""}, 2},
      {"probe flag not defined", {"probe", "--bogus"}, 2},
  };
  for (const Case& c : sameAsLinux) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {WindowsPath(launcher_)};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    const Ran win = RunWine(argv, tmp_);
    const Ran lin = Linux(c.words);
    EXPECT_EQ(lin.status, c.status);
    EXPECT_EQ(win.status, c.status) << win.err;
    EXPECT_EQ(win.out, lin.out);
    EXPECT_EQ(win.err, lin.err);
  }
  EXPECT_EQ(RunWine({WindowsPath(launcher_), "version"}, tmp_).out, kVersionLine);

  // A probe that fails ends with status 1: nothing listens on the port.
  const Ran probe = RunWine(
      {WindowsPath(launcher_), "probe", "--port", std::to_string(testsupport::FreePort()), "--timeout", "5"}, tmp_);
  EXPECT_EQ(probe.status, 1) << probe.err;
  EXPECT_THAT(probe.out, HasSubstr("\n" + kRule + kRule + " company probe " + kRule));
  EXPECT_THAT(probe.out, EndsWith("\n3 of 3 probes failed.\n"));
  EXPECT_EQ(probe.err, "");
}

// In a console, through the launcher and straight to the exe (which then
// writes to its parent's console): the text on the screen is the text the
// agent wrote, box-drawing rule, dashes and accents included.
TEST_F(WineConsole, TextReachesAConsoleAsCharacters) {
  const std::string port = std::to_string(testsupport::FreePort());
  for (const std::string& program : {launcher_, exe_}) {
    SCOPED_TRACE(program);
    const Ran version = InConsole(program, {"version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, kVersionLine);

    const Ran probe = InConsole(program, {"probe", "--port", port, "--timeout", "5"});
    EXPECT_EQ(probe.status, 1) << probe.err;
    std::string rule;
    for (size_t i = std::string("company probe").size(); i < 60; i++) rule += kRule;
    EXPECT_THAT(probe.out, HasSubstr("\n" + kRule + kRule + " company probe " + rule + "\n"));
    EXPECT_THAT(probe.out, EndsWith("\n3 of 3 probes failed.\n"));

    const Ran unknown = InConsole(program, {"caf\xc3\xa9"});
    EXPECT_EQ(unknown.status, 2) << unknown.err;
    EXPECT_THAT(unknown.out, StartsWith("unknown command \"caf\xc3\xa9\"\n\nquillmere-tally-agent 0.2.0\n"));
  }
}

// The launcher starts the exe of its own folder, whatever PATH holds, and
// a command prompt finds it by the bare name: alone in a folder, with the
// build's exe on PATH, it says what it could not start and ends with 1;
// beside a copy of the exe it runs that one.
TEST_F(WineConsole, LauncherStartsTheExeInItsOwnFolderFoundByTheBareName) {
  testsupport::TempDir folder;
  std::filesystem::copy_file(launcher_, folder.Path() / "quillmere-tally-agent.com");
  const std::string buildDir = WindowsPath(exe_.substr(0, exe_.rfind('/')));
  testsupport::EnvGuard path("WINEPATH", buildDir.c_str());
  const std::string typed = "cd /d " + WindowsPath(folder.Path().string()) + " && quillmere-tally-agent version";

  const Ran alone = RunWine({"cmd", "/c", typed}, tmp_);
  EXPECT_EQ(alone.status, 1);
  EXPECT_EQ(alone.out, "");
  EXPECT_THAT(alone.err, StartsWith("quillmere-tally-agent: cannot start " +
                                    WindowsPath((folder.Path() / "quillmere-tally-agent.exe").string()) + ": "));

  std::filesystem::copy_file(exe_, folder.Path() / "quillmere-tally-agent.exe");
  const Ran paired = RunWine({"cmd", "/c", typed}, tmp_);
  EXPECT_EQ(paired.status, 0) << paired.err;
  EXPECT_EQ(paired.out, kVersionLine);

  // Named as the exe, it would start itself over and over: it refuses.
  testsupport::TempDir misnamed;
  const std::filesystem::path asExe = misnamed.Path() / "quillmere-tally-agent.exe";
  std::filesystem::copy_file(launcher_, asExe);
  const Ran self = RunWine({WindowsPath(asExe.string()), "version"}, tmp_);
  EXPECT_EQ(self.status, 1);
  EXPECT_EQ(self.out, "");
  EXPECT_EQ(self.err, "quillmere-tally-agent: " + WindowsPath(asExe.string()) +
                          " is the console launcher, not the agent: name it quillmere-tally-agent.com\n");
}

}  // namespace
