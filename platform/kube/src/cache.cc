/*
 * Computes growing retry delays, polls caches until they are filled, and runs shared informers,
 * one per type, on a thread each. InformerFor registers an informer, Start launches those not yet
 * running, and WaitForCacheSync then polls the started ones. The factory's maps and thread list
 * are guarded by mu_, which is released before any join or polling.
 */
#include "kube/cache.h"

namespace kube {

Clock::Duration Backoff::Next() {
  Clock::Duration step = next_;
  double extra = 0;
  if (jitter_ > 0) extra = std::uniform_real_distribution<double>(0, jitter_)(rng_);
  auto d = Clock::Duration(static_cast<Clock::Duration::rep>(static_cast<double>(step.count()) * (1 + extra)));
  // Growth starts from the step without jitter: with 100 ms, factor 2 and jitter 0.5, this call
  // gives 100 to 150 ms and the next step is 200 ms. Comparing as doubles caps the step before a
  // cast could overflow.
  double grown = static_cast<double>(next_.count()) * factor_;
  next_ = grown >= static_cast<double>(max_.count()) ? max_ : Clock::Duration(static_cast<Clock::Duration::rep>(grown));
  return d;
}

bool WaitForCacheSync(const base::Context& ctx, const std::vector<std::function<bool()>>& synced) {
  while (true) {
    bool all = true;
    for (const auto& fn : synced) {
      if (!fn()) {
        all = false;
        break;
      }
    }
    if (all) return true;
    // Conditions are checked before ctx, so an empty list or synced caches give true even when ctx
    // has ended.
    if (!ctx.SleepFor(std::chrono::milliseconds(20))) {
      LOG_V(2, "stop requested while waiting for caches to sync");
      return false;
    }
  }
}

SharedInformerFactoryBase::~SharedInformerFactoryBase() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& c : cancels_) c();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::shared_ptr<InformerBase> SharedInformerFactoryBase::InformerFor(
    std::type_index type, const std::function<std::shared_ptr<InformerBase>(Clock::Duration)>& make) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = informers_.find(type);
  if (it != informers_.end()) return it->second;
  auto r = custom_resync_.find(type);
  // Runs under mu_, so `make` must not call back into the factory. The resync period is fixed
  // here; a later SetCustomResync leaves this informer as it is.
  auto inf = make(r != custom_resync_.end() ? r->second : default_resync_);
  informers_.emplace(type, inf);
  return inf;
}

void SharedInformerFactoryBase::SetCustomResync(std::type_index type, Clock::Duration d) {
  std::lock_guard<std::mutex> g(mu_);
  custom_resync_[type] = d;
}

void SharedInformerFactoryBase::Start(const base::Context& ctx) {
  std::lock_guard<std::mutex> g(mu_);
  if (shutting_down_) return;
  for (auto& [type, inf] : informers_) {
    // Lets Start be called again after more informers are registered.
    if (started_.count(type)) continue;
    auto [child, cancel] = ctx.WithCancel();
    cancels_.push_back(cancel);
    threads_.emplace_back([inf, child] { inf->Run(child); });
    started_.insert(type);
  }
}

std::map<std::type_index, bool> SharedInformerFactoryBase::WaitForCacheSync(const base::Context& ctx) {
  std::vector<std::pair<std::type_index, std::shared_ptr<InformerBase>>> started;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [type, inf] : informers_)
      if (started_.count(type)) started.emplace_back(type, inf);
  }
  std::map<std::type_index, bool> out;
  for (auto& [type, inf] : started)
    out.emplace(type, kube::WaitForCacheSync(ctx, {[inf] { return inf->HasSynced(); }}));
  return out;
}

void SharedInformerFactoryBase::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(mu_);
    shutting_down_ = true;
    threads.swap(threads_);
  }
  // Nothing is cancelled here: the joins last until the informers return, so end the context given
  // to Start first.
  for (auto& t : threads) t.join();
}

}  // namespace kube
