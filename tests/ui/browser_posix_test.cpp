// OpenBrowser with a stand-in xdg-open that records how it was started.

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/text.h"
#include "support/env.h"
#include "support/fixtures.h"
#include "support/signals.h"
#include "ui/server.h"

namespace uitest {
namespace {

using namespace std::chrono_literals;

// Writes its argument count, each argument in brackets, and its blocked and
// ignored signal sets into "opened" beside itself.
const std::string kFakeOpener = std::string(R"(#!/bin/sh
out="$(dirname "$0")/opened"
{
  echo "$#"
  for a in "$@"; do printf '[%s]\n' "$a"; done
  )") + testsupport::kReportSignals +
                                R"(
} > "$out.tmp" && mv "$out.tmp" "$out"
)";

TEST(OpenBrowserTest, StartsTheOpenerWithTheURLAsOneArgumentAndCleanSignals) {
  testsupport::TempDir dir;
  ASSERT_FALSE(base::WriteFile(dir / "xdg-open", kFakeOpener, 0755));
  std::string path = dir.Path().string() + ":/usr/bin:/bin";
  testsupport::EnvGuard env("PATH", path.c_str());

  // A shell would split this at the ampersand, semicolon and space and run the touch command.
  // Arriving whole inside one pair of brackets shows that no shell parsed it.
  const std::string url = R"(http://127.0.0.1:9765/?a=1&b=$(touch pwned) ;echo 'q' "z")";
  auto open = [&] {
    testsupport::ConsoleSignals console;
    return ui::OpenBrowser(url);
  };
  base::Error err = open();
  ASSERT_FALSE(err) << err.Message();

  std::string opened;
  // The opener may still be running when OpenBrowser returns, so this polls for up to 1000 × 10
  // ms, about ten seconds. The script renames a finished file into place, so non-empty content is
  // complete.
  for (int i = 0; i < 1000 && opened.empty(); i++) {
    opened = base::ReadFile(dir / "opened").value_or("");
    if (opened.empty()) std::this_thread::sleep_for(10ms);
  }
  std::vector<std::string_view> lines = base::Split(opened, "\n");
  ASSERT_EQ(lines.size(), 5u) << opened;
  EXPECT_EQ(lines[0], "1");
  EXPECT_EQ(lines[1], "[" + url + "]");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  testsupport::ExpectCleanSignals(opened.substr(opened.find("SigBlk:")));
}

TEST(OpenBrowserTest, AMissingOpenerIsAnError) {
  testsupport::TempDir dir;
  // PATH holds only the empty directory, so the lookup has nothing to find.
  testsupport::EnvGuard env("PATH", dir.Path().c_str());
  base::Error err = ui::OpenBrowser("http://127.0.0.1:9765");
  EXPECT_EQ(err.Message(), "exec: \"xdg-open\": executable file not found in $PATH");
}

}  // namespace
}  // namespace uitest
