// The time source of the client layer. Back-off, queues, resync, rate limiting and leader
// election read time and wait through a Clock so that tests can step time by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"

namespace kube {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;
  // Waits on `cv` (with `lock` held) until `pred()` holds or the clock reaches `deadline`;
  // returns pred(). A fake clock wakes such waiters when it is stepped.
  virtual bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         TimePoint deadline, const std::function<bool()>& pred) = 0;
  // Sleeps for `d` or until `ctx` is done; returns false when woken by ctx.
  bool Sleep(const base::Context& ctx, Duration d);
  Duration Since(TimePoint t) const { return Now() - t; }
};

// The system clock.
std::shared_ptr<Clock> RealClock();

// A clock that moves only when stepped. Waiters registered through WaitUntil are woken on
// every step; Sleep with a fake clock returns once the clock has passed the wake time.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));
  TimePoint Now() const override;
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline, const std::function<bool()>& pred) override;
  void Step(Duration d);
  void SetTime(TimePoint t);
  // Number of threads waiting on this clock right now (tests use it to step only once a
  // waiter is in place).
  int Waiters() const;
  // Blocks (in real time, at most `limit`) until at least `n` waiters are in place.
  bool BlockUntilWaiters(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Waiter {
    std::condition_variable* cv;
  };
  void WakeAll();
  mutable std::mutex mu_;  // guards now_, waiters_
  mutable std::condition_variable changed_;
  TimePoint now_;
  std::vector<Waiter> waiters_;
};

}  // namespace kube
