/*
 * A work queue of string items for worker threads, with duplicate removal, delayed adds and
 * metrics. An item goes from Add through AddLocked into queue_, is taken by Get and released by
 * Done; delayed items wait in a heap until the queue's own thread in DelayLoop moves them over.
 * Each item's dirty flag means work is wanted and its processing flag means a worker holds it, and
 * together they keep one item from being handed to two workers at once. mu_ guards this state, and
 * a process-wide set of live queues feeds the gauges.
 */
#include "kube/workqueue.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/metrics.h"

namespace kube {

namespace {

using Steady = std::chrono::steady_clock;

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// The queues alive in this process, read by the gauges at every scrape.
struct LiveQueues {
  std::mutex mu;  // guards queues
  std::set<const RateLimitingQueue*> queues;
};
LiveQueues& Live() {
  // Never deleted, so queues destroyed while the process exits can still lock and update it.
  static auto* l = new LiveQueues();
  return *l;
}

// One series per queue name; queues that share a name add up (the longest running takes the most).
base::metrics::Samples GaugeSamples(double (*field)(const RateLimitingQueue::Stats&), bool takeMax) {
  std::map<std::string, double> by_name;
  auto& l = Live();
  // Held for the whole loop, so no queue can finish its destructor while it is being read.
  // CurrentStats takes the queue's mu_ inside this lock, so code holding a queue's mu_ must not
  // take this one.
  std::lock_guard<std::mutex> g(l.mu);
  for (const auto* q : l.queues) {
    double v = field(q->CurrentStats());
    auto [it, fresh] = by_name.emplace(q->name(), v);
    // With two queues of one name, depths 3 and 4 report 7, while longest runs of 2 s and 5 s
    // report 5.
    if (!fresh) it->second = takeMax ? std::max(it->second, v) : it->second + v;
  }
  base::metrics::Samples out;
  for (auto& [name, v] : by_name) out.push_back({{name}, v});
  return out;
}

// One set of metrics serves all queues and tells them apart by the name label. Counters and
// histograms are updated by the queue methods, while the gauges compute their values through
// GaugeSamples when read.
struct QueueMetrics {
  std::shared_ptr<base::metrics::CounterVec> adds, retries;
  std::shared_ptr<base::metrics::HistogramVec> queueDuration, workDuration;

