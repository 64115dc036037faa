/*
 * Checks the logger from end to end: what a set-up writes to the log file, to standard error and
 * to the ring in memory, and what happens when an output fails. A typical test makes a temporary
 * folder, calls Setup with a log folder, a console flag, a debug flag and a ring size, logs
 * through the free functions, closes the returned closer and compares the file with the ring. The
 * logger belongs to the whole process, so a successful Setup replaces the one before it, and a
 * test that reads a ring first installs its own.
 */
#include "logging/setup.h"

#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"

#include "logging/handler.h"
#include "logging/log.h"
#include "testutil.h"

using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

// Empty parts are dropped because a log ends in a newline: "a\nb\n" splits into "a", "b" and an
// empty part, and gives two lines. The size is then the number of records.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto part : base::Split(text, "\n")) {
    if (!part.empty()) out.emplace_back(part);
  }
  return out;
}

// The whole of a death test's standard error matches pattern (ECMAScript:
// the one regular expression syntax on every platform).
MATCHER_P(MatchesWhole, pattern, "matches " + std::string(pattern)) {
  return std::regex_match(arg, std::regex(pattern));
}

TEST(Logger, BeforeSetupWritesToStandardErrorAtInfo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, as the tray and the probe are
  EXPECT_EXIT(
      {
        logging::Debug("hidden detail");
        logging::Info("tray started", {{"port", 9765}});
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), MatchesWhole("time=[-0-9T:.+Z]+ level=INFO msg=\"tray started\" port=9765\r?\n"));
}

TEST(Setup, WritesTheFileAndTheRingAlike) {
  TempDir dir;
  std::string logDir = dir / "data/logs";
  auto installed = logging::Setup(logDir, false, false, 0);
  ASSERT_TRUE(installed) << installed.error().Message();
  ASSERT_TRUE(installed->closer);
  // The ring size passed above was 0, which selects the default of 500 entries.
  EXPECT_EQ(installed->ring->Capacity(), 500u);

  logging::Debug("not at info");
  logging::Info("agent initialised", {{"version", "0.2.0"}, {"config", "/x/config.json"}});
  // One key given twice: the file's line keeps both pairs in order, while the ring's Attrs is
  // looked up by key and ends with the last value alone.
  logging::Warn("twice", {{"k", "first"}, {"k", "second"}});
  logging::Error("failed", {{"error", base::Wrap(base::New("refused"), "dial")}});
  EXPECT_FALSE(logging::Enabled(logging::Level::Debug));
  // Closed before the file is read back, so the checks below see the finished log.
  ASSERT_FALSE(installed->closer->Close());

  auto file = lines(base::ReadFile(logDir + "/agent.log").value());
  ASSERT_EQ(file.size(), 3u);
  EXPECT_THAT(file[0], HasSubstr(" level=INFO msg=\"agent initialised\" version=0.2.0 config=/x/config.json"));
  EXPECT_THAT(file[1], HasSubstr(" level=WARN msg=twice k=first k=second"));
  EXPECT_THAT(file[2], HasSubstr(" level=ERROR msg=failed error=\"dial: refused\""));

  auto entries = installed->ring->Entries(0);
  ASSERT_EQ(entries.size(), 3u);
  // Numbers start at 1, and the debug line dropped above used none up.
  EXPECT_EQ(entries[0].Seq, 1u);
  EXPECT_EQ(entries[0].Level, "INFO");
  EXPECT_EQ(entries[0].Attrs.at("version"), "0.2.0");
  EXPECT_EQ(entries[1].Attrs.size(), 1u);
  EXPECT_EQ(entries[1].Attrs.at("k"), "second");
  EXPECT_EQ(entries[2].Attrs.at("error"), "dial: refused");
  EXPECT_EQ(entries[2].Level, "ERROR");

  // The same file is appended to by the next set-up.
  auto again = logging::Setup(logDir, false, true, 0);
  ASSERT_TRUE(again);
  logging::Debug("now at debug");
  ASSERT_FALSE(again->closer->Close());
  file = lines(base::ReadFile(logDir + "/agent.log").value());
  // Three lines from the first set-up and one from the second. The ring is not carried over: the
  // new one holds just the debug entry.
  ASSERT_EQ(file.size(), 4u);
  EXPECT_THAT(file[3], HasSubstr(" level=DEBUG msg=\"now at debug\""));
  EXPECT_EQ(again->ring->Entries(0).size(), 1u);
}

