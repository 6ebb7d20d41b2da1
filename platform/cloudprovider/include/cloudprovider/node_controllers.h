// The controllers of Nodes: cloud-node initializes Nodes registered with the uninitialized
// taint from the provider's instance metadata; cloud-node-lifecycle deletes Nodes whose
// instance is gone and taints Nodes whose instance is shut down.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cloudprovider/cloud.h"
#include "kube/cache.h"
#include "kube/client.h"
#include "kube/events.h"
#include "kube/workqueue.h"

namespace cloudprovider {

inline constexpr const char* kTaintExternalCloudProvider = "node.cloudprovider.kubernetes.io/uninitialized";
inline constexpr const char* kTaintNodeShutdown = "node.cloudprovider.kubernetes.io/shutdown";
inline constexpr const char* kLabelInstanceType = "node.kubernetes.io/instance-type";
inline constexpr const char* kLabelTopologyZone = "topology.kubernetes.io/zone";
inline constexpr const char* kLabelTopologyRegion = "topology.kubernetes.io/region";

// A label value the API server accepts: at most 63 bytes, ending in a letter or digit.
std::string CutLabelValue(std::string_view value);

struct CloudNodeControllerOptions {
  int workers = 1;
  kube::Clock::Duration minRetryDelay = std::chrono::seconds(1);
  kube::Clock::Duration maxRetryDelay = std::chrono::seconds(300);
  std::shared_ptr<kube::Clock> clock;  // null: real clock
};

class CloudNodeController {
 public:
  // Fails when the provider offers no InstancesV2.
  static base::Result<std::unique_ptr<CloudNodeController>> New(
      std::shared_ptr<Interface> cloud, std::shared_ptr<kube::Clientset> client,
      kube::SharedInformerFactory& informers, std::shared_ptr<kube::EventRecorder> recorder,
      CloudNodeControllerOptions options);
  ~CloudNodeController();

  void Run(const base::Context& ctx);
  // Initializes the Node `name` when it carries the uninitialized taint.
  base::Status SyncNode(const base::Context& ctx, const std::string& name);

 private:
  CloudNodeController() = default;
  std::shared_ptr<Interface> cloud_;
  cloudprovider::InstancesV2* instances_ = nullptr;
  std::shared_ptr<kube::Clientset> client_;
  std::shared_ptr<kube::EventRecorder> recorder_;
  CloudNodeControllerOptions opts_;
  std::shared_ptr<kube::SharedInformer<kube::Node>> informer_;
  std::unique_ptr<kube::Lister<kube::Node>> nodes_;
  std::unique_ptr<kube::RateLimitingQueue> queue_;
};

struct CloudNodeLifecycleControllerOptions {
  kube::Clock::Duration nodeMonitorPeriod = std::chrono::seconds(5);
  std::shared_ptr<kube::Clock> clock;  // null: real clock
};

class CloudNodeLifecycleController {
 public:
  // Fails when the provider offers no InstancesV2.
  static base::Result<std::unique_ptr<CloudNodeLifecycleController>> New(
      std::shared_ptr<Interface> cloud, std::shared_ptr<kube::Clientset> client,
      kube::SharedInformerFactory& informers, std::shared_ptr<kube::EventRecorder> recorder,
      CloudNodeLifecycleControllerOptions options);

  void Run(const base::Context& ctx);
  // One pass over every Node.
  void MonitorNodes(const base::Context& ctx);

 private:
  CloudNodeLifecycleController() = default;
  std::shared_ptr<Interface> cloud_;
  cloudprovider::InstancesV2* instances_ = nullptr;
  std::shared_ptr<kube::Clientset> client_;
  std::shared_ptr<kube::EventRecorder> recorder_;
  CloudNodeLifecycleControllerOptions opts_;
  std::shared_ptr<kube::Clock> clock_;
  std::shared_ptr<kube::SharedInformer<kube::Node>> informer_;
  std::unique_ptr<kube::Lister<kube::Node>> nodes_;
};

}  // namespace cloudprovider