  QueueMetrics() {
    // 1 µs to 1000 s by powers of ten.
    std::vector<double> buckets;
    // Repeated multiplication by 10 gathers rounding error, so the small margin on the limit keeps
    // the 1000 s bucket from being lost.
    for (double b = 1e-6; b <= 1000 * 1.0001; b *= 10) buckets.push_back(b);
    adds = base::metrics::NewCounterVec({.subsystem = "workqueue", .name = "adds_total",
                                         .help = "Total number of items added to the work queue.",
                                         .labels = {"name"}});
    retries = base::metrics::NewCounterVec({.subsystem = "workqueue", .name = "retries_total",
                                            .help = "Total number of rate-limited re-adds (retries) of the work queue.",
                                            .labels = {"name"}});
    queueDuration = base::metrics::NewHistogramVec(
        {.subsystem = "workqueue", .name = "queue_duration_seconds",
         .help = "How long in seconds an item waits in the work queue before a worker takes it.",
         .labels = {"name"}, .buckets = buckets});
    workDuration = base::metrics::NewHistogramVec(
        {.subsystem = "workqueue", .name = "work_duration_seconds",
         .help = "How long in seconds a worker takes to process an item of the work queue.",
         .labels = {"name"}, .buckets = buckets});
    auto& r = base::metrics::DefaultRegistry();
    (void)r.Register(adds);
    (void)r.Register(retries);
    (void)r.Register(queueDuration);
    (void)r.Register(workDuration);
    using Stats = RateLimitingQueue::Stats;
    (void)r.Register(base::metrics::NewGaugeFunc(
        {.subsystem = "workqueue", .name = "depth", .help = "Current number of items waiting in the work queue.",
         .labels = {"name"}},
        [] { return GaugeSamples([](const Stats& s) { return static_cast<double>(s.depth); }, false); }));
    (void)r.Register(base::metrics::NewGaugeFunc(
        {.subsystem = "workqueue", .name = "unfinished_work_seconds",
         .help = "Seconds of work in progress that work_duration has not observed yet; a value that keeps "
                 "growing points to stuck workers.",
         .labels = {"name"}},
        [] { return GaugeSamples([](const Stats& s) { return s.unfinishedSeconds; }, false); }));
    (void)r.Register(base::metrics::NewGaugeFunc(
        {.subsystem = "workqueue", .name = "longest_running_processor_seconds",
         .help = "How many seconds the longest running worker of the work queue has been at its item.",
         .labels = {"name"}},
        [] { return GaugeSamples([](const Stats& s) { return s.longestSeconds; }, true); }));
  }
};

QueueMetrics& Metrics() {
  static auto* m = new QueueMetrics();
  return *m;
}

}  // namespace

RateLimitingQueue::RateLimitingQueue(std::string name, std::unique_ptr<RateLimiter> limiter,
                                     std::shared_ptr<Clock> clock)
    : name_(std::move(name)), limiter_(std::move(limiter)), clock_(std::move(clock)) {
  // Creates the metrics on first use, so the gauges are registered before any item is added.
  Metrics();
  {
    auto& l = Live();
    std::lock_guard<std::mutex> g(l.mu);
    l.queues.insert(this);
  }
  delay_thread_ = std::thread([this] { DelayLoop(); });
}

RateLimitingQueue::~RateLimitingQueue() {
  {
    auto& l = Live();
    std::lock_guard<std::mutex> g(l.mu);
    // Leaving the set comes first: the lock waits for a running scrape, and later ones no longer
    // see this queue. Only the delay thread is joined below, so workers must have finished with
    // the queue before it is destroyed.
    l.queues.erase(this);
  }
  ShutDown();
  if (delay_thread_.joinable()) delay_thread_.join();
}

RateLimitingQueue::Stats RateLimitingQueue::CurrentStats() const {
  const auto now = Steady::now();
  std::lock_guard<std::mutex> g(mu_);
  Stats s;
  s.depth = static_cast<int>(queue_.size());
  for (const auto& [item, st] : items_) {
    if (!st.processing) continue;
    double d = Seconds(now - st.started_at);
    s.unfinishedSeconds += d;
    s.longestSeconds = std::max(s.longestSeconds, d);
  }
  return s;
}

// The caller must hold mu_. Returns true only if the item was not yet marked dirty, so repeated
// adds before a worker takes it collapse into one and are counted once.
bool RateLimitingQueue::AddLocked(const std::string& item) {
  ItemState& st = items_[item];
  if (st.dirty) return false;  // already waiting
  st.dirty = true;
  st.queued_at = Steady::now();
  // Pushing now could give the item to a second worker while the first still runs. The dirty flag
  // stays set, and Done does the push.
  if (st.processing) return true;  // comes back after Done
  queue_.push_back(item);
  cond_.notify_one();
  return true;
}

void RateLimitingQueue::Add(const std::string& item) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (shutting_down_ || !AddLocked(item)) return;
  }
  Metrics().adds->WithLabelValues({name_}).Inc();
}

void RateLimitingQueue::AddAfter(const std::string& item, Clock::Duration delay) {
  // Add locks mu_ itself, so this path must run before the lock below is taken.
  if (delay <= Clock::Duration::zero()) {
    Add(item);
    return;
  }
  std::lock_guard<std::mutex> g(mu_);
  if (shutting_down_) return;
  auto ready = clock_->Now() + std::chrono::duration_cast<Clock::TimePoint::duration>(delay);
  auto it = delayed_at_.find(item);
  if (it != delayed_at_.end() && it->second <= ready) return;  // an earlier wake-up is set
  // The heap cannot drop an older entry, so delayed_at_ holds the time that counts. If an item set
  // for 10 s is moved to 3 s, it is handed over at 3 s, and the 10 s entry is discarded when it
  // surfaces because its time no longer matches.
  delayed_at_[item] = ready;
  delayed_.push(Delayed{ready, seq_++, item});
  delay_cond_.notify_all();
}

