// The REST-backed snapshot clientset: typed clients of the three snapshot kinds and a discovery
// client, all over one REST client, so one HTTP connection pool and one token bucket serve
// every request of the clientset.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "kube/client.h"
#include "kube/config.h"
#include "kube/rest.h"
#include "snapshot/client/clientset.h"

namespace tarnwick::clientset {

// An API error of the platform client as the controller's error kinds (NotFound, Conflict,
// AlreadyExists, ...); the message is kept. Other errors pass unchanged.
base::Error FromPlatformError(const base::Error& err);

// kube resource descriptions of the snapshot kinds.
const kube::ResourceInfo& VolumeSnapshotInfo();
const kube::ResourceInfo& VolumeSnapshotContentInfo();
const kube::ResourceInfo& VolumeSnapshotClassInfo();

class Clientset : public Interface {
 public:
  // Works on a copy of `config`. A positive QPS with a burst of zero or less and no limiter
  // is refused.
  static base::Result<std::shared_ptr<Clientset>> NewForConfig(const kube::RestConfig& config);
  explicit Clientset(std::shared_ptr<kube::RestClient> rest);

  SnapshotV1Interface& SnapshotV1() override { return *v1_; }
  const kube::DiscoveryClient& Discovery() const { return discovery_; }
  const std::shared_ptr<kube::RestClient>& RESTClient() const { return rest_; }

 private:
  std::shared_ptr<kube::RestClient> rest_;
  std::unique_ptr<SnapshotV1Interface> v1_;
  kube::DiscoveryClient discovery_;
};

}  // namespace tarnwick::clientset
