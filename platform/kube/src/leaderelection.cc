/*
 * Elects one leader among candidates that compete to write the same Lease object in the Kubernetes
 * API. Run polls until the lease is won, starts the leading callback on a thread of its own and
 * renews on the calling thread until renewal fails or the context ends. Both phases use one step
 * that reads the record, decides and writes it back. The lock keeps the lease it last saw, so a
 * Get or Create has to succeed before an Update. The last observed record and the local time it
 * was seen, both guarded by mu_, answer the leadership queries and the health check.
 */
#include "kube/leaderelection.h"

#include <random>

#include "base/log.h"

namespace kube {
namespace {

// Fields the lease lacks become empty, zero or unset, and so does a time that ParseTime refuses: a
// damaged timestamp does not fail the read.
LeaderElectionRecord FromLease(const Lease& l) {
  LeaderElectionRecord r;
  r.holderIdentity = l.holderIdentity.value_or("");
  r.leaseDurationSeconds = static_cast<int>(l.leaseDurationSeconds.value_or(0));
  if (l.acquireTime) if (auto t = ParseTime(*l.acquireTime)) r.acquireTime = *t;
  if (l.renewTime) if (auto t = ParseTime(*l.renewTime)) r.renewTime = *t;
  r.leaderTransitions = static_cast<int>(l.leaseTransitions.value_or(0));
  return r;
}

// Touches the election fields alone; Update relies on that to keep the metadata of the lease it
// starts from.
void ToLease(const LeaderElectionRecord& r, Lease& l) {
  l.holderIdentity = r.holderIdentity;
  l.leaseDurationSeconds = r.leaseDurationSeconds;
  l.acquireTime = r.acquireTime ? std::optional<std::string>(FormatMicroTime(*r.acquireTime)) : std::nullopt;
  l.renewTime = r.renewTime ? std::optional<std::string>(FormatMicroTime(*r.renewTime)) : std::nullopt;
  l.leaseTransitions = r.leaderTransitions;
}

}  // namespace

base::Result<LeaderElectionRecord> LeaseLock::Get(const base::Context& ctx) {
  auto l = client_->Leases(ns_).Get(ctx, name_);
  if (!l) return base::Fail(l.error());
  std::lock_guard<std::mutex> g(mu_);
  lease_ = *l;
  return FromLease(*l);
}

base::Status LeaseLock::Create(const base::Context& ctx, const LeaderElectionRecord& r) {
  Lease l;
  l.meta.namespace_ = ns_;
  l.meta.name = name_;
  ToLease(r, l);
  auto created = client_->Leases(ns_).Create(ctx, l);
  if (!created) return base::Fail(created.error());
  std::lock_guard<std::mutex> g(mu_);
  lease_ = *created;
  return base::Ok();
}

// Writes the record over a copy of the last seen lease. The copy's resourceVersion goes along, so
// the API server refuses the write when someone changed the lease in between; that settles a race
// between two candidates.
base::Status LeaseLock::Update(const base::Context& ctx, const LeaderElectionRecord& r) {
  Lease l;
  {
    // The mutex covers the copy, not the request below, so RecordEvent does not wait for the
    // network.
    std::lock_guard<std::mutex> g(mu_);
    if (!lease_) return base::Fail("lease not initialized, call get or create first");
    l = *lease_;
  }
  ToLease(r, l);
  auto updated = client_->Leases(ns_).Update(ctx, l);
  if (!updated) return base::Fail(updated.error());
  std::lock_guard<std::mutex> g(mu_);
  // The reply carries the new resourceVersion that the next Update needs. After a failure the old
  // copy stays until a Get replaces it.
  lease_ = *updated;
  return base::Ok();
}

void LeaseLock::RecordEvent(const std::string& message) {
  if (!recorder_) return;
  ObjectReference ref;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (lease_) ref = GetReference(*lease_);
  }
  // No lease seen yet: the event still gets a target, built from the lock's own namespace and
  // name.
  if (ref.name.empty()) {
    ref = ObjectReference{Lease::Info().kind, ns_, name_, "", Lease::Info().ApiVersion(), "", ""};
  }
  recorder_->Event(ref, kEventTypeNormal, "LeaderElection", identity_ + " " + message);
}

