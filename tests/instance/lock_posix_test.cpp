// Linux: a lock held by another process ends with it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent_lock.h"

namespace {

TEST(Instance, ALockDiesWithItsProcess) {
  // The lock's name is put in the environment before the fork, so both processes ask for the same
  // lock.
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
  // SIGKILL takes effect after kill returns; waiting makes sure the child is gone before the last
  // Acquire.
  waitpid(child, &status, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_TRUE(instance::Acquire());
}

}  // namespace
