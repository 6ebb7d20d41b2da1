/*
 * Checks that the fake clock moves only when advanced, wakes sleepers once their time has come and
 * lets cancellation end a sleep, and that the real clock obeys its context as well. The threaded
 * tests wait for the sleepers to register before they advance or cancel, which keeps them
 * independent of thread scheduling.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, TimeMovesOnlyOnAdvance) {
  FakeClock clock;
  const auto t0 = clock.Now();
  const auto w0 = clock.WallNow();
  EXPECT_EQ(clock.Now(), t0);
  clock.Advance(90s);
  EXPECT_EQ(clock.Since(t0), 90s);
  EXPECT_EQ(clock.WallNow() - w0, 90s);
  clock.Advance(-5s);  // ignored: time never goes back
  EXPECT_EQ(clock.Since(t0), 90s);
}

TEST(FakeClock, SleepersWakeWhenTheirTimeComes) {
  FakeClock clock;
  std::vector<std::thread> short_sleepers;
  std::atomic<int> woke_10{0}, woke_30{0};
  for (int i = 0; i < 2; ++i) {
    // Sleep returns true when the full time has passed, so each counter adds up completed sleeps.
    short_sleepers.emplace_back([&] { woke_10 += clock.Sleep(Context::Background(), 10s); });
  }
  std::thread long_sleeper([&] { woke_30 += clock.Sleep(Context::Background(), 30s); });
  // If the clock advanced before a thread was asleep, that thread would start its 10 or 30 seconds
  // from a later time.
  ASSERT_TRUE(clock.WaitForSleepers(3));
  clock.Advance(9s);
  EXPECT_EQ(clock.Sleepers(), 3);
  clock.Advance(1s);
  for (auto& t : short_sleepers) t.join();
  EXPECT_EQ(woke_10.load(), 2);
  EXPECT_EQ(woke_30.load(), 0);
  EXPECT_EQ(clock.Sleepers(), 1);
  clock.Advance(20s);
  long_sleeper.join();
  EXPECT_EQ(woke_30.load(), 1);
  EXPECT_EQ(clock.Sleepers(), 0);
}

TEST(FakeClock, CancelWakesSleeperWithFalse) {
  FakeClock clock;
  auto [ctx, cancel] = Context::Background().WithCancel();
  // -1 differs from both results that the thread can store.
  std::atomic<int> result{-1};
  std::thread t([&, c = ctx] { result = clock.Sleep(c, 1h) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(clock.Sleep(ctx, 1s)) << "an ended context does not sleep";
  EXPECT_TRUE(clock.Sleep(Context::Background(), 0s));
}

TEST(RealClock, SleepHonoursContext) {
  RealClock clock;
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancelled beforehand, so the one-hour sleep has to return at once.
  cancel();
  EXPECT_FALSE(clock.Sleep(ctx, 1h));
  EXPECT_TRUE(clock.Sleep(Context::Background(), 1ms));
}

}  // namespace
}  // namespace base
