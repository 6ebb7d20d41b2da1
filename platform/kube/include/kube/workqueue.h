// Work queues of text keys for controllers.
//
//   RateLimitingQueue q("tarnwick-snapshot", std::make_unique<ItemExponentialFailureRateLimiter>(1s, 5min));
//   q.Add(key);                        // from event handlers, any thread
//   while (auto key = q.Get()) {       // workers; nullopt once shut down and drained
//     if (Sync(*key)) q.Forget(*key); else q.AddRateLimited(*key);
//     q.Done(*key);
//   }
//
// Guarantees: a key waiting in the queue is kept once; a key that is being processed is never
// handed to a second worker, and when it is added meanwhile it comes back after Done; a
// shutdown wakes every waiting worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kube/clock.h"
#include "kube/ratelimit.h"

namespace kube {

class RateLimitingQueue {
 public:
  RateLimitingQueue(std::string name, std::unique_ptr<RateLimiter> limiter,
                    std::shared_ptr<Clock> clock = RealClock());
  ~RateLimitingQueue();
  RateLimitingQueue(const RateLimitingQueue&) = delete;
  RateLimitingQueue& operator=(const RateLimitingQueue&) = delete;

  const std::string& name() const { return name_; }

  void Add(const std::string& item);
  // Adds `item` once `delay` has passed on the queue's clock (at once for delay <= 0).
  void AddAfter(const std::string& item, Clock::Duration delay);
  // Adds `item` after the delay its rate limiter gives it.
  void AddRateLimited(const std::string& item);
  // Clears the rate limiter's failure count of `item`.
  void Forget(const std::string& item);
  int NumRequeues(const std::string& item);

  // Blocks until an item is available; nullopt once the queue is shut down and empty.
  std::optional<std::string> Get();
  // Marks `item` as processed; an add that came meanwhile queues it again.
  void Done(const std::string& item);

  // Stops accepting items and wakes every waiting Get.
  void ShutDown();
  bool ShuttingDown() const;
  // Items waiting to be handed out (not counting delayed ones and those in processing).
  int Len() const;

  // What the work-queue metrics read at a scrape.
  struct Stats {
    int depth = 0;
    double unfinishedSeconds = 0;  // summed over the items handed out and not yet Done
    double longestSeconds = 0;     // the item handed out longest ago
  };
  Stats CurrentStats() const;

 private:
  void DelayLoop();

  const std::string name_;
  std::unique_ptr<RateLimiter> limiter_;
  std::shared_ptr<Clock> clock_;

  // What the queue knows of an item; an item that is neither dirty nor processing has none.
  struct ItemState {
    bool dirty = false;       // needs processing (queued or re-added)
    bool processing = false;  // handed out and not yet Done
    // For the metrics: when it was queued (while dirty), when a worker took it (while processing).
    std::chrono::steady_clock::time_point queued_at, started_at;
  };
  // Marks `item` dirty and queues it unless it is being processed; false when it already was.
  bool AddLocked(const std::string& item);

  mutable std::mutex mu_;  // guards every member below
  std::condition_variable cond_;
  std::deque<std::string> queue_;
  std::unordered_map<std::string, ItemState> items_;
  bool shutting_down_ = false;

  struct Delayed {
    Clock::TimePoint ready;
    std::uint64_t seq;
    std::string item;
    bool operator>(const Delayed& o) const {
      return ready != o.ready ? ready > o.ready : seq > o.seq;
    }
  };
  std::priority_queue<Delayed, std::vector<Delayed>, std::greater<>> delayed_;
  std::unordered_map<std::string, Clock::TimePoint> delayed_at_;  // earliest ready time per item
  std::uint64_t seq_ = 0;
  std::condition_variable delay_cond_;
  std::thread delay_thread_;
};

}  // namespace kube
