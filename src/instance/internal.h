// What the instance package's platform files share, and what its tests
// reach: the lock's name and the taking of a lock by its full name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "instance/lock.h"

namespace instance {

// For tests only: when the environment variable
// QUILLMERE_TALLY_AGENT_TEST_LOCK is set and not empty, the agent's lock
// takes its value into the name ("QuillmereTallyAgent-test-<value>"), so
// that a test can run agents beside each other and beside a real one. An
// agent never needs it.
inline constexpr const char* kTestLockEnv = "QUILLMERE_TALLY_AGENT_TEST_LOCK";

// The name of the agent's lock: "QuillmereTallyAgent", or the test's own.
std::string AgentLockName();

// The worker behind Acquire and AcquireNamed: takes the lock with this full
// name.
base::Result<Lock> acquire(std::string_view name);

// name itself when it has at most max bytes, else its beginning and a hash
// of the whole: the system's lock names have a length limit, and two long
// names that differ only at their end must still name two locks.
std::string fitName(std::string_view name, size_t max);

}  // namespace instance
