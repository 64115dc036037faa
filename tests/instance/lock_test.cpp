#include "instance/lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/env.h"
#include "support/fixtures.h"

namespace {

constexpr const char* kRefusal = "another Quillmere Tally Agent is already running on this computer";

// Points QUILLMERE_TALLY_AGENT_DIR at a fresh directory for one test, so
// tests never meet another agent's lock.
class DataDir {
 public:
  DataDir() : path_(tmp_.Path().string()), env_("QUILLMERE_TALLY_AGENT_DIR", path_.c_str()) {}
  void Use(const std::string& dir) { env_.Set(dir.c_str()); }
  const std::string& path() const { return path_; }

 private:
  testsupport::TempDir tmp_;
  std::string path_;
  testsupport::EnvGuard env_;
};

TEST(Instance, OneAgentPerDataDirectory) {
  DataDir dir;
  auto first = instance::Acquire();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->Held());

  // Other spellings of the same directory meet the same lock.
  std::filesystem::create_symlink(dir.path(), dir.path() + "-link");
  for (const std::string& spelling : {dir.path(), dir.path() + "/", dir.path() + "/./", dir.path() + "-link"}) {
    dir.Use(spelling);
    auto second = instance::Acquire();
    ASSERT_FALSE(second) << spelling;
    EXPECT_EQ(second.error().Message(), kRefusal);
    EXPECT_TRUE(base::Is(second.error(), instance::ErrAlreadyRunning()));
  }
  std::filesystem::remove(dir.path() + "-link");

  dir.Use(dir.path() + "/other");  // another directory: another lock
  EXPECT_TRUE(instance::Acquire());

  dir.Use(dir.path());
  instance::Lock moved = std::move(*first);
  EXPECT_FALSE(first->Held());
  first->Release();  // the moved-from lock releases nothing
  EXPECT_FALSE(instance::Acquire());
  moved.Release();
  moved.Release();
  EXPECT_FALSE(moved.Held());
  auto again = instance::Acquire();
  EXPECT_TRUE(again);
}

TEST(Instance, NamedLocksAreSeparate) {
  // Names of this test process only, so a tray running here is not disturbed.
  std::string name = "tray-test-" + std::to_string(getpid());
  auto tray = instance::AcquireNamed(name);
  ASSERT_TRUE(tray);
  auto second = instance::AcquireNamed(name);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), kRefusal);
  EXPECT_TRUE(instance::AcquireNamed(name + "-other"));
  EXPECT_FALSE(instance::AcquireNamed(std::string_view("a\0b", 3)));
  std::string longName = name + std::string(300, 'x');
  auto big = instance::AcquireNamed(longName);
  ASSERT_TRUE(big);
  EXPECT_FALSE(instance::AcquireNamed(longName));
}

TEST(Instance, ALockDiesWithItsProcess) {
  DataDir dir;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = instance::Acquire();
    char c = lock ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(instance::Acquire());
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_TRUE(instance::Acquire());
}

}  // namespace
