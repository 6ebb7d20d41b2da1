// Leader election on a Lease: candidates try to acquire the Lease every retry period (with
// jitter); the holder renews it every retry period and gives up when renewals keep failing
// for the renew deadline. Others take an expired Lease over once lease-duration has passed
// since they last saw it change.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "kube/client.h"
#include "kube/clock.h"
#include "kube/events.h"

namespace kube {

inline constexpr double kJitterFactor = 1.2;

// The record kept in the Lease.
struct LeaderElectionRecord {
  std::string holderIdentity;
  int leaseDurationSeconds = 0;
  std::optional<WallTime> acquireTime;
  std::optional<WallTime> renewTime;
  int leaderTransitions = 0;
  friend bool operator==(const LeaderElectionRecord&, const LeaderElectionRecord&) = default;
};

// A Lease as the lock.
class LeaseLock {
 public:
  LeaseLock(std::shared_ptr<Clientset> client, std::string ns, std::string name,
            std::string identity, std::shared_ptr<EventRecorder> recorder = nullptr)
      : client_(std::move(client)), ns_(std::move(ns)), name_(std::move(name)),
        identity_(std::move(identity)), recorder_(std::move(recorder)) {}

  // The stored record, or a NotFound error.
  base::Result<LeaderElectionRecord> Get(const base::Context& ctx);
  base::Status Create(const base::Context& ctx, const LeaderElectionRecord& r);
  // Updates the Lease read by the last Get (conflicts when it changed since).
  base::Status Update(const base::Context& ctx, const LeaderElectionRecord& r);
  // An event on the Lease: "<identity> <message>".
  void RecordEvent(const std::string& message);
  const std::string& Identity() const { return identity_; }
  std::string Describe() const { return ns_ + "/" + name_; }

 private:
  std::shared_ptr<Clientset> client_;
  std::string ns_, name_, identity_;
  std::shared_ptr<EventRecorder> recorder_;
  std::mutex mu_;  // guards lease_
  std::optional<Lease> lease_;
};

struct LeaderCallbacks {
  std::function<void(const base::Context&)> on_started_leading;  // runs on a thread of its own
  std::function<void()> on_stopped_leading;
  std::function<void(const std::string& identity)> on_new_leader;  // optional
};

class HealthzAdaptor;

struct LeaderElectionConfig {
  std::shared_ptr<LeaseLock> lock;
  Clock::Duration lease_duration{std::chrono::seconds(15)};
  Clock::Duration renew_deadline{std::chrono::seconds(10)};
  Clock::Duration retry_period{std::chrono::seconds(5)};
  LeaderCallbacks callbacks;
  std::shared_ptr<HealthzAdaptor> watchdog;
  bool release_on_cancel = false;
  std::string name;
  std::shared_ptr<Clock> clock;  // null: real clock
};

class LeaderElector : public std::enable_shared_from_this<LeaderElector> {
 public:
  // Checks the settings: "leaseDuration must be greater than renewDeadline", "renewDeadline
  // must be greater than retryPeriod*JitterFactor", then that each is greater than zero,
  // then the callbacks, the lock and its identity.
  static base::Result<std::shared_ptr<LeaderElector>> New(LeaderElectionConfig config);
  ~LeaderElector();

  // Campaigns, leads and renews until leadership is lost or ctx ends. on_stopped_leading runs
  // when it returns after having started.
  void Run(const base::Context& ctx);

  bool IsLeader() const;
  std::string GetLeader() const;
  // Fails when this process leads but has not renewed for lease-duration + `max_tolerable`.
  base::Status Check(Clock::Duration max_tolerable) const;
  const LeaderElectionConfig& config() const { return config_; }

  // One attempt to acquire or renew (exposed for tests).
  bool TryAcquireOrRenew(const base::Context& ctx);

 private:
  explicit LeaderElector(LeaderElectionConfig c);
  bool Acquire(const base::Context& ctx);
  void Renew(const base::Context& ctx);
  void Release();
  void MaybeReportTransition();
  Clock::Duration Jittered(Clock::Duration d);

  LeaderElectionConfig config_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;  // guards observed_, observed_time_, reported_leader_
  LeaderElectionRecord observed_;
  Clock::TimePoint observed_time_{};
  std::string reported_leader_;
  std::thread leading_thread_;
  std::vector<std::thread> notify_threads_;
};

// Health check over an elector: passes while not leading; fails while leading when renewal is
// more than lease-duration + timeout overdue.
class HealthzAdaptor {
 public:
  explicit HealthzAdaptor(Clock::Duration timeout) : timeout_(timeout) {}
  std::string Name() const { return "leaderElection"; }
  base::Status Check() const;
  void SetLeaderElection(std::shared_ptr<LeaderElector> le);

 private:
  const Clock::Duration timeout_;
  mutable std::mutex mu_;  // guards le_
  std::weak_ptr<LeaderElector> le_;
};

}  // namespace kube
