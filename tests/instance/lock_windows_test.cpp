// Windows: the locks are named mutexes in the system's namespaces, so any
// process that makes a mutex of the same name meets them, and a mutex this
// process may not open counts as held.
#include <windows.h>

#include <gtest/gtest.h>

#include "agent_lock.h"

namespace {

// True when a mutex of this full name exists now.
bool mutexExists(const std::wstring& name) {
  HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
  if (h == nullptr) return false;
  CloseHandle(h);
  return true;
}

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

TEST(InstanceWindows, TheAgentsLockIsTheGlobalMutexOfItsName) {
  AgentLock env;
  const std::wstring name = L"Global\\" + wide(instance::AgentLockName());
  EXPECT_FALSE(mutexExists(name));
  auto lock = instance::Acquire();
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_TRUE(mutexExists(name));
  lock->Release();
  EXPECT_FALSE(mutexExists(name));
}

TEST(InstanceWindows, AMutexMadeElsewhereRefusesTheLock) {
  const std::string tag = "tray-test-" + std::to_string(getpid());
  // Another program's mutex of the same name, as another tray would make it.
  HANDLE other = CreateMutexW(nullptr, FALSE, (L"Local\\QuillmereTallyAgent-" + wide(tag)).c_str());
  ASSERT_NE(other, nullptr);
  auto refused = instance::AcquireNamed(tag);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), kRefusal);
  CloseHandle(other);
  EXPECT_TRUE(instance::AcquireNamed(tag));
}

}  // namespace
