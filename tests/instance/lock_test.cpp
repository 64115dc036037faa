#include "instance/lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/env.h"
#include "support/fixtures.h"

namespace {

constexpr const char* kRefusal = "another Quillmere Tally Agent is already running on this computer";

// The agent's lock under a name of this test process, so that tests never
// meet a real agent's lock nor each other's, and a data directory of its
// own.
class AgentLock {
 public:
  AgentLock()
      : name_("instance-" + std::to_string(getpid())),
        lock_(instance::kTestLockEnv, name_.c_str()),
        dir_("QUILLMERE_TALLY_AGENT_DIR", tmp_.Path().c_str()) {}
  void UseName(const std::string& name) { lock_.Set(name.c_str()); }
  void UseDir(const std::string& dir) { dir_.Set(dir.c_str()); }
  const std::string& name() const { return name_; }
  std::string dir() const { return tmp_.Path().string(); }

 private:
  testsupport::TempDir tmp_;
  std::string name_;
  testsupport::EnvGuard lock_, dir_;
};

TEST(Instance, TheLockNameIsTheComputersUnlessATestNamesItsOwn) {
  testsupport::EnvGuard env(instance::kTestLockEnv, nullptr);
  EXPECT_EQ(instance::AgentLockName(), "QuillmereTallyAgent");
  env.Set("");
  EXPECT_EQ(instance::AgentLockName(), "QuillmereTallyAgent");
  env.Set("e2e-42");
  EXPECT_EQ(instance::AgentLockName(), "QuillmereTallyAgent-test-e2e-42");
}

TEST(Instance, OneAgentPerComputerWhateverItsDataDirectory) {
  AgentLock env;
  auto first = instance::Acquire();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->Held());

  // The same directory, other spellings of it, and other directories: all
  // meet the same lock.
  for (const std::string& dir : {env.dir(), env.dir() + "/./", env.dir() + "/other", std::string("/tmp")}) {
    env.UseDir(dir);
    auto second = instance::Acquire();
    ASSERT_FALSE(second) << dir;
    EXPECT_EQ(second.error().Message(), kRefusal);
    EXPECT_TRUE(base::Is(second.error(), instance::ErrAlreadyRunning()));
  }

  env.UseName(env.name() + "-other");  // another test's lock
  EXPECT_TRUE(instance::Acquire());

  env.UseName(env.name());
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
  AgentLock env;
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
