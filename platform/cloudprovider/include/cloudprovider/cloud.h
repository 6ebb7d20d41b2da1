// The interface a cloud provider offers the controller manager, the registry of provider
// factories, and the client builder handed to providers.
//
// A provider is one object that answers for its capabilities: LoadBalancer(), Instances(),
// InstancesV2(), Zones(), Clusters() and Routes() each return the implementation (often the
// provider itself) and whether the capability is offered. The pointers stay valid as long as
// the provider lives. The controllers call a provider from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kube/client.h"
#include "kube/config.h"
#include "kube/meta.h"
#include "kube/objects.h"

namespace cloudprovider {

// Errors compared by identity (base::Error::Is): return these very values.
const base::Error& InstanceNotFound();  // "instance not found"
const base::Error& NotImplemented();    // "unimplemented"

// Hands out Kubernetes API clients whose user agent carries `name`.
class ControllerClientBuilder {
 public:
  virtual ~ControllerClientBuilder() = default;
  virtual base::Result<kube::RestConfig> Config(const std::string& name) const = 0;
  virtual base::Result<std::shared_ptr<kube::Clientset>> Client(const std::string& name) const = 0;
};

// A builder over a fixed REST configuration.
class SimpleControllerClientBuilder : public ControllerClientBuilder {
 public:
  explicit SimpleControllerClientBuilder(kube::RestConfig config) : config_(std::move(config)) {}
  base::Result<kube::RestConfig> Config(const std::string& name) const override;
  base::Result<std::shared_ptr<kube::Clientset>> Client(const std::string& name) const override;

 private:
  kube::RestConfig config_;
};

using NodeList = std::vector<kube::Shared<kube::Node>>;

// status.loadBalancer of a Service.
struct LoadBalancerStatus {
  std::vector<kube::LoadBalancerIngress> Ingress;
  friend bool operator==(const LoadBalancerStatus&, const LoadBalancerStatus&) = default;
};

struct GetLoadBalancerResult {
  LoadBalancerStatus status;
  bool exists = false;
};

class LoadBalancer {
 public:
  virtual ~LoadBalancer() = default;
  // The balancer's status and whether it exists.
  virtual base::Result<GetLoadBalancerResult> GetLoadBalancer(const base::Context& ctx,
                                                              const std::string& clusterName,
                                                              const kube::Service& service) = 0;
  virtual std::string GetLoadBalancerName(const base::Context& ctx, const std::string& clusterName,
                                          const kube::Service& service) = 0;
  // Creates or updates the balancer for the Service over `nodes`; answers its status.
  virtual base::Result<LoadBalancerStatus> EnsureLoadBalancer(const base::Context& ctx,
                                                              const std::string& clusterName,
                                                              const kube::Service& service,
                                                              const NodeList& nodes) = 0;
  // Brings the balancer's hosts in line with `nodes`.
  virtual base::Status UpdateLoadBalancer(const base::Context& ctx, const std::string& clusterName,
                                          const kube::Service& service, const NodeList& nodes) = 0;
  // Deletes the balancer; succeeds when there is none.
  virtual base::Status EnsureLoadBalancerDeleted(const base::Context& ctx,
                                                 const std::string& clusterName,
                                                 const kube::Service& service) = 0;
};

// Within EnsureLoadBalancer, on its thread: the provider has just set the annotation `key` to
// `value` on the Service it is ensuring. The service controller then knows the change coming
// back from the watch for its own, and ensures no second time for it. Elsewhere it does
// nothing.
void NoteOwnServiceAnnotation(const std::string& key, const std::string& value);

// The annotations noted on this thread while it lives (for the service controller).
class OwnServiceAnnotations {
 public:
  OwnServiceAnnotations();
  ~OwnServiceAnnotations();
  OwnServiceAnnotations(const OwnServiceAnnotations&) = delete;
  OwnServiceAnnotations& operator=(const OwnServiceAnnotations&) = delete;
  const std::map<std::string, std::string>& Noted() const { return noted_; }