void RateLimitingQueue::AddRateLimited(const std::string& item) {
  // Counts each call, including one that AddAfter then drops because of shutdown or an earlier
  // wake-up.
  Metrics().retries->WithLabelValues({name_}).Inc();
  AddAfter(item, limiter_->When(item));
}

void RateLimitingQueue::Forget(const std::string& item) { limiter_->Forget(item); }

int RateLimitingQueue::NumRequeues(const std::string& item) {
  return limiter_->NumRequeues(item);
}

std::optional<std::string> RateLimitingQueue::Get() {
  std::string item;
  std::optional<Steady::duration> waited;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cond_.wait(lock, [&] { return !queue_.empty() || shutting_down_; });
    // After ShutDown, items still queued are handed out first; nullopt comes only once the queue
    // is empty and tells the worker to stop.
    if (queue_.empty()) return std::nullopt;
    item = std::move(queue_.front());
    queue_.pop_front();
    ItemState& st = items_[item];
    st.processing = true;
    st.started_at = Steady::now();
    if (st.dirty) waited = st.started_at - st.queued_at;
    // Cleared when the item is taken, not when it is done, so an Add during the work marks it
    // again and is not lost. Each item returned here needs a matching Done.
    st.dirty = false;
  }
  if (waited) Metrics().queueDuration->WithLabelValues({name_}).Observe(Seconds(*waited));
  return item;
}

// Call once for each item from Get. A Done for an item that is still waiting would find it dirty
// and queue it a second time.
void RateLimitingQueue::Done(const std::string& item) {
  std::optional<Steady::duration> worked;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = items_.find(item);
    if (it == items_.end()) return;
    ItemState& st = it->second;
    if (st.processing) worked = Steady::now() - st.started_at;
    st.processing = false;
    // The item was added again during the work, so it goes back in line, also after ShutDown.
    // Otherwise its state is erased, which keeps items_ from growing with each item ever seen.
    if (st.dirty) {
      queue_.push_back(item);
      cond_.notify_one();
    } else {
      items_.erase(it);
    }
  }
  if (worked) Metrics().workDuration->WithLabelValues({name_}).Observe(Seconds(*worked));
}

void RateLimitingQueue::ShutDown() {
  std::lock_guard<std::mutex> g(mu_);
  // Never reset. New adds are ignored from here on, and delayed items not yet due are dropped
  // because DelayLoop ends.
  shutting_down_ = true;
  cond_.notify_all();
  delay_cond_.notify_all();
}

bool RateLimitingQueue::ShuttingDown() const {
  std::lock_guard<std::mutex> g(mu_);
  return shutting_down_;
}

// Counts waiting items only, not those being worked on or still delayed.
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
      // Copied because pop destroys the element that top refers to.
      Delayed d = delayed_.top();
      delayed_.pop();
      auto it = delayed_at_.find(d.item);
      if (it == delayed_at_.end() || it->second != d.ready) continue;  // superseded
      delayed_at_.erase(it);
      // mu_ is already held here, so this calls AddLocked; Add would lock it again.
      if (AddLocked(d.item)) Metrics().adds->WithLabelValues({name_}).Inc();
    }
    if (delayed_.empty()) {
      delay_cond_.wait(lock, [&] { return shutting_down_ || !delayed_.empty(); });
      continue;
    }
    auto next = delayed_.top().ready;
    // AddAfter raises seq_ with each push, so a change ends the wait below and the loop looks at
    // the heap again. Without it, an item due in 3 s would sit behind a wait set for 10 s.
    auto seq = seq_;
    clock_->WaitUntil(delay_cond_, lock, next,
                      [&] { return shutting_down_ || seq_ != seq; });
  }
}

}  // namespace kube
