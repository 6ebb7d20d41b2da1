// An injectable clock: code that waits or measures takes a Clock&, tests pass a FakeClock.
//
//   base::FakeClock clock;
//   std::thread t([&] { clock.Sleep(ctx, std::chrono::seconds(30)); });
//   clock.WaitForSleepers(1);
//   clock.Advance(std::chrono::seconds(30));   // wakes the sleeper
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace base {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic time, for durations and deadlines.
  virtual SteadyTime Now() const = 0;
  // Calendar time, for timestamps.
  virtual WallTime WallNow() const = 0;
  // Sleeps for `d`; returns false when `ctx` ended first (at once when it already has).
  virtual bool Sleep(const Context& ctx, std::chrono::nanoseconds d) = 0;

  std::chrono::nanoseconds Since(SteadyTime t) const { return Now() - t; }
};

class RealClock : public Clock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) override;
};

// The process-wide real clock.
std::shared_ptr<Clock> SystemClock();

// Time moves only when the test says so.
class FakeClock : public Clock {
 public:
  // Starts at 2026-01-01T00:00:00Z wall time unless told otherwise.
  explicit FakeClock(WallTime wall_start = WallTime(std::chrono::seconds(1767225600)));

  SteadyTime Now() const override;
  WallTime WallNow() const override;
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) override;

  // Moves both times forward and wakes every sleeper whose time has come.
  void Advance(std::chrono::nanoseconds d);
  // The number of sleepers blocked right now.
  int Sleepers() const;
  // Blocks until at least `n` sleepers are blocked; false if that does not happen within
  // `real_timeout` of real time.
  bool WaitForSleepers(int n, std::chrono::milliseconds real_timeout = std::chrono::seconds(30));

 private:
  mutable std::mutex mu_;  // guards offset_ and sleepers_
  std::condition_variable cv_;  // signalled on Advance, cancellation and sleeper changes
  std::chrono::nanoseconds offset_{0};
  int sleepers_ = 0;
  const SteadyTime steady_start_;
  const WallTime wall_start_;
};

}  // namespace base
