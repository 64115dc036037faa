/*
 * Checks that a lock name admits one holder at a time, and which name the agent's own lock gets.
 * AgentLock steers Acquire through the environment, while AcquireNamed is given its name directly.
 * Each refusal is met while an earlier lock object is still alive, so those objects must outlive
 * the attempts.
 */
#include "instance/lock.h"

#include <gtest/gtest.h>

#include "agent_lock.h"

namespace {

TEST(Instance, TheLockNameIsTheComputersUnlessATestNamesItsOwn) {
  testsupport::EnvGuard env(instance::kTestLockEnv, nullptr);
  EXPECT_EQ(instance::AgentLockName(), "QuillmereTallyAgent");
  // An empty value counts as unset.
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
  // Ownership goes with the move: the lock stays taken until moved releases it.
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
  // The length 3 keeps the NUL inside the name, which is refused.
  EXPECT_FALSE(instance::AcquireNamed(std::string_view("a\0b", 3)));
  std::string longName = name + std::string(300, 'x');
  auto big = instance::AcquireNamed(longName);
  // Longer than the 255 bytes a Linux file name may have, yet it must lock and refuse a second
  // holder.
  ASSERT_TRUE(big);
  EXPECT_FALSE(instance::AcquireNamed(longName));
}

}  // namespace