base::Result<std::shared_ptr<LeaderElector>> LeaderElector::New(LeaderElectionConfig c) {
  // A holder must give up before others may take over: a 15 s lease with a 10 s renew deadline
  // leaves 5 s between the two.
  if (c.lease_duration <= c.renew_deadline)
    return base::Fail("leaseDuration must be greater than renewDeadline");
  auto jittered = Clock::Duration(static_cast<Clock::Duration::rep>(kJitterFactor * static_cast<double>(c.retry_period.count())));
  if (c.renew_deadline <= jittered)
    return base::Fail("renewDeadline must be greater than retryPeriod*JitterFactor");
  if (c.lease_duration < Clock::Duration(1)) return base::Fail("leaseDuration must be greater than zero");
  if (c.renew_deadline < Clock::Duration(1)) return base::Fail("renewDeadline must be greater than zero");
  if (c.retry_period < Clock::Duration(1)) return base::Fail("retryPeriod must be greater than zero");
  if (!c.callbacks.on_started_leading) return base::Fail("OnStartedLeading callback must not be nil");
  if (!c.callbacks.on_stopped_leading) return base::Fail("OnStoppedLeading callback must not be nil");
  if (!c.lock) return base::Fail("Lock must not be nil.");
  if (c.lock->Identity().empty()) return base::Fail("Lock identity is empty");
  // Copied out first, because the config is moved into the elector before the watchdog can be
  // given it.
  auto watchdog = c.watchdog;
  std::shared_ptr<LeaderElector> le(new LeaderElector(std::move(c)));
  if (watchdog) watchdog->SetLeaderElection(le);
  return le;
}

LeaderElector::LeaderElector(LeaderElectionConfig c)
    : config_(std::move(c)), clock_(config_.clock ? config_.clock : RealClock()) {}

// Waits for the callbacks to return, so on_started_leading has to end once its context is
// cancelled or destruction blocks here.
LeaderElector::~LeaderElector() {
  if (leading_thread_.joinable()) leading_thread_.join();
  for (auto& t : notify_threads_) t.join();
}

// Stretches d by a random share below kJitterFactor, so that waiting candidates do not retry in
// step: a share of 0.5 turns 2 s into 3 s.
Clock::Duration LeaderElector::Jittered(Clock::Duration d) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  double f = std::uniform_real_distribution<double>(0, kJitterFactor)(rng);
  return d + Clock::Duration(static_cast<Clock::Duration::rep>(f * static_cast<double>(d.count())));
}

// Tells what was last observed, without looking at the clock: a holder whose renewals fail stays
// leader here until another record is observed. Check covers that case.
bool LeaderElector::IsLeader() const {
  std::lock_guard<std::mutex> g(mu_);
  return !observed_.holderIdentity.empty() && observed_.holderIdentity == config_.lock->Identity();
}

std::string LeaderElector::GetLeader() const {
  std::lock_guard<std::mutex> g(mu_);
  return observed_.holderIdentity;
}

// One round for both acquiring and renewing; true means the record now names this candidate. The
// mutex is released around the lock's requests, so queries from other threads do not wait for
// them.
bool LeaderElector::TryAcquireOrRenew(const base::Context& ctx) {
  // Taken before the requests: a slow read makes the expiry test below hold back longer rather
  // than take over early.
  auto now = clock_->Now();
  LeaderElectionRecord want;
  want.holderIdentity = config_.lock->Identity();
  want.leaseDurationSeconds = static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(config_.lease_duration).count());
  want.renewTime = now;
  want.acquireTime = now;

  auto old = config_.lock->Get(ctx);
  if (!old) {
    if (!IsNotFound(old.error())) {
      LOG_ERROR("error retrieving resource lock {}: {}", config_.lock->Describe(), old.error().Message());
      return false;
    }
    if (auto st = config_.lock->Create(ctx, want); !st) {
      LOG_ERROR("error initially creating leader election record: {}", st.error().Message());
      return false;
    }
    std::lock_guard<std::mutex> g(mu_);
    observed_ = want;
    observed_time_ = clock_->Now();
    return true;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    // The expiry timer restarts only when the record changes. It runs on the local clock from the
    // moment of observation, so the renewTime written by another machine, whose clock may differ,
    // plays no part.
    if (!(observed_ == *old)) {
      observed_ = *old;
      observed_time_ = clock_->Now();
    }
    // An empty holder means the lease was released and may be taken at once. Otherwise, with a 15
    // s lease and a change seen at second 100, a rival is held off until second 115.
    bool held_by_other = !old->holderIdentity.empty() && old->holderIdentity != want.holderIdentity;
    if (held_by_other && observed_time_ + config_.lease_duration > now) {
      LOG_V(4, "lock is held by {} and has not yet expired", old->holderIdentity);
      return false;
    }
  }
  // Renewing keeps the acquire time and the count; a change of holder raises the count, say from 3
  // to 4. A restarted process with the same identity counts as renewing.
  if (old->holderIdentity == want.holderIdentity) {
    want.acquireTime = old->acquireTime;
    want.leaderTransitions = old->leaderTransitions;
  } else {
    want.leaderTransitions = old->leaderTransitions + 1;
  }
  if (auto st = config_.lock->Update(ctx, want); !st) {
    LOG_ERROR("Failed to update lock: {}", st.error().Message());
    return false;
  }
  std::lock_guard<std::mutex> g(mu_);
  observed_ = want;
  observed_time_ = clock_->Now();
  return true;
}

