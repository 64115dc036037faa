/*
 * Exercises error wrapping, context cancellation and a slot whose waiters give up with their
 * context. Contexts are built from Background or from a parent, then ended by a cancel function or
 * a deadline, and Err, WaitFor and OnDone are checked for what they report. An Error converts to
 * false when there is none, which is why success is asserted with ASSERT_FALSE.
 */
#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync.h"

using namespace std::chrono_literals;

namespace {

TEST(Error, WrapsAndFindsCausesAtAnyDepth) {
  base::Error root = base::FromErrno(ECONNREFUSED);
  base::Error mid = base::Wrap(root, "dial {}", "127.0.0.1:9000");
  base::Error top = base::Wrap(mid, "post");
  // The system text is taken from root.Message(), so only the prefixes are fixed here: the
  // outermost one first, joined by a colon and a space.
  EXPECT_EQ(top.Message(), "post: dial 127.0.0.1:9000: " + root.Message());
  EXPECT_TRUE(base::Is(top, root));
  EXPECT_TRUE(base::HasSysError(top, ECONNREFUSED));
  EXPECT_FALSE(base::HasSysError(top, ETIMEDOUT));
  EXPECT_FALSE(base::Is(top, base::New(root.Message())));  // identity, not text
  EXPECT_TRUE(base::Is(base::Wrap(base::ErrDeadlineExceeded(), "x"), base::ErrDeadlineExceeded()));
  EXPECT_TRUE(base::IsTimeout(base::Wrap(base::ErrDeadlineExceeded(), "x")));
  EXPECT_FALSE(base::IsTimeout(base::ErrCanceled()));
  EXPECT_FALSE(base::Error());
  EXPECT_EQ(fmt::format("{}", base::Error()), "<nil>");
}

TEST(Context, CancelReachesChildrenButNotParents) {
  auto [parent, cancelParent] = base::WithCancel(base::Context::Background());
  auto [child, cancelChild] = base::WithCancel(parent);
  cancelChild();
  EXPECT_EQ(child.Err(), base::ErrCanceled());
  EXPECT_FALSE(parent.Err());
  // An hour cannot pass here, so ErrCanceled in child2 can only have come down from the parent.
  auto [child2, cancel2] = base::WithTimeout(parent, 1h);
  cancelParent();
  EXPECT_EQ(parent.Err(), base::ErrCanceled());
  EXPECT_EQ(child2.Err(), base::ErrCanceled());
  cancelParent();  // harmless twice
}

TEST(Context, DeadlineEndsTheContextAndWakesWaiters) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  std::atomic<bool> fired{false};
  // The registration must stay in scope until the context ends, since destroying it withdraws the
  // callback.
  base::Registration reg = ctx.OnDone([&] { fired = true; });
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_EQ(ctx.Err(), base::ErrDeadlineExceeded());
  EXPECT_TRUE(fired.load());
  // A child asking for a later deadline keeps the parent's earlier one.
  auto [late, cancelLate] = base::WithTimeout(ctx, 1h);
  EXPECT_EQ(late.Err(), base::ErrDeadlineExceeded());
  // A negative timeout lies in the past already, so the context has ended before anyone waits on
  // it.
  auto [past, cancelPast] = base::WithTimeout(base::Context::Background(), -1s);
  EXPECT_EQ(past.Err(), base::ErrDeadlineExceeded());
}

TEST(Context, ParentDeadlineReachesChild) {
  auto [parent, cancel] = base::WithTimeout(base::Context::Background(), 30ms);
  auto [child, cancelChild] = base::WithCancel(parent);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  child.Wait();
  EXPECT_EQ(child.Err(), base::ErrDeadlineExceeded());
}

TEST(Context, WithoutCancelIsDetached) {
  auto [parent, cancel] = base::WithTimeout(base::Context::Background(), 1h);
  base::Context detached = base::WithoutCancel(parent);
  cancel();
  EXPECT_FALSE(detached.Err());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_FALSE(detached.WaitFor(1ms));
}

TEST(Context, OnDoneRunsAtOnceWhenAlreadyEndedAndNeverAfterUnregistering) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int calls = 0;
  {
    // The inner scope destroys the registration before cancel runs, so the callback is gone and
    // calls stays 0.
    base::Registration reg = ctx.OnDone([&] { ++calls; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
  base::Registration reg = ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(Slot, OneHolderAtATimeAndWaitersGiveUpAtTheirDeadline) {
  base::Slot slot;
  ASSERT_FALSE(slot.Acquire(base::Context::Background()));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30ms);
  EXPECT_EQ(slot.Acquire(ctx), base::ErrDeadlineExceeded());

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    if (!slot.Acquire(base::Context::Background())) got = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got.load());
  slot.Release();
  waiter.join();
  EXPECT_TRUE(got.load());

  auto [cctx, ccancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ccancel();
  });
  // The waiter took the slot and ended without releasing it, so this Acquire must block until the
  // other thread cancels cctx.
  EXPECT_EQ(slot.Acquire(cctx), base::ErrCanceled());
  canceller.join();
}

}  // namespace

namespace {

TEST(Context, AnEarlierDeadlineAddedLaterStillFiresOnTime) {
  auto [far, cancelFar] = base::WithTimeout(base::Context::Background(), 1h);
  std::this_thread::sleep_for(10ms);  // let the timer thread start waiting for the far one
  auto [near, cancelNear] = base::WithTimeout(base::Context::Background(), 20ms);
  // If the timer kept sleeping towards the far deadline, this would return false after 5 s instead
  // of true after about 20 ms.
  EXPECT_TRUE(near.WaitFor(5s));
  EXPECT_FALSE(far.Err());
}

}  // namespace
