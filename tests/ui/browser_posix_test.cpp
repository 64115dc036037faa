// OpenBrowser with a stand-in xdg-open that records how it was started.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/text.h"
#include "support/env.h"
#include "support/fixtures.h"
#include "ui/server.h"

namespace uitest {
namespace {

using namespace std::chrono_literals;

// Writes its argument count, each argument in brackets, and its blocked and
// ignored signal sets into "opened" beside itself.
constexpr const char* kFakeOpener = R"(#!/bin/sh
out="$(dirname "$0")/opened"
{
  echo "$#"
  for a in "$@"; do printf '[%s]\n' "$a"; done
  grep -E '^Sig(Blk|Ign):' /proc/$$/status
} > "$out.tmp" && mv "$out.tmp" "$out"
)";

TEST(OpenBrowserTest, StartsTheOpenerWithTheURLAsOneArgumentAndCleanSignals) {
  testsupport::TempDir dir;
  ASSERT_FALSE(base::WriteFile(dir / "xdg-open", kFakeOpener, 0755));
  std::string path = dir.Path().string() + ":/usr/bin:/bin";
  testsupport::EnvGuard env("PATH", path.c_str());

  // As in console mode: SIGINT and SIGTERM blocked, and a signal ignored.
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  struct sigaction ignore {
  }, oldUSR1{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR1, &ignore, &oldUSR1);
  const std::string url = R"(http://127.0.0.1:9765/?a=1&b=$(touch pwned) ;echo 'q' "z")";
  base::Error err = ui::OpenBrowser(url);
  sigaction(SIGUSR1, &oldUSR1, nullptr);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ASSERT_FALSE(err) << err.Message();

  std::string opened;
  for (int i = 0; i < 1000 && opened.empty(); i++) {
    opened = base::ReadFile(dir / "opened").value_or("");
    if (opened.empty()) std::this_thread::sleep_for(10ms);
  }
  std::vector<std::string_view> lines = base::Split(opened, "\n");
  ASSERT_EQ(lines.size(), 5u) << opened;
  EXPECT_EQ(lines[0], "1");
  EXPECT_EQ(lines[1], "[" + url + "]");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
#ifdef __SANITIZE_THREAD__
  // The thread sanitizer's own posix_spawnp now and then hands the child its
  // block-everything mask; the signal state is checked in the other builds.
  return;
#endif
  EXPECT_EQ(lines[2], "SigBlk:\t0000000000000000");
  // Signals 1 to 31 all have their default handling. (The C library's own
  // two signals, 32 and 33, are its business.)
  ASSERT_TRUE(lines[3].starts_with("SigIgn:\t"));
  EXPECT_EQ(std::stoull(std::string(lines[3].substr(8)), nullptr, 16) & 0x7fffffff, 0u) << lines[3];
}

TEST(OpenBrowserTest, AMissingOpenerIsAnError) {
  testsupport::TempDir dir;
  testsupport::EnvGuard env("PATH", dir.Path().c_str());
  base::Error err = ui::OpenBrowser("http://127.0.0.1:9765");
  EXPECT_EQ(err.Message(), "exec: \"xdg-open\": executable file not found in $PATH");
}

}  // namespace
}  // namespace uitest
