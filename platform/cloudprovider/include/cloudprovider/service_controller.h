// The service controller: keeps a cloud load balancer for every Service of type LoadBalancer
// and its status in the Service, and the balancers' hosts in line with the Nodes.
//
// Calls to the provider for one Service never overlap: the service workers and the node sync
// take the same per-Service lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cloudprovider/cloud.h"
#include "cloudprovider/keyed_mutex.h"
#include "kube/cache.h"
#include "kube/client.h"
#include "kube/events.h"
#include "kube/workqueue.h"

namespace cloudprovider {

inline constexpr const char* kLoadBalancerCleanupFinalizer = "service.kubernetes.io/load-balancer-cleanup";
inline constexpr const char* kLabelNodeExcludeBalancers = "node.kubernetes.io/exclude-from-external-load-balancers";

struct ServiceControllerOptions {
  std::string clusterName = "kubernetes";
  int workers = 1;
  // Per-Service back-off of failed syncs.
  kube::Clock::Duration minRetryDelay = std::chrono::seconds(5);
  kube::Clock::Duration maxRetryDelay = std::chrono::seconds(300);
  // Node sync runs on every relevant Node change and at least this often.
  kube::Clock::Duration nodeSyncPeriod = std::chrono::seconds(100);
  // Node changes closer together than this make one node sync, run once they pause (at the
  // latest one node-sync period after the first of them).
  kube::Clock::Duration nodeSyncQuiet = std::chrono::seconds(1);
  std::shared_ptr<kube::Clock> clock;  // null: real clock
  // Tests: runs in every node sync right after it has read the Nodes.
  std::function<void()> nodesRead;
};

// A Service the controller handles: type LoadBalancer without a load-balancer class.
bool WantsLoadBalancer(const kube::Service& s);
// A Service with the cleanup finalizer that is being deleted or no longer wants a balancer.
bool NeedsCleanup(const kube::Service& s);
// Ready and not excluded from external load balancers.
bool NodeEligibleForLoadBalancer(const kube::Node& n);

class ServiceController {
 public:
  // Fails when the provider offers no load balancers.
  static base::Result<std::unique_ptr<ServiceController>> New(
      std::shared_ptr<Interface> cloud, std::shared_ptr<kube::Clientset> client,
      kube::SharedInformerFactory& informers, std::shared_ptr<kube::EventRecorder> recorder,
      ServiceControllerOptions options);
  ~ServiceController();

  // Runs workers and the node sync until ctx ends; no sync starts after that. Joins them
  // before returning.
  void Run(const base::Context& ctx);

  // One sync of the Service `key` ("namespace/name").
  base::Status SyncService(const base::Context& ctx, const std::string& key);
  // One pass of the node sync.
  void NodeSync(const base::Context& ctx);
  // Asks for a node sync, as a Node change does.
  void TriggerNodeSync();

 private:
  ServiceController() = default;
  void Worker(const base::Context& ctx);
  void NodeSyncLoop(const base::Context& ctx);
  base::Status SyncLoadBalancerIfNeeded(const base::Context& ctx, const kube::Service& svc,
                                        const std::string& key, bool& deleted);
  base::Status ProcessDeletion(const base::Context& ctx, const std::string& key);
  // UpdateLoadBalancer for one Service with the Nodes as they are when its lock is taken.
  base::Status UpdateHosts(const base::Context& ctx, const std::string& key);
  NodeList EligibleNodes() const;
  // Notes the Nodes a Service's balancer now has (nullopt: it has none any more).
  void RecordHosts(const std::string& key, std::optional<std::vector<std::string>> names);
  // Adds or removes the cleanup finalizer, keeping every other one.
  base::Status SetFinalizer(const base::Context& ctx, const kube::Service& svc, bool present);
  base::Status PatchStatus(const base::Context& ctx, const kube::Service& svc,
                           const LoadBalancerStatus& status);

  std::shared_ptr<Interface> cloud_;
  cloudprovider::LoadBalancer* balancer_ = nullptr;
  std::shared_ptr<kube::Clientset> client_;
  std::shared_ptr<kube::EventRecorder> recorder_;
  ServiceControllerOptions opts_;
  std::shared_ptr<kube::Clock> clock_;
  std::shared_ptr<kube::SharedInformer<kube::Service>> service_informer_;
  std::shared_ptr<kube::SharedInformer<kube::Node>> node_informer_;
  std::unique_ptr<kube::Lister<kube::Service>> services_;
  std::unique_ptr<kube::Lister<kube::Node>> nodes_;
  std::unique_ptr<kube::RateLimitingQueue> queue_;
  KeyedMutex service_locks_;

  std::mutex cache_mu_;  // guards cache_, ensured_
  // The last Service seen per key, for Services deleted without the finalizer.
  std::map<std::string, kube::Shared<kube::Service>> cache_;
  // Per Service: what its last successful ensure was given, with the annotations the provider
  // wrote itself in that call. A Service that is still this needs no ensure.
  std::map<std::string, kube::Shared<kube::Service>> ensured_;

  std::mutex sync_mu_;  // guards hosts_, sync_requested_, sync_triggers_
  std::condition_variable sync_cv_;
  // Per Service with a balancer: the names of the Nodes it was last given successfully.
  std::map<std::string, std::vector<std::string>> hosts_;
  bool sync_requested_ = false;
  std::uint64_t sync_triggers_ = 0;
};

}  // namespace cloudprovider
