// Leader election for tarnwick over the platform's Lease elector: the lock settings, the
// health check of the leader's renewals, and the campaign itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_server.h"
#include "kube/client.h"
#include "kube/events.h"
#include "kube/leaderelection.h"

namespace tarnwick::leaderelection {

inline constexpr std::chrono::seconds defaultLeaseDuration{15};
inline constexpr std::chrono::seconds defaultRenewDeadline{10};
inline constexpr std::chrono::seconds defaultRetryPeriod{5};
inline constexpr const char* healthCheckPath = "/healthz/leader-election";

using RunFunc = std::function<void(const base::Context&)>;

class leaderElection {
 public:
  leaderElection(std::shared_ptr<kube::Clientset> client, std::string lockName, RunFunc runFunc);

  leaderElection& WithNamespace(std::string ns);
  leaderElection& WithIdentity(std::string identity);
  leaderElection& WithLeaseDuration(std::chrono::nanoseconds d);
  leaderElection& WithRenewDeadline(std::chrono::nanoseconds d);
  leaderElection& WithRetryPeriod(std::chrono::nanoseconds d);
  // The context the elector runs under (default: one that never ends).
  leaderElection& WithContext(base::Context ctx);
  // What happens when leadership ends (default: "stopped leading" at fatal severity).
  leaderElection& WithOnStoppedLeading(std::function<void()> fn);
  // Events on the Lease go through this broadcaster (default: one writing to the server).
  leaderElection& WithBroadcaster(std::shared_ptr<kube::EventBroadcaster> b);

  // Registers "/healthz/leader-election" on `mux`: "ok" while the check passes, else 500.
  base::Status PrepareHealthCheck(base::http::Mux& mux, std::chrono::nanoseconds timeout);

  // Campaigns, leads and renews; returns only on a set-up error or when the context ends.
  base::Status Run();

  const std::string& Identity() const { return identity_; }
  const std::string& Namespace() const { return namespace_; }

 private:
  std::shared_ptr<kube::Clientset> client_;
  std::string lockName_;
  RunFunc runFunc_;
  std::string identity_;
  std::string namespace_;
  std::chrono::nanoseconds leaseDuration_ = defaultLeaseDuration;
  std::chrono::nanoseconds renewDeadline_ = defaultRenewDeadline;
  std::chrono::nanoseconds retryPeriod_ = defaultRetryPeriod;
  std::shared_ptr<kube::HealthzAdaptor> healthCheck_;
  base::Context ctx_ = base::Context::Background();
  std::function<void()> onStopped_;
  std::shared_ptr<kube::EventBroadcaster> broadcaster_;
};

leaderElection NewLeaderElection(std::shared_ptr<kube::Clientset> client, std::string lockName, RunFunc runFunc);

// POD_NAMESPACE, else the service-account namespace file, else "default".
std::string inClusterNamespace(const std::string& namespaceFile =
                                   "/var/run/secrets/kubernetes.io/serviceaccount/namespace");
// The host name: HOSTNAME when set, else the kernel's host name.
base::Result<std::string> defaultLeaderElectionIdentity();
// Every character outside [a-zA-Z0-9-] becomes "-"; a trailing "-" gets an "X" appended.
std::string sanitizeName(std::string_view name);

}  // namespace tarnwick::leaderelection
