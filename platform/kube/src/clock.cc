#include "kube/clock.h"

#include <algorithm>
#include <thread>

namespace kube {
namespace {

class SystemClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline, const std::function<bool()>& pred) override {
    // Wait by duration on the steady clock so that wall-clock jumps do not stretch waits.
    while (!pred()) {
      auto left = deadline - Now();
      if (left <= Duration::zero()) return pred();
      cv.wait_for(lock, left);
    }
    return true;
  }
};

}  // namespace

bool Clock::Sleep(const base::Context& ctx, Duration d) {
  // The cancel callback may run after this returns, so what it touches is shared.
  struct Waker {
    std::mutex mu;  // guards cancelled
    std::condition_variable cv;
    bool cancelled = false;
  };
  auto w = std::make_shared<Waker>();
  auto reg = ctx.OnCancel([w] {
    std::lock_guard<std::mutex> g(w->mu);
    w->cancelled = true;
    w->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(w->mu);
  WaitUntil(w->cv, lock, Now() + d, [&] { return w->cancelled; });
  return !w->cancelled;
}

std::shared_ptr<Clock> RealClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

FakeClock::FakeClock(TimePoint start) : now_(start) {}

Clock::TimePoint FakeClock::Now() const {
  std::lock_guard<std::mutex> g(mu_);
  return now_;
}

bool FakeClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          TimePoint deadline, const std::function<bool()>& pred) {
  {
    std::lock_guard<std::mutex> g(mu_);
    waiters_.push_back({&cv});
  }
  changed_.notify_all();
  bool ok;
  while (true) {
    if (pred()) {
      ok = true;
      break;
    }
    if (Now() >= deadline) {
      ok = false;
      break;
    }
    // The short real timeout covers a step that lands between the check and the wait.
    cv.wait_for(lock, std::chrono::milliseconds(5));
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [&](const Waiter& w) { return w.cv == &cv; });
    if (it != waiters_.end()) waiters_.erase(it);
  }
  changed_.notify_all();
  return ok;
}

void FakeClock::WakeAll() {
  // Waiters deregister under mu_, so every pointer here is alive while it is held.
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& w : waiters_) w.cv->notify_all();
}

void FakeClock::Step(Duration d) {
  {
    std::lock_guard<std::mutex> g(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  WakeAll();
}

void FakeClock::SetTime(TimePoint t) {
  {
    std::lock_guard<std::mutex> g(mu_);
    now_ = t;
  }
  WakeAll();
}

int FakeClock::Waiters() const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<int>(waiters_.size());
}

bool FakeClock::BlockUntilWaiters(int n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return static_cast<int>(waiters_.size()) >= n; });
}

}  // namespace kube
