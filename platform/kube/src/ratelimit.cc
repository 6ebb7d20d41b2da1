/*
 * Works out how long callers must wait, from token buckets and from failure counts kept per item.
 * A bucket refills from the time elapsed since its last use, and a reservation may push its
 * balance below zero, so later callers get longer waits. The combined limiter takes the longest
 * delay among its members.
 */
#include "kube/ratelimit.h"

#include <algorithm>
#include <cmath>

namespace kube {
namespace {

Clock::Duration SecondsToDuration(double s) {
  return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(s));
}

}  // namespace

TokenBucket::TokenBucket(double qps, int burst, std::shared_ptr<Clock> clock)
    : qps_(qps), burst_(burst), clock_(std::move(clock)), tokens_(burst),
      last_(clock_->Now()) {}

Clock::Duration TokenBucket::Reserve() {
  std::lock_guard<std::mutex> g(mu_);
  auto now = clock_->Now();
  // If the clock stands still or steps back, nothing is added and last_ stays, so no interval is
  // credited twice.
  if (now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min<double>(burst_, tokens_ + elapsed * qps_);
    last_ = now;
  }
  tokens_ -= 1;  // may go negative: the reservation of a future token
  if (tokens_ >= 0) return Clock::Duration::zero();
  // The debt divided by the rate: at 10 qps a balance of -3 means 0.3 s.
  return SecondsToDuration(-tokens_ / qps_);
}

base::Status TokenBucket::Wait(const base::Context& ctx) {
  if (ctx.Done()) return base::Fail(*ctx.Err());
  auto wait = Reserve();
  // Reserve has released mu_ by now, so sleeping blocks no other caller and the lock can be taken
  // again below.
  if (wait > Clock::Duration::zero() && !clock_->Sleep(ctx, wait)) {
    std::lock_guard<std::mutex> g(mu_);
    tokens_ += 1;  // give the reservation back
    return base::Fail(base::Error::Wrap("rate limiter wait", *ctx.Err()));
  }
  return base::Ok();
}

bool TokenBucket::TryAccept() {
  std::lock_guard<std::mutex> g(mu_);
  auto now = clock_->Now();
  if (now > last_) {
    tokens_ = std::min<double>(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * qps_);
    last_ = now;
  }
  // Never borrows, unlike Reserve: at 0.5 tokens it refuses and leaves the balance alone.
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

ItemExponentialFailureRateLimiter::ItemExponentialFailureRateLimiter(Clock::Duration base,
                                                                     Clock::Duration max)
    : base_(base), max_(max) {}

Clock::Duration ItemExponentialFailureRateLimiter::When(const std::string& item) {
  std::lock_guard<std::mutex> g(mu_);
  int exp = failures_[item];
  // The cap keeps the counter from overflowing; exp holds the count before this failure, so the
  // first delay is base_ itself.
  if (failures_[item] < 1'000'000) failures_[item] = exp + 1;
  // Computed in floating point so that a large exponent cannot overflow the integer.
  double backoff = static_cast<double>(base_.count()) * std::pow(2.0, exp);
  // Compared before the cast, because converting an out-of-range double to an integer is
  // undefined. With a 5 ms base and a 1000 s maximum, exp 17 gives 655.36 s and exp 18 is capped.
  if (!(backoff < static_cast<double>(max_.count()))) return max_;
  return Clock::Duration(static_cast<Clock::Duration::rep>(backoff));
}

void ItemExponentialFailureRateLimiter::Forget(const std::string& item) {
  std::lock_guard<std::mutex> g(mu_);
  // With the entry gone, the next When for this item starts again at base_.
  failures_.erase(item);
}

int ItemExponentialFailureRateLimiter::NumRequeues(const std::string& item) {
  std::lock_guard<std::mutex> g(mu_);
  // find, unlike operator[], adds no entry for an item that has not failed.
  auto it = failures_.find(item);
  return it == failures_.end() ? 0 : it->second;
}

BucketRateLimiter::BucketRateLimiter(double qps, int burst, std::shared_ptr<Clock> clock)
    : qps_(qps), burst_(burst), clock_(std::move(clock)), tokens_(burst), last_(clock_->Now()) {}

Clock::Duration BucketRateLimiter::When(const std::string&) {
  std::lock_guard<std::mutex> g(mu_);
  auto now = clock_->Now();
  if (now > last_) {
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * qps_);
    last_ = now;
  }
  tokens_ -= 1;
  if (tokens_ >= 0) return Clock::Duration::zero();
  return SecondsToDuration(-tokens_ / qps_);
}

MaxOfRateLimiter::MaxOfRateLimiter(std::vector<std::unique_ptr<RateLimiter>> limiters)
    : limiters_(std::move(limiters)) {}

Clock::Duration MaxOfRateLimiter::When(const std::string& item) {
  Clock::Duration d = Clock::Duration::zero();
  // Each When changes its limiter's state, so all are called even after a long delay is found.
  for (auto& l : limiters_) d = std::max(d, l->When(item));
  return d;
}

void MaxOfRateLimiter::Forget(const std::string& item) {
  for (auto& l : limiters_) l->Forget(item);
}

int MaxOfRateLimiter::NumRequeues(const std::string& item) {
  int n = 0;
  for (auto& l : limiters_) n = std::max(n, l->NumRequeues(item));
  return n;
}

std::unique_ptr<RateLimiter> DefaultControllerRateLimiter(std::shared_ptr<Clock> clock) {
  std::vector<std::unique_ptr<RateLimiter>> ls;
  ls.push_back(std::make_unique<ItemExponentialFailureRateLimiter>(std::chrono::milliseconds(5),
                                                                   std::chrono::seconds(1000)));
  // This bucket is shared by all items: of 101 new items at one instant, the first 100 wait 5 ms
  // each, the last 0.1 s.
  ls.push_back(std::make_unique<BucketRateLimiter>(10, 100, std::move(clock)));
  return std::make_unique<MaxOfRateLimiter>(std::move(ls));
}

}  // namespace kube
