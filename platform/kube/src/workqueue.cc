#include "kube/workqueue.h"

namespace kube {

RateLimitingQueue::RateLimitingQueue(std::string name, std::unique_ptr<RateLimiter> limiter,
                                     std::shared_ptr<Clock> clock)
    : name_(std::move(name)), limiter_(std::move(limiter)), clock_(std::move(clock)) {
  delay_thread_ = std::thread([this] { DelayLoop(); });
}

RateLimitingQueue::~RateLimitingQueue() {
  ShutDown();
  if (delay_thread_.joinable()) delay_thread_.join();
}

void RateLimitingQueue::Add(const std::string& item) {
  std::lock_guard<std::mutex> g(mu_);
  if (shutting_down_) return;
  if (!dirty_.insert(item).second) return;  // already waiting
  if (processing_.count(item)) return;      // comes back after Done
  queue_.push_back(item);
  cond_.notify_one();
}

void RateLimitingQueue::AddAfter(const std::string& item, Clock::Duration delay) {
  if (delay <= Clock::Duration::zero()) {
    Add(item);
    return;
  }
  std::lock_guard<std::mutex> g(mu_);
  if (shutting_down_) return;
  auto ready = clock_->Now() + std::chrono::duration_cast<Clock::TimePoint::duration>(delay);
  auto it = delayed_at_.find(item);
  if (it != delayed_at_.end() && it->second <= ready) return;  // an earlier wake-up is set
  delayed_at_[item] = ready;
  delayed_.push(Delayed{ready, seq_++, item});
  delay_cond_.notify_all();
}

void RateLimitingQueue::AddRateLimited(const std::string& item) {
  AddAfter(item, limiter_->When(item));
}

void RateLimitingQueue::Forget(const std::string& item) { limiter_->Forget(item); }

int RateLimitingQueue::NumRequeues(const std::string& item) {
  return limiter_->NumRequeues(item);
}

std::optional<std::string> RateLimitingQueue::Get() {
  std::unique_lock<std::mutex> lock(mu_);
  cond_.wait(lock, [&] { return !queue_.empty() || shutting_down_; });
  if (queue_.empty()) return std::nullopt;
  std::string item = std::move(queue_.front());
  queue_.pop_front();
  processing_.insert(item);
  dirty_.erase(item);
  return item;
}

void RateLimitingQueue::Done(const std::string& item) {
  std::lock_guard<std::mutex> g(mu_);
  processing_.erase(item);
  if (dirty_.count(item)) {
    queue_.push_back(item);
    cond_.notify_one();
  }
}

void RateLimitingQueue::ShutDown() {
  std::lock_guard<std::mutex> g(mu_);
  shutting_down_ = true;
  cond_.notify_all();
  delay_cond_.notify_all();
}

bool RateLimitingQueue::ShuttingDown() const {
  std::lock_guard<std::mutex> g(mu_);
  return shutting_down_;
}

int RateLimitingQueue::Len() const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<int>(queue_.size());
}

void RateLimitingQueue::DelayLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!shutting_down_) {
    auto now = clock_->Now();
    // Hand every due item to the queue.
    while (!delayed_.empty() && delayed_.top().ready <= now) {
      Delayed d = delayed_.top();
      delayed_.pop();
      auto it = delayed_at_.find(d.item);
      if (it == delayed_at_.end() || it->second != d.ready) continue;  // superseded
      delayed_at_.erase(it);
      if (dirty_.insert(d.item).second && !processing_.count(d.item)) {
        queue_.push_back(d.item);
        cond_.notify_one();
      }
    }
    if (delayed_.empty()) {
      delay_cond_.wait(lock, [&] { return shutting_down_ || !delayed_.empty(); });
      continue;
    }
    auto next = delayed_.top().ready;
    auto seq = seq_;
    clock_->WaitUntil(delay_cond_, lock, next,
                      [&] { return shutting_down_ || seq_ != seq; });
  }
}

}  // namespace kube
