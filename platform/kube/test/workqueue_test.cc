#include "kube/workqueue.h"

#include "base/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace kube {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<RateLimiter> Exp() {
  return std::make_unique<ItemExponentialFailureRateLimiter>(1s, 300s);
}

TEST(WorkQueue, DedupWhileWaitingAndReaddDuringProcessing) {
  RateLimitingQueue q("q", Exp());
  q.Add("a");
  q.Add("b");
  q.Add("a");
  EXPECT_EQ(q.Len(), 2);
  auto a = q.Get();
  ASSERT_EQ(a, "a");
  q.Add("a");  // while processing: not handed out again yet
  EXPECT_EQ(q.Len(), 1);
  EXPECT_EQ(q.Get(), "b");
  EXPECT_EQ(q.Len(), 0);
  q.Done("a");  // comes back now
  EXPECT_EQ(q.Len(), 1);
  EXPECT_EQ(q.Get(), "a");
  q.Done("a");
  q.Done("b");
  EXPECT_EQ(q.Len(), 0);
}

TEST(WorkQueue, ShutdownWakesWaitingWorkersAndDrains) {
  RateLimitingQueue q("q", Exp());
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      if (!q.Get()) ++woke;
    });
  q.ShutDown();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke, 4);
  q.Add("late");  // refused after shutdown
  EXPECT_EQ(q.Get(), std::nullopt);
  EXPECT_TRUE(q.ShuttingDown());
}

TEST(WorkQueue, NeverTwoWorkersOnOneKeyUnderLoad) {
  RateLimitingQueue q("q", Exp());
  constexpr int kKeys = 20, kAdders = 8, kAddsEach = 2000, kWorkers = 10;
  std::mutex mu;  // guards active, processed
  std::set<std::string> active;
  std::map<std::string, int> processed;
  std::atomic<bool> overlap{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&] {
      while (auto key = q.Get()) {
        {
          std::lock_guard<std::mutex> g(mu);
          if (!active.insert(*key).second) overlap = true;
        }
        std::this_thread::yield();
        {
          std::lock_guard<std::mutex> g(mu);
          active.erase(*key);
          ++processed[*key];
        }
        q.Done(*key);
      }
    });
  std::vector<std::thread> adders;
  for (int a = 0; a < kAdders; ++a)
    adders.emplace_back([&, a] {
      for (int i = 0; i < kAddsEach; ++i) q.Add("k" + std::to_string((i + a) % kKeys));
    });
  for (auto& t : adders) t.join();
  // Every key added after its last processing started is processed once more.
  while (q.Len() > 0) std::this_thread::yield();
  q.ShutDown();
  for (auto& t : workers) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(processed.size(), static_cast<size_t>(kKeys));
}

TEST(WorkQueue, DelayedAndRateLimitedAddsFollowTheClock) {
  auto clock = std::make_shared<FakeClock>();
  RateLimitingQueue q("q", Exp(), clock);
  q.AddRateLimited("k");  // 1 s
  ASSERT_TRUE(clock->BlockUntilWaiters(1));
  EXPECT_EQ(q.Len(), 0);
  clock->Step(999ms);
  EXPECT_EQ(q.Len(), 0);
  clock->Step(1ms);
  auto k = q.Get();  // blocks until the delay loop moved it
  ASSERT_EQ(k, "k");
  q.Done("k");
  q.AddRateLimited("k");  // 2 s now
  EXPECT_EQ(q.NumRequeues("k"), 2);
  clock->Step(1s);
  q.AddAfter("k", 5s);  // a later wake-up does not postpone the earlier one
  clock->Step(1s);
  EXPECT_EQ(q.Get(), "k");
  q.Done("k");
  q.Forget("k");
  EXPECT_EQ(q.NumRequeues("k"), 0);
  q.AddAfter("now", 0s);
  EXPECT_EQ(q.Len(), 1);
}

// The value of one series in the shared registry's text, or -1 when it is absent.
double Sample(const std::string& series) {
  std::string text = base::metrics::DefaultRegistry().Gather();
  auto pos = text.find("\n" + series + " ");
  if (pos == std::string::npos) return -1;
  return std::stod(text.substr(pos + series.size() + 2));
}

TEST(WorkQueue, MetricsFollowTheItems) {
  auto clock = std::make_shared<FakeClock>();
  const std::string n = "{name=\"metrics-q\"}";
  {
    RateLimitingQueue q("metrics-q", Exp(), clock);
    q.Add("a");
    q.Add("a");  // deduplicated: not a second add
    q.Add("b");
    EXPECT_EQ(Sample("workqueue_adds_total" + n), 2);
    EXPECT_EQ(Sample("workqueue_depth" + n), 2);
    ASSERT_EQ(q.Get(), "a");
    EXPECT_EQ(Sample("workqueue_depth" + n), 1);
    EXPECT_EQ(Sample("workqueue_queue_duration_seconds_count" + n), 1);
    std::this_thread::sleep_for(5ms);
    EXPECT_GT(Sample("workqueue_longest_running_processor_seconds" + n), 0);
    EXPECT_GT(Sample("workqueue_unfinished_work_seconds" + n), 0);
    q.Done("a");
    EXPECT_EQ(Sample("workqueue_unfinished_work_seconds" + n), 0);
    EXPECT_EQ(Sample("workqueue_work_duration_seconds_count" + n), 1);
    q.AddRateLimited("a");
    EXPECT_EQ(Sample("workqueue_retries_total" + n), 1);
    ASSERT_TRUE(clock->BlockUntilWaiters(1));
    clock->Step(1s);  // the delayed add lands: a second add of "a"
    EXPECT_EQ(q.Get(), "b");
    EXPECT_EQ(q.Get(), "a");
    EXPECT_EQ(Sample("workqueue_adds_total" + n), 3);
    q.Done("a");
    q.Done("b");
  }
  // A queue that is gone leaves no gauge behind; its counters stay.
  EXPECT_EQ(Sample("workqueue_depth" + n), -1);
  EXPECT_EQ(Sample("workqueue_adds_total" + n), 3);
}

}  // namespace
}  // namespace kube
