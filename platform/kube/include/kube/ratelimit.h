// Client-side request throttling (a token bucket per client) and the per-item rate limiters
// of the work queues.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kube/clock.h"

namespace kube {

// Throttles requests of a client.
class RequestRateLimiter {
 public:
  virtual ~RequestRateLimiter() = default;
  // Blocks until a token is available; fails without a token only when ctx ends first.
  virtual base::Status Wait(const base::Context& ctx) = 0;
  // Takes a token when one is available now.
  virtual bool TryAccept() = 0;
};

// Refills `qps` tokens per second up to `burst` tokens; starts full.
class TokenBucket : public RequestRateLimiter {
 public:
  TokenBucket(double qps, int burst, std::shared_ptr<Clock> clock = RealClock());
  base::Status Wait(const base::Context& ctx) override;
  bool TryAccept() override;
  double qps() const { return qps_; }
  int burst() const { return burst_; }

 private:
  // Reserves a token and returns how long the caller must wait for it.
  Clock::Duration Reserve();
  const double qps_;
  const int burst_;
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;  // guards tokens_, last_
  double tokens_;
  Clock::TimePoint last_;
};

// Per-item rate limiter of a work queue: how long an item waits before it is re-added.
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  virtual Clock::Duration When(const std::string& item) = 0;
  virtual void Forget(const std::string& item) = 0;
  virtual int NumRequeues(const std::string& item) = 0;
};

// base * 2^failures, capped at `max` (also when the product would overflow).
class ItemExponentialFailureRateLimiter : public RateLimiter {
 public:
  ItemExponentialFailureRateLimiter(Clock::Duration base, Clock::Duration max);
  Clock::Duration When(const std::string& item) override;
  void Forget(const std::string& item) override;
  int NumRequeues(const std::string& item) override;

 private:
  const Clock::Duration base_, max_;
  std::mutex mu_;  // guards failures_
  std::map<std::string, int> failures_;
};

// An overall token bucket: items wait for their turn in the bucket.
class BucketRateLimiter : public RateLimiter {
 public:
  BucketRateLimiter(double qps, int burst, std::shared_ptr<Clock> clock = RealClock());
  Clock::Duration When(const std::string& item) override;
  void Forget(const std::string&) override {}
  int NumRequeues(const std::string&) override { return 0; }

 private:
  const double qps_;
  const double burst_;
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;  // guards tokens_, last_
  double tokens_;
  Clock::TimePoint last_;
};

// The longest delay of several limiters.
class MaxOfRateLimiter : public RateLimiter {
 public:
  explicit MaxOfRateLimiter(std::vector<std::unique_ptr<RateLimiter>> limiters);
  Clock::Duration When(const std::string& item) override;
  void Forget(const std::string& item) override;
  int NumRequeues(const std::string& item) override;

 private:
  std::vector<std::unique_ptr<RateLimiter>> limiters_;
};

// Exponential 5 ms .. 1000 s per item, and 10 per second with a burst of 100 overall.
std::unique_ptr<RateLimiter> DefaultControllerRateLimiter(std::shared_ptr<Clock> clock = RealClock());

}  // namespace kube
