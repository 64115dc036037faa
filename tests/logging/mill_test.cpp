// The rotating file's background thread (pruning and compressing rotated
// files) under a failed allocation. This test binary's operator new can be
// told to fail on every thread but the test's own.
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "logging/writer.h"
#include "testutil.h"

namespace {

std::atomic<bool> gFailOthers{false};
std::atomic<int> gRefused{0};
std::thread::id gTestThread;

}  // namespace

void* operator new(std::size_t n) {
  if (gFailOthers.load() && std::this_thread::get_id() != gTestThread) {
    gRefused.fetch_add(1);
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// GCC takes a delete that frees for a mismatch with the standard new it
// assumes; this new is malloc's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace std::chrono_literals;

// Nothing thrown on that thread may end the process: the log goes on, and
// the next rotation's tidying works again.
TEST(RotatingFile, AFailedAllocationInTheBackgroundEndsNothing) {
  TempDir dir;
  gTestThread = std::this_thread::get_id();
  logging::RotatingFile file(dir / "agent.log", {.maxBytes = 10, .maxBackups = 0, .maxAge = 0h, .compress = true});
  ASSERT_FALSE(file.Write("first line\n"));
  gFailOthers.store(true);
  ASSERT_FALSE(file.Write("second line\n"));  // rotates: the background thread is asked to compress
  for (int i = 0; i < 1000 && gRefused.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  gFailOthers.store(false);
  ASSERT_GT(gRefused.load(), 0) << "the background thread never allocated";
  ASSERT_FALSE(file.Write("third line\n"));  // rotates again; this time the tidying works
  ASSERT_FALSE(file.Close());
  int compressed = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    compressed += e.path().extension() == ".gz" ? 1 : 0;
  }
  EXPECT_EQ(compressed, 2);
  EXPECT_EQ(base::ReadFile(dir / "agent.log").value(), "third line\n");
}

}  // namespace