// Called from the thread in Run, which alone adds to notify_threads_. The callback gets its own
// thread so that a slow one cannot delay a renewal.
void LeaderElector::MaybeReportTransition() {
  std::string leader;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (observed_.holderIdentity == reported_leader_) return;
    reported_leader_ = observed_.holderIdentity;
    leader = reported_leader_;
  }
  if (config_.callbacks.on_new_leader) {
    auto cb = config_.callbacks.on_new_leader;
    notify_threads_.emplace_back([cb, leader] { cb(leader); });
  }
}

bool LeaderElector::Acquire(const base::Context& ctx) {
  LOG_INFO("attempting to acquire leader lease {}...", config_.lock->Describe());
  while (!ctx.Done()) {
    bool ok = TryAcquireOrRenew(ctx);
    MaybeReportTransition();
    if (ok) {
      config_.lock->RecordEvent("became leader");
      LOG_INFO("successfully acquired lease {}", config_.lock->Describe());
      return true;
    }
    if (!clock_->Sleep(ctx, Jittered(config_.retry_period))) break;
  }
  return false;
}

void LeaderElector::Renew(const base::Context& ctx) {
  while (!ctx.Done()) {
    // Retry a failing renewal every retry period until the renew deadline passes.
    auto deadline = clock_->Now() + config_.renew_deadline;
    bool renewed = false;
    while (!ctx.Done()) {
      if (TryAcquireOrRenew(ctx)) {
        renewed = true;
        break;
      }
      // Gives up when the next try would fall past the deadline. With a 10 s deadline, a 2 s retry
      // period and instant replies, tries fall at 0, 2, 4, 6, 8 and 10 s.
      if (clock_->Now() + config_.retry_period > deadline) break;
      if (!clock_->Sleep(ctx, config_.retry_period)) break;
    }
    MaybeReportTransition();
    if (!renewed) {
      // Cancellation is not a lost lease: it leaves the loop towards Release, while a missed
      // deadline returns without releasing.
      if (ctx.Done()) break;
      config_.lock->RecordEvent("stopped leading");
      LOG_INFO("failed to renew lease {}: timed out waiting for the condition", config_.lock->Describe());
      return;
    }
    LOG_V(5, "successfully renewed lease {}", config_.lock->Describe());
    if (!clock_->Sleep(ctx, config_.retry_period)) break;
  }
  if (config_.release_on_cancel) Release();
}

// Clears the holder so that a rival need not wait for expiry. The transition count stays, and the
// next holder adds to it.
void LeaderElector::Release() {
  if (!IsLeader()) return;
  LeaderElectionRecord r;
  {
    std::lock_guard<std::mutex> g(mu_);
    r = observed_;
  }
  auto now = clock_->Now();
  r.holderIdentity = "";
  r.leaseDurationSeconds = 1;
  r.renewTime = now;
  r.acquireTime = now;
  // The caller's context is already done at this point and would fail the request, hence a fresh
  // one, limited to 10 s.
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  if (auto st = config_.lock->Update(ctx, r); !st) {
    LOG_ERROR("Failed to release lock: {}", st.error().Message());
    return;
  }
  std::lock_guard<std::mutex> g(mu_);
  observed_ = r;
  observed_time_ = clock_->Now();
}

// Meant for one call per elector: assigning to leading_thread_ while it is still joinable would
// terminate the process. If the lease is not won, neither the start nor the stop callback runs.
void LeaderElector::Run(const base::Context& ctx) {
  if (!Acquire(ctx)) return;
  auto [lead_ctx, cancel] = ctx.WithCancel();
  auto start = config_.callbacks.on_started_leading;
  leading_thread_ = std::thread([start, lead_ctx] { start(lead_ctx); });
  Renew(lead_ctx);
  // Tells the leading callback to end but does not wait for it; on_stopped_leading may run while
  // it is still winding down.
  cancel();
  config_.callbacks.on_stopped_leading();
}

base::Status LeaderElector::Check(Clock::Duration max_tolerable) const {
  if (!IsLeader()) return base::Ok();
  Clock::TimePoint observed;
  {
    std::lock_guard<std::mutex> g(mu_);
    observed = observed_time_;
  }
  // Each successful renewal moves the observed time on. With a 15 s lease and 20 s of tolerance,
  // the check fails once more than 35 s pass without one.
  if (clock_->Since(observed) > config_.lease_duration + max_tolerable)
    return base::Fail(fmt::format("failed election to renew leadership on lease {}", config_.name));
  return base::Ok();
}

// The elector is held weakly, so a check before one is set or after it is gone passes. The local
// shared pointer keeps it alive during the call.
base::Status HealthzAdaptor::Check() const {
  std::shared_ptr<LeaderElector> le;
  {
    std::lock_guard<std::mutex> g(mu_);
    le = le_.lock();
  }
  if (!le) return base::Ok();
  return le->Check(timeout_);
}

void HealthzAdaptor::SetLeaderElection(std::shared_ptr<LeaderElector> le) {
  std::lock_guard<std::mutex> g(mu_);
  le_ = le;
}

}  // namespace kube