TEST(Setup, ConsoleCopiesLinesToStandardErrorAndNothingElseWithoutOutputs) {
  TempDir dir;
  {
    StderrCapture err;
    auto installed = logging::Setup(dir / "logs", true, false, 0);
    ASSERT_TRUE(installed);
    logging::Info("to both", {{"n", 1}});
    // Text() also puts the real standard error back, so it has to come after the logging call; a
    // line logged later would miss the capture.
    std::string text = err.Text();
    ASSERT_FALSE(installed->closer->Close());
    EXPECT_EQ(text, base::ReadFile(dir / "logs/agent.log").value());
    EXPECT_THAT(text, HasSubstr("msg=\"to both\" n=1\n"));
  }
  {
    StderrCapture err;
    auto installed = logging::Setup("", false, false, 0);
    ASSERT_TRUE(installed);
    // Without a log folder there is no file to close, so closer is null and callers must test it
    // before use.
    EXPECT_FALSE(installed->closer);
    logging::Info("nowhere");
    EXPECT_EQ(err.Text(), "");
    EXPECT_EQ(installed->ring->Entries(0).size(), 1u);
  }
}

TEST(Setup, FailsWhenTheLogDirectoryCannotBeMade) {
  TempDir dir;
  // A plain file stands where a folder is needed, so "blocker/logs" cannot be made whatever rights
  // the user has.
  ASSERT_FALSE(base::WriteFile(dir / "blocker", "x", 0600));
  auto before = logging::Setup("", false, false, 0);
  ASSERT_TRUE(before);
  auto installed = logging::Setup(dir / "blocker/logs", false, false, 0);
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error().Message(), HasSubstr("mkdir " + dir / "blocker"));
  logging::Info("still the old logger");
  // A failed Setup leaves the installed logger alone: the line lands in the ring of the set-up
  // before it.
  EXPECT_EQ(before->ring->Entries(0).size(), 1u);
}

// An output that always fails.
class Broken : public logging::Writer {
 public:
  base::Error Write(std::string_view) override { return base::New("disk full"); }
};
class Collect : public logging::Writer {
 public:
  base::Error Write(std::string_view data) override {
    text += data;
    return {};
  }
  std::string text;
};

TEST(FanOut, AFailedWriteSkipsTheLaterOutputs) {
  auto broken = std::make_shared<Broken>();
  auto first = std::make_shared<Collect>(), second = std::make_shared<Collect>();
  logging::FanOut ok({first, second});
  EXPECT_FALSE(ok.Write("a\n"));
  EXPECT_EQ(second->text, "a\n");
  // Outputs are written in the order given: "b\n" reaches first, stops at broken with its error,
  // and never gets to second, which still holds "a\n".
  logging::FanOut failing({first, broken, second});
  EXPECT_EQ(failing.Write("b\n").Message(), "disk full");
  EXPECT_EQ(first->text, "a\nb\n");
  EXPECT_EQ(second->text, "a\n");
  // With no outputs a write succeeds.
  EXPECT_FALSE(logging::FanOut({}).Write("c\n"));
}

TEST(Setup, ManyThreadsLogWholeLinesAndEveryRecordOnce) {
  TempDir dir;
  // Room for 1000 entries, more than the 4 × 100 records logged, so none is pushed out and the
  // ring can be checked in full.
  auto installed = logging::Setup(dir.Path().string(), false, false, 1000);
  ASSERT_TRUE(installed);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        // The padding is the last attribute, so a line that ends in all 100 x's was not cut short
        // or broken into by another thread.
        for (int i = 0; i < 100; ++i) logging::Info("busy", {{"thread", t}, {"i", i}, {"pad", std::string(100, 'x')}});
      });
    }
    // Reads the ring while the writers fill it. The threads join at the end of this block, before
    // the file is closed and counted.
    std::jthread reader([&] {
      for (int i = 0; i < 50; ++i) (void)installed->ring->EntriesSince(0, 10);
    });
  }
  ASSERT_FALSE(installed->closer->Close());
  auto file = lines(base::ReadFile(dir / "agent.log").value());
  ASSERT_EQ(file.size(), 400u);
  for (const auto& l : file) EXPECT_TRUE(l.ends_with(std::string(100, 'x'))) << l;
  auto entries = installed->ring->Entries(0);
  ASSERT_EQ(entries.size(), 400u);
  // Entries come oldest first with numbers 1 to 400, so a lost, repeated or reordered record shows
  // here.
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].Seq, i + 1);
}

}  // namespace
