/*
 * Checks two things: errors that wrap one another, and contexts that end by cancellation or by
 * deadline. The error tests build short chains and read back the joined text, the identity and the
 * kind. The context tests derive children from a background context, end the parent and look at
 * what the children, sleepers and registered callbacks see. Callbacks run on the cancelling
 * thread, so several tests use a mutex, a condition variable or atomics to put two threads in a
 * known order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace base {
namespace {

// The function-local static gives each call the same object. Is() compares identity rather than
// text, so building a new Error here on each call would make the identity checks fail.
const Error& Sentinel() {
  static const Error e = Error::New("sentinel");
  return e;
}

TEST(Error, SentinelIdentityThroughWrapping) {
  Error wrapped = Error::Wrap("outer", Error::Wrap("inner", Sentinel()));
  EXPECT_EQ(wrapped.Message(), "outer: inner: sentinel");
  EXPECT_TRUE(wrapped.Is(Sentinel()));
  EXPECT_FALSE(Error::New("sentinel").Is(Sentinel())) << "equal text is not identity";
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "inner: sentinel");
}

// Wrap("ctx", ...) sets no kind of its own, so the lookup goes down the chain and finds 14.
// WithCause gives the outer error the kind 3, which hides the 14 below it.
TEST(Error, KindComesFromInnermostWithOne) {
  Error e = Error::Wrap("ctx", Error::New("boom", 14));
  EXPECT_EQ(e.Kind(), 14);
  EXPECT_EQ(Error::WithCause("other", e, 3).Kind(), 3);
}

TEST(Error, ResultAndValueAndError) {
  Result<int> r = Fail("bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "bad");
  ValueAndError<int> both{7, Sentinel()};
  EXPECT_FALSE(both.ok());
  EXPECT_EQ(both.value, 7);
}

TEST(Context, CancelWakesSleeperAndChildren) {
  auto [parent, cancel] = Context::Background().WithCancel();
  auto [child, child_cancel] = parent.WithCancel();
  std::atomic<bool> woke{false};
  // The init-capture copies the context into the thread, as a structured binding cannot be
  // captured portably by name alone. SleepFor returns false when the context ends before the time
  // is up, so the join below does not take five minutes.
  std::thread t([&, c = child] {
    EXPECT_FALSE(c.SleepFor(std::chrono::minutes(5)));
    woke = true;
  });
  int calls = 0;
  // The registration has to stay in a variable: dropping it would remove the callback before
  // cancel() runs.
  auto reg = child.OnCancel([&] { ++calls; });
  cancel();
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->Is(Canceled()));
  (void)child_cancel;
}

TEST(Context, DeadlineExpires) {
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(20));
  EXPECT_FALSE(ctx.Done());
  // The 20 ms deadline cuts the ten-second sleep short, hence false.
  EXPECT_FALSE(ctx.SleepFor(std::chrono::seconds(10)));
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));
  auto [child, c2] = ctx.WithCancel();
  EXPECT_TRUE(child.Done()) << "a child inherits the parent's deadline";
  (void)cancel;
  (void)c2;
}

TEST(Context, RegistrationDroppedBeforeCancelDoesNotRun) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  int calls = 0;
  { auto reg = ctx.OnCancel([&] { ++calls; }); }
  cancel();
  EXPECT_EQ(calls, 0);
  auto late = ctx.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 1) << "registering on a done context runs at once";
}

// A Registration is what keeps its callback's captures alive: once its destructor returns,
// the callback has either finished or will never start, whatever thread is cancelling.
TEST(Context, RegistrationDestroyedDuringCancel) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::mutex mu;
  std::condition_variable cv;
  bool first_started = false, release_first = false;
  std::atomic<bool> first_finished{false}, second_ran{false}, third_ran{false};
  std::optional<Context::Registration> first, second, third;
  first = ctx.OnCancel([&] {
    std::unique_lock<std::mutex> lock(mu);
    first_started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release_first; });
    lock.unlock();
    // Widens the gap between the release and the end of the callback. If first.reset() returned
    // without waiting, first_finished would still be false when it is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first_finished = true;
  });
  second = ctx.OnCancel([&] { second_ran = true; });
  third = ctx.OnCancel([&] {
    third_ran = true;
    // This runs inside the very callback being removed, so a reset that waited for that callback
    // to end would deadlock here.
    third.reset();  // a callback may drop its own registration
  });
  std::thread canceller([&, cancel = cancel] { cancel(); });
  {
    // Once first has started, the canceller is stuck inside it, which makes sure second is still
    // pending when it is reset.
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return first_started; });
  }
  second.reset();  // not started yet: must never run
  {
    std::lock_guard<std::mutex> lock(mu);
    release_first = true;
  }
  cv.notify_all();
  first.reset();  // running on the canceller: waits for it
  EXPECT_TRUE(first_finished);
  canceller.join();
  EXPECT_FALSE(second_ran);
  EXPECT_TRUE(third_ran);
}

TEST(Context, DeadlineRunsCallbacksAndEndsChildren) {
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(10));
  auto [child, child_cancel] = ctx.WithCancel();
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  // Declared after mu, cv and fired, so it is destroyed before them and the callback cannot touch
  // dead locals.
  auto reg = ctx.OnCancel([&] {
    std::lock_guard<std::mutex> lock(mu);
    fired = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return fired; }));
  }
  EXPECT_TRUE(child.WaitUntilDone());
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->Is(DeadlineExceeded()));
  cancel();  // after the deadline the error stays
  EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));
  (void)child_cancel;
}

TEST(Context, ErrorIsFixedByTheFirstCause) {
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::hours(1));
  auto [child, child_cancel] = ctx.WithTimeout(std::chrono::hours(2));
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline()) << "the earlier deadline wins";
  cancel();
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->Is(Canceled()));
  auto [late, late_cancel] = ctx.WithCancel();
  EXPECT_TRUE(late.Err()->Is(Canceled())) << "a child of a done context is done at once";
  auto [past, past_cancel] = Context::Background().WithTimeout(-std::chrono::seconds(1));
  EXPECT_TRUE(past.Err()->Is(DeadlineExceeded()));
  // Adding the largest duration to the current time would overflow, and a wrapped result could
  // land in the past and end the context at once.
  auto [huge, huge_cancel] = Context::Background().WithTimeout(Context::Clock::duration::max());
  EXPECT_FALSE(huge.Done()) << "an overflowing timeout means no practical deadline";
  (void)child_cancel;
  (void)late_cancel;
  (void)past_cancel;
  (void)huge_cancel;
}

}  // namespace
}  // namespace base
