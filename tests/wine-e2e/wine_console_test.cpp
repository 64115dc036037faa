// The words an operator types in a console, under Wine.
//
// Wine passes a Linux program's pipes and files on to every Windows
// program, GUI-subsystem ones too, so output captured from the Linux side
// does not show what a console shows. The cases run in a console of their
// own (console-run.exe reads its screen back): there the text must arrive
// as characters, "─" as "─", not as the console's code page makes of
// UTF-8 bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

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
    consoleRun_ = exe_.substr(0, exe_.rfind('/') + 1) + "console-run.exe";
  }

  // program with words in a console of its own: its exit status, and the
  // console's screen as out.
  Ran InConsole(const std::string& program, const std::vector<std::string>& words) {
    std::vector<std::string> argv = {consoleRun_, WindowsPath(program)};
    argv.insert(argv.end(), words.begin(), words.end());
    return RunWine(argv, tmp_);
  }

  std::string exe_, consoleRun_;
  testsupport::TempDir tmp_;
  testsupport::TempDir data_;  // an empty data folder: the probe reads no settings
  testsupport::EnvGuard dataDir_{"QUILLMERE_TALLY_AGENT_DIR", WindowsPath(data_.Path().string()).c_str()};
};

// The text on the screen is the text the agent wrote, box-drawing rule,
// dashes and accents included.
TEST_F(WineConsole, TextReachesAConsoleAsCharacters) {
  const std::string port = std::to_string(testsupport::FreePort());
  const std::string& program = exe_;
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

}  // namespace
