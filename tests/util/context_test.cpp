#include "util/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace mervik {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

// Waits (bounded) until `ctx` ends; false when it did not end within `limit`.
bool endsWithin(const Context& ctx, Clock::duration limit) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  ctx.waitUntil(cv, lock, Clock::now() + limit, [] { return false; });
  return ctx.done();
}

// err() is empty while the context is live, which counts as no match. Otherwise the error is
// matched through its chain of causes.
bool isErr(const Context& ctx, const Error& want) {
  auto err = ctx.err();
  return err.has_value() && is(*err, want);
}

TEST(Context, BackgroundNeverEnds) {
  Context root = Context::background();
  // Cancelling the root must have no effect. If it had, unrelated contexts made from background()
  // would end as well.
  root.cancel();
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(root.err().has_value());
  EXPECT_FALSE(root.deadline().has_value());
  EXPECT_FALSE(root.remaining().has_value());
  EXPECT_FALSE(Context::background().done());
}

TEST(Context, CancelReachesChildrenNotParentsOrSiblings) {
  Context parent = Context::background().withCancel();
  Context child = parent.withCancel();
  Context sibling = parent.withCancel();
  // The hour-long timeout cannot pass during the test, so the error seen below can only come from
  // the cancelled parent.
  Context grandchild = child.withTimeout(1h);
  // A copy shares the state of its source: cancelling child must show in copy too.
  Context copy = child;

  child.cancel();
  EXPECT_TRUE(copy.done());
  EXPECT_TRUE(isErr(child, errCanceled));
  EXPECT_TRUE(isErr(grandchild, errCanceled));
  EXPECT_TRUE(grandchild.token().stop_requested());
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());

  parent.cancel();
  EXPECT_TRUE(isErr(sibling, errCanceled));
  // A repeated cancel is harmless and leaves the error as it was.
  parent.cancel();
  EXPECT_TRUE(isErr(parent, errCanceled));
}

TEST(Context, ChildOfAnEndedContextStartsEnded) {
  Context parent = Context::background().withCancel();
  parent.cancel();
  Context child = parent.withCancel();
  EXPECT_TRUE(isErr(child, errCanceled));
  EXPECT_TRUE(isErr(parent.withTimeout(1h), errCanceled));
}

TEST(Context, DeadlineEndsTheContextWithDeadlineExceeded) {
  Context parent = Context::background().withCancel();
  Context ctx = parent.withTimeout(30ms);
  Context child = ctx.withCancel();
  ASSERT_TRUE(ctx.deadline().has_value());
  EXPECT_EQ(child.deadline(), ctx.deadline());
  EXPECT_LE(*ctx.remaining(), 30ms);
  // Not ended before its time (a loaded machine may already be past it by the check).
  const bool endedEarly = ctx.err().has_value();
  if (Clock::now() < *ctx.deadline()) {
    EXPECT_FALSE(endedEarly);
  }

  ASSERT_TRUE(endsWithin(ctx, 5s));
  EXPECT_TRUE(isErr(ctx, errDeadlineExceeded));
  EXPECT_FALSE(isErr(ctx, errCanceled));
  ASSERT_TRUE(endsWithin(child, 5s));
  EXPECT_TRUE(isErr(child, errDeadlineExceeded));
  EXPECT_FALSE(parent.done());
  EXPECT_LE(*ctx.remaining(), 0ns);

  // A later cancel does not change the reason.
  ctx.cancel();
  EXPECT_TRUE(isErr(ctx, errDeadlineExceeded));
}

TEST(Context, PastDeadlineEndsAtOnce) {
  // No timer wait happens here: a deadline that has already passed must show in err() right after
  // construction.
  Context ctx = Context::background().withDeadline(Clock::now() - 1s);
  EXPECT_TRUE(isErr(ctx, errDeadlineExceeded));
  EXPECT_TRUE(isErr(Context::background().withTimeout(0s), errDeadlineExceeded));
}

TEST(Context, TheEarlierDeadlineWins) {
  Context parent = Context::background().withTimeout(40ms);
  Context child = parent.withTimeout(1h);
  // The child asks for an hour but gets its parent's 40ms, as a child cannot outlive its parent.
  EXPECT_EQ(child.deadline(), parent.deadline());
  ASSERT_TRUE(endsWithin(child, 5s));
  EXPECT_TRUE(isErr(child, errDeadlineExceeded));

  Context longParent = Context::background().withTimeout(1h);
  Context shortChild = longParent.withTimeout(20ms);
  EXPECT_LT(*shortChild.deadline(), *longParent.deadline());
  ASSERT_TRUE(endsWithin(shortChild, 5s));
  EXPECT_TRUE(isErr(shortChild, errDeadlineExceeded));
  EXPECT_FALSE(longParent.done());
}

TEST(Context, ShortDeadlineAfterALongOneFiresOnTime) {
  // The timer must wake for a deadline earlier than the one it is already waiting for.
  Context slow = Context::background().withTimeout(30s);
  // Waiting here also gives the timer time to settle on the 30s deadline before the shorter one
  // arrives.
  ASSERT_FALSE(endsWithin(slow, 20ms));
  Context fast = Context::background().withTimeout(20ms);
  EXPECT_TRUE(endsWithin(fast, 5s));
  EXPECT_FALSE(slow.done());
}