 private:
  friend void NoteOwnServiceAnnotation(const std::string& key, const std::string& value);
  std::map<std::string, std::string> noted_;
  OwnServiceAnnotations* outer_;
};

// Node questions by node name or provider ID. Missing instances give InstanceNotFound(),
// except in InstanceExistsByProviderID, which answers false.
class Instances {
 public:
  virtual ~Instances() = default;
  virtual base::Result<std::vector<kube::NodeAddress>> NodeAddresses(const base::Context& ctx,
                                                                     const std::string& name) = 0;
  virtual base::Result<std::vector<kube::NodeAddress>> NodeAddressesByProviderID(
      const base::Context& ctx, const std::string& providerID) = 0;
  virtual base::Result<std::string> InstanceID(const base::Context& ctx, const std::string& nodeName) = 0;
  virtual base::Result<std::string> InstanceType(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Result<std::string> InstanceTypeByProviderID(const base::Context& ctx,
                                                             const std::string& providerID) = 0;
  virtual base::Status AddSSHKeyToAllInstances(const base::Context& ctx, const std::string& user,
                                               const std::vector<std::uint8_t>& keyData) = 0;
  virtual base::Result<std::string> CurrentNodeName(const base::Context& ctx,
                                                    const std::string& hostname) = 0;
  virtual base::Result<bool> InstanceExistsByProviderID(const base::Context& ctx,
                                                        const std::string& providerID) = 0;
  virtual base::Result<bool> InstanceShutdownByProviderID(const base::Context& ctx,
                                                          const std::string& providerID) = 0;
};

struct InstanceMetadata {
  std::string ProviderID;
  std::string InstanceType;
  std::vector<kube::NodeAddress> NodeAddresses;
  std::string Zone;
  std::string Region;
  friend bool operator==(const InstanceMetadata&, const InstanceMetadata&) = default;
};

// Node questions by Node object (the whole Node, with its spec.providerID).
class InstancesV2 {
 public:
  virtual ~InstancesV2() = default;
  virtual base::Result<bool> InstanceExists(const base::Context& ctx, const kube::Node& node) = 0;
  // NotImplemented() means "not known to be shut down".
  virtual base::Result<bool> InstanceShutdown(const base::Context& ctx, const kube::Node& node) = 0;
  virtual base::Result<cloudprovider::InstanceMetadata> InstanceMetadata(const base::Context& ctx,
                                                          const kube::Node& node) = 0;
};

struct Zone {
  std::string FailureDomain;
  std::string Region;
  friend bool operator==(const Zone&, const Zone&) = default;
};

class Zones {
 public:
  virtual ~Zones() = default;
  virtual base::Result<Zone> GetZone(const base::Context& ctx) = 0;
  virtual base::Result<Zone> GetZoneByProviderID(const base::Context& ctx,
                                                 const std::string& providerID) = 0;
  virtual base::Result<Zone> GetZoneByNodeName(const base::Context& ctx,
                                               const std::string& nodeName) = 0;
};

class Clusters {
 public:
  virtual ~Clusters() = default;
  virtual base::Result<std::vector<std::string>> ListClusters(const base::Context& ctx) = 0;
  virtual base::Result<std::string> Master(const base::Context& ctx, const std::string& clusterName) = 0;
};

struct Route {
  std::string Name;
  std::string TargetNode;
  std::string DestinationCIDR;
  bool Blackhole = false;
};

class Routes {
 public:
  virtual ~Routes() = default;
  virtual base::Result<std::vector<Route>> ListRoutes(const base::Context& ctx,
                                                      const std::string& clusterName) = 0;
  virtual base::Status CreateRoute(const base::Context& ctx, const std::string& clusterName,
                                   const std::string& nameHint, const Route& route) = 0;
  virtual base::Status DeleteRoute(const base::Context& ctx, const std::string& clusterName,
                                   const Route& route) = 0;
};

// The provider. Accessor results: (implementation, offered); an offered capability is never null.
class Interface {
 public:
  virtual ~Interface() = default;
  // Called once, when this process leads, before the controllers start. `stop` ends with them.
  virtual void Initialize(std::shared_ptr<ControllerClientBuilder> clientBuilder,
                          const base::Context& stop) = 0;
  virtual std::pair<cloudprovider::LoadBalancer*, bool> LoadBalancer() = 0;
  virtual std::pair<cloudprovider::Instances*, bool> Instances() = 0;
  virtual std::pair<cloudprovider::InstancesV2*, bool> InstancesV2() = 0;
  virtual std::pair<cloudprovider::Zones*, bool> Zones() = 0;
  virtual std::pair<cloudprovider::Clusters*, bool> Clusters() = 0;
  virtual std::pair<cloudprovider::Routes*, bool> Routes() = 0;
  virtual std::string ProviderName() = 0;
  virtual bool HasClusterID() = 0;
};

// Builds a provider from its cloud-config contents; `config` is null when none was given.
using Factory = std::function<base::Result<std::shared_ptr<Interface>>(std::istream* config)>;

// Registers `factory` under `name` (a second registration of a name replaces nothing and is
// logged). Call before app::Run, e.g. from main or a static initializer that is linked in.
void RegisterCloudProvider(const std::string& name, Factory factory);
bool IsCloudProviderRegistered(const std::string& name);
// The provider `name` built from `config`; "unknown cloud provider %q" when not registered.
base::Result<std::shared_ptr<Interface>> GetCloudProvider(const std::string& name, std::istream* config);
// The provider `name` with its cloud-config read from `configFilePath` (none when empty).
// An empty name gives no provider (null) and no error; so does "external".
// Failures: "could not init cloud provider %q: %v"; "unknown cloud provider %q".
// A file that cannot be opened is an error of its own ("couldn't open cloud provider
// configuration %s: %v"); the caller ends the program.
base::Result<std::shared_ptr<Interface>> InitCloudProvider(const std::string& name,
                                                           const std::string& configFilePath);

// The default user-agent name of clients the provider asks for.
inline constexpr const char* kControllerManagerUserAgent = "cloud-controller-manager";

}  // namespace cloudprovider
