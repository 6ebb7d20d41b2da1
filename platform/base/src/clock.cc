/*
 * Implements a sleep on real time that a context can cut short, and a manual clock whose time
 * stands still until Advance() moves it. The manual clock keeps one offset under mu_, adds it to
 * both start points, and uses cv_ for time steps, cancellations and changes in the sleeper count
 * alike.
 */
#include "base/clock.h"

namespace base {

bool RealClock::Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.Done()) return false;
  if (d <= std::chrono::nanoseconds::zero()) return true;
  return ctx.SleepFor(std::chrono::duration_cast<Context::Clock::duration>(d));
}

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> c = std::make_shared<RealClock>();
  return c;
}

FakeClock::FakeClock(WallTime wall_start)
    : steady_start_(std::chrono::steady_clock::time_point(std::chrono::hours(1000))),
      wall_start_(wall_start) {}

Clock::SteadyTime FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return steady_start_ + offset_;
}

Clock::WallTime FakeClock::WallNow() const {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(offset_);
}

bool FakeClock::Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.Done()) return false;
  if (d <= std::chrono::nanoseconds::zero()) return true;
  // Registered before taking mu_: the callback itself takes mu_.
  auto reg = ctx.OnCancel([this] {
    // Under the lock, so the wake-up cannot fall between a sleeper's check of ctx.Done() and its
    // wait.
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  // Declared after reg and so released before it: reg's destructor waits for a running callback,
  // which needs mu_.
  std::unique_lock<std::mutex> lock(mu_);
  const auto until = offset_ + d;
  ++sleepers_;
  cv_.notify_all();
  // The context's own deadline runs on real time; poll it at a coarse interval.
  while (offset_ < until && !ctx.Done()) {
    if (ctx.Deadline()) {
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    } else {
      cv_.wait(lock);
    }
  }
  --sleepers_;
  cv_.notify_all();
  // Reaching the time wins over a cancellation that came with it.
  return offset_ >= until;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  if (d > std::chrono::nanoseconds::zero()) offset_ += d;
  cv_.notify_all();
}

int FakeClock::Sleepers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(int n, std::chrono::milliseconds real_timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, real_timeout, [&] { return sleepers_ >= n; });
}

}  // namespace base