TEST(Context, OnDoneRunsOnce) {
  Context ctx = Context::background().withCancel();
  std::atomic<int> runs{0};
  // The returned hook holds the registration and has to stay in scope. Dropping it unregisters the
  // callback, as DroppedHookDoesNotRun shows.
  auto hook = ctx.onDone([&] { ++runs; });
  EXPECT_EQ(runs, 0);
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(runs, 1);
}

TEST(Context, OnDoneRunsAtOnceWhenAlreadyDone) {
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  std::thread::id ranOn;
  auto hook = ctx.onDone([&] { ranOn = std::this_thread::get_id(); });
  // A default-constructed id equals that of no running thread, so a match proves both that the
  // callback ran and that it ran inside onDone on the calling thread.
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(Context, DroppedHookDoesNotRun) {
  Context ctx = Context::background().withCancel();
  std::atomic<int> dropped{0};
  std::atomic<int> kept{0};
  auto hook = ctx.onDone([&] { ++dropped; });
  auto other = ctx.onDone([&] { ++kept; });
  hook.reset();
  ctx.cancel();
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(kept, 1);
}

TEST(Context, OnDoneRunsWhenTheParentEndsOrTheDeadlinePasses) {
  Context parent = Context::background().withCancel();
  Context child = parent.withCancel();
  std::atomic<int> runs{0};
  auto hook = child.onDone([&] { ++runs; });
  parent.cancel();
  // There is no wait before this check: the callbacks have finished by the time cancel() returns,
  // even those on descendants.
  EXPECT_EQ(runs, 1);

  Context timed = Context::background().withTimeout(20ms);
  std::mutex mu;
  std::condition_variable_any cv;
  bool fired = false;
  // The mutex, condition and flag are declared before the hook, so they are destroyed after it and
  // the callback cannot touch dead objects.
  auto timerHook = timed.onDone([&] {
    std::lock_guard lock(mu);
    fired = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // The flag covers the case where the deadline passes before the wait begins, when the
  // notification itself would be missed.
  EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return fired; }));
}

TEST(Context, WaitReturnsWhenCancelledFromAnotherThread) {
  Context ctx = Context::background().withCancel();
  std::mutex mu;
  std::condition_variable_any cv;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  std::unique_lock lock(mu);
  // Nothing in the test notifies cv, so the cancel itself has to wake the waiter. False means that
  // the predicate still did not hold.
  EXPECT_FALSE(ctx.wait(cv, lock, [] { return false; }));
  EXPECT_TRUE(ctx.done());
}

TEST(Context, WaitReturnsWhenThePredicateHolds) {
  Context ctx = Context::background().withCancel();
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  // The lock below is declared later and so released before this thread is joined. In the other
  // order the join could block on a thread waiting for mu.
  std::jthread producer([&] {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  EXPECT_TRUE(ctx.wait(cv, lock, [&] { return ready; }));
  EXPECT_FALSE(ctx.done());
}

TEST(Context, WaitUntilGivesUpAtItsTime) {
  Context ctx = Context::background().withCancel();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // False is also the result when time runs out, so a caller has to ask done() to learn whether
  // the context ended.
  EXPECT_FALSE(ctx.waitUntil(cv, lock, Clock::now() + 10ms, [] { return false; }));
  EXPECT_FALSE(ctx.done());
}

TEST(Context, SleepForRunsFullTimeOrStopsEarly) {
  Context ctx = Context::background().withCancel();
  auto start = Clock::now();
  EXPECT_TRUE(ctx.sleepFor(10ms));
  EXPECT_GE(Clock::now() - start, 10ms);

  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  // "Forever" is cut short by the cancel (and must not overflow the clock).
  EXPECT_FALSE(ctx.sleepFor(Clock::duration::max()));
  EXPECT_TRUE(ctx.done());
  EXPECT_FALSE(ctx.sleepFor(1h));  // already done: returns at once

  // The context's 20ms deadline cuts the ten-minute sleep short without a cancel.
  EXPECT_FALSE(Context::background().withTimeout(20ms).sleepFor(10min));
}

TEST(Context, HugeTimeoutMeansNoPracticalDeadline) {
  Context ctx = Context::background().withTimeout(Clock::duration::max());
  EXPECT_FALSE(ctx.done());
  ASSERT_TRUE(ctx.deadline().has_value());
  // Now plus the largest duration does not fit in a time point. A wrapped sum would land in the
  // past and end the context at once, so the result must still lie over a hundred years ahead.
  EXPECT_GT(*ctx.deadline(), Clock::now() + 24h * 365 * 100);
}

TEST(Context, CancelOnExitCancels) {
  Context ctx = Context::background().withCancel();
  {
    CancelOnExit guard(ctx);
    EXPECT_FALSE(ctx.done());
  }
  EXPECT_TRUE(isErr(ctx, errCanceled));
}

}  // namespace
}  // namespace mervik
