// The Ombrix cloud provider of ombrix-ccm: OXCloud and the per-call load-balancer record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ccm/config.h"
#include "ccm/version.h"
#include "cloudprovider/cloud.h"
#include "kube/objects.h"
#include "ombrix/ombrix.h"

namespace ccm {

inline constexpr const char* kProviderName = "external-ombrix";
inline constexpr const char* kAnnotationProxyProtocol =
    "service.beta.kubernetes.io/ombrix-load-balancer-proxy-protocol";
inline constexpr const char* kAnnotationSourceCidrs =
    "service.beta.kubernetes.io/ombrix-load-balancer-source-cidrs";
inline constexpr const char* kAnnotationHostname =
    "service.beta.kubernetes.io/ombrix-load-balancer-hostname";
inline constexpr const char* kAnnotationIPAssociated =
    "service.beta.kubernetes.io/ombrix-load-balancer-ip-associated-by-controller";
inline constexpr const char* kDefaultSourceCidr = "0.0.0.0/0";
// Resource tags that prove which Service a public IP address or network-ACL entry was made
// for: the Service's UID, and on an address the allocation time it had when it was tagged.
// They help where the account may write them; without them ownership is read from the
// Service's rules and its ip-associated-by-controller annotation.
inline constexpr const char* kTagServiceUID = "ombrix-ccm-service-uid";
inline constexpr const char* kTagAllocated = "ombrix-ccm-ip-allocated";

// ---- protocols ----
enum class LoadBalancerProtocol : int { TCP = 0, UDP = 1, TCPProxy = 2, Invalid = 3 };
inline constexpr LoadBalancerProtocol LoadBalancerProtocolTCP = LoadBalancerProtocol::TCP;
inline constexpr LoadBalancerProtocol LoadBalancerProtocolUDP = LoadBalancerProtocol::UDP;
inline constexpr LoadBalancerProtocol LoadBalancerProtocolTCPProxy = LoadBalancerProtocol::TCPProxy;
inline constexpr LoadBalancerProtocol LoadBalancerProtocolInvalid = LoadBalancerProtocol::Invalid;

// Text in rule names and logs ("tcp", "udp", "tcp-proxy"; empty when invalid).
std::string String(LoadBalancerProtocol p);
// Word of load-balancer rules.
std::string OXProtocol(LoadBalancerProtocol p);
// Word of firewall rules and ACL entries ("tcp" for both TCP kinds).
std::string IPProtocol(LoadBalancerProtocol p);
LoadBalancerProtocol ProtocolFromServicePort(const kube::ServicePort& port, const kube::Service& service);
LoadBalancerProtocol ProtocolFromLoadBalancer(std::string_view protocol);

// ---- annotations and small helpers ----
std::string getStringFromServiceAnnotation(const kube::Service& service, const std::string& annotationKey,
                                           const std::string& defaultSetting);
bool getBoolFromServiceAnnotation(const kube::Service& service, const std::string& annotationKey,
                                  bool defaultSetting);
// Source CIDRs of the Service's rules, from the source-cidrs annotation.
base::Result<std::vector<std::string>> getCIDRList(const kube::Service& service);
// Same texts with the same counts, in any order.
bool compareStringSlice(const std::vector<std::string>& x, const std::vector<std::string>& y);
// "[a b c]"
std::string ListText(const std::vector<std::string>& items);
// A rule's CIDR list: split at single blanks, entries trimmed; empty text gives no entry.
std::vector<std::string> SplitRuleCidrs(std::string_view cidrlist);
// A firewall rule's CIDR list: split at commas, entries kept as written.
std::vector<std::string> SplitFirewallCidrs(std::string_view cidrlist);
// "a" and the Service's UID without dashes, at most 32 bytes.
std::string LoadBalancerNameOf(const kube::Service& service);
// "<balancer>-<protocol>-<port>"
std::string RuleName(const std::string& balancer, LoadBalancerProtocol protocol, std::int32_t port);
// A host-name annotation value the API server accepts in a load-balancer ingress.
base::Status ValidateIngressHostname(const std::string& hostname);

// Provider IDs: "external-ombrix://<vm id>".
std::string getInstanceIDFromProviderID(const std::string& providerID);
std::string getProviderIDFromInstanceID(const std::string& instanceID);
// The instance type of a service offering: ASCII letters and digits only, at most 63 bytes.
std::string InstanceTypeFromOffering(const std::string& offering);
// First label of a node name, lower case.
std::string HostNameOfNode(const std::string& nodeName);

// True when the address carries the ownership tags of the Service `uid` and is still the
// allocation they were written for.
bool AddressOwnedBy(const ombrix::PublicIpAddress& ip, const std::string& uid);
// The reason of a network-ACL entry opened for the Service `uid`, and the uid such a reason
// names (empty for any other text).
std::string AclReason(const std::string& uid);
std::string AclReasonUID(std::string_view reason);
// True when the resource's tags hold the Service `uid`.
bool TaggedFor(const std::vector<ombrix::Tags>& tags, const std::string& uid);
// True when the address carries the ownership tags of a Service other than `uid`, written
// for its current allocation.
bool AddressOwnedByOther(const ombrix::PublicIpAddress& ip, const std::string& uid);
// An allocation time of the management server ("2024-03-05T14:07:09+0000"); nullopt when
// it is not one.
std::optional<kube::WallTime> ParseAllocated(std::string_view text);

// Whose a balancer's address is, as the description of the Service's rules records it: the
// controller associated it (at the allocation time it had then), or it was held already.
struct AddressOrigin {
  enum Kind { kUnknown, kOurs, kHeld };
  Kind kind = kUnknown;  // kUnknown: rules of an earlier version, or a description of someone else's
  std::string allocated;  // kOurs
  static AddressOrigin Ours(std::string allocated) { return {kOurs, std::move(allocated)}; }
  static AddressOrigin Held() { return {kHeld, {}}; }
  bool operator==(const AddressOrigin&) const = default;
};
std::string RuleDescription(const AddressOrigin& origin);
AddressOrigin OriginOfRule(std::string_view description);

// Text forms of firewall rules for the log.
std::string ruleToString(const ombrix::FirewallRule* rule);
std::string rulesToString(const std::vector<ombrix::FirewallRule>& rules);

class OXCloud;

// What one load-balancer call knows about one Service's balancer. Private to that call.
class loadBalancer {
 public:
  explicit loadBalancer(ombrix::OmbrixClient& client) : ox(client) {}

  ombrix::OmbrixClient& ox;
  std::string name;
  std::string algorithm;
  std::vector<std::string> hostIDs;
  std::string ipAddr;
  std::string ipAddrID;
  std::string networkID;
  std::string projectID;  // the project's id (a configured name is resolved first); empty: none
  std::string serviceUID;  // written into the ownership tags
  std::optional<kube::WallTime> serviceCreated;  // the Service's creation time, when known
  std::string ipAllocated;  // allocation time of the address, when this call looked it up or associated it
  AddressOrigin origin;  // whose the address is; written into the rules' description
  std::optional<ombrix::PublicIpAddress> ipFound;  // the requested address as getPublicIPAddress found it allocated
  std::optional<base::Error> tagFailure;  // why the first failed tag write of this call failed
  bool ipTagged = false;  // the address this call associated carries the ownership tags
  struct Unreleased {
    std::string address, id, allocated;
    bool tagged = false;
  };
  std::optional<Unreleased> unreleased;  // an owned address whose release failed
  std::map<std::string, ombrix::LoadBalancerRule> rules;
  bool ipAssociatedByController = false;

  bool hasLoadBalancerIP() const { return !ipAddr.empty() && !ipAddrID.empty(); }
  base::Status getLoadBalancerIP(const std::string& loadBalancerIP);
  base::Status getPublicIPAddress(const std::string& loadBalancerIP);
  // Associates an address and tags it as this Service's; a failed tag write is only noted in
  // tagFailure.
  base::Status associatePublicIPAddress();
  base::Status releaseLoadBalancerIP();
  // Writes the ownership tags on the address ipAddrID allocated at `allocated`.
  base::Status tagAddress(const std::string& allocated);
  // The allocated addresses tagged as this Service's.
  base::Result<std::vector<ombrix::PublicIpAddress>> ownedAddresses();
  // The address `id` when it is allocated.
  base::Result<std::optional<ombrix::PublicIpAddress>> lookUpAddress(const std::string& id);
  // The address `id` when it is allocated and carries this Service's ownership tags.
  base::Result<std::optional<ombrix::PublicIpAddress>> ownedAddress(const std::string& id);
  // Whose the address ipAddrID is, as the descriptions of the rules that carry it say.
  AddressOrigin originOfRules() const;
  // Whose an allocated address is that rules of an earlier version carry (no description of
  // ours): `requested` when it is the Service's loadBalancerIP, `marked` when the
  // ip-associated-by-controller annotation is true.
  AddressOrigin earlierOrigin(const ombrix::PublicIpAddress& ip, bool requested, bool marked) const;
  // Releases the address unless a load-balancer rule uses it; answers whether it was
  // released. A failure leaves the address in `unreleased`.
  base::Result<bool> releaseIfUnused(const ombrix::PublicIpAddress& ip);
  // ownedAddress, then releaseIfUnused.
  base::Result<bool> releaseIfOwned(const std::string& id);

  struct CheckResult {
    std::optional<ombrix::LoadBalancerRule> rule;
    bool needsUpdate = false;
  };
  base::Result<CheckResult> checkLoadBalancerRule(const std::string& lbRuleName, const kube::ServicePort& port,
                                                  LoadBalancerProtocol protocol, const kube::Service& service,
                                                  const SemVer& version);
  base::Status updateLoadBalancerRule(const std::string& lbRuleName, LoadBalancerProtocol protocol,
                                      const kube::Service& service, const SemVer& version);
  base::Result<ombrix::LoadBalancerRule> createLoadBalancerRule(const std::string& lbRuleName,
                                                                const kube::ServicePort& port,
                                                                LoadBalancerProtocol protocol,
                                                                const kube::Service& service);
  base::Status deleteLoadBalancerRule(const ombrix::LoadBalancerRule& lbRule);
  base::Status assignHostsToRule(const ombrix::LoadBalancerRule& lbRule, const std::vector<std::string>& hostIDs);
  base::Status removeHostsFromRule(const ombrix::LoadBalancerRule& lbRule, const std::vector<std::string>& hostIDs);

  base::Status updateFirewallRule(const std::string& publicIpId, std::int32_t publicPort,
                                  LoadBalancerProtocol protocol, std::vector<std::string> allowedIPs);
  // `allowedIPs` are the Service's source ranges; "0.0.0.0/0" when empty. Only Ingress Allow
  // entries for the port made for this Service (by their reason or tag), or unmarked with
  // these sources, are the Service's: every other entry of the list is left alone.
  base::Status updateNetworkACL(std::int32_t publicPort, LoadBalancerProtocol protocol,
                                const std::string& networkId, std::vector<std::string> allowedIPs);
  base::Status deleteFirewallRule(const std::string& publicIpId, std::int32_t publicPort,
                                  LoadBalancerProtocol protocol);
  // Deletes this Service's entries for the port unless another rule on the tier still needs one.
  base::Status deleteNetworkACLRule(std::int32_t publicPort, LoadBalancerProtocol protocol,
                                    const std::string& networkID, std::vector<std::string> allowedIPs);
};

// Hands out the Kubernetes client the annotation writer and the zone lookup use.
using ClientSource = std::function<base::Result<std::shared_ptr<kube::Clientset>>(const std::string& userAgent)>;

class OXCloud : public cloudprovider::Interface,
                public cloudprovider::LoadBalancer,
                public cloudprovider::Instances,
                public cloudprovider::InstancesV2,
                public cloudprovider::Zones {
 public:
  // Builds the provider: the client (signature version 3, POST for state changes) and the
  // management server's version. Fails with "no cloud provider config given" before any
  // request when the endpoint or a key is missing.
  static base::Result<std::shared_ptr<OXCloud>> newOXCloud(const OXConfig& config,
                                                          std::vector<ombrix::ClientOption> clientOptions = {});

  // cloudprovider::Interface
  void Initialize(std::shared_ptr<cloudprovider::ControllerClientBuilder> clientBuilder,
                  const base::Context& stop) override;
  std::pair<cloudprovider::LoadBalancer*, bool> LoadBalancer() override;
  std::pair<cloudprovider::Instances*, bool> Instances() override;
  std::pair<cloudprovider::InstancesV2*, bool> InstancesV2() override;
  std::pair<cloudprovider::Zones*, bool> Zones() override;
  std::pair<cloudprovider::Clusters*, bool> Clusters() override;
  std::pair<cloudprovider::Routes*, bool> Routes() override;
  std::string ProviderName() override { return kProviderName; }
  bool HasClusterID() override { return true; }

  // cloudprovider::LoadBalancer
  base::Result<cloudprovider::GetLoadBalancerResult> GetLoadBalancer(const base::Context& ctx,
                                                                     const std::string& clusterName,
                                                                     const kube::Service& service) override;
  std::string GetLoadBalancerName(const base::Context& ctx, const std::string& clusterName,
                                  const kube::Service& service) override;
  base::Result<cloudprovider::LoadBalancerStatus> EnsureLoadBalancer(const base::Context& ctx,
                                                                     const std::string& clusterName,
                                                                     const kube::Service& service,
                                                                     const cloudprovider::NodeList& nodes) override;
  base::Status UpdateLoadBalancer(const base::Context& ctx, const std::string& clusterName,
                                  const kube::Service& service, const cloudprovider::NodeList& nodes) override;
  base::Status EnsureLoadBalancerDeleted(const base::Context& ctx, const std::string& clusterName,
                                         const kube::Service& service) override;

  // cloudprovider::Instances
  base::Result<std::vector<kube::NodeAddress>> NodeAddresses(const base::Context& ctx,
                                                             const std::string& name) override;
  base::Result<std::vector<kube::NodeAddress>> NodeAddressesByProviderID(const base::Context& ctx,
                                                                         const std::string& providerID) override;
  base::Result<std::string> InstanceID(const base::Context& ctx, const std::string& nodeName) override;
  base::Result<std::string> InstanceType(const base::Context& ctx, const std::string& name) override;
  base::Result<std::string> InstanceTypeByProviderID(const base::Context& ctx,
                                                     const std::string& providerID) override;
  base::Status AddSSHKeyToAllInstances(const base::Context& ctx, const std::string& user,
                                       const std::vector<std::uint8_t>& keyData) override;
  base::Result<std::string> CurrentNodeName(const base::Context& ctx, const std::string& hostname) override;
  base::Result<bool> InstanceExistsByProviderID(const base::Context& ctx, const std::string& providerID) override;
  base::Result<bool> InstanceShutdownByProviderID(const base::Context& ctx, const std::string& providerID) override;

  // cloudprovider::InstancesV2
  base::Result<bool> InstanceExists(const base::Context& ctx, const kube::Node& node) override;
  base::Result<bool> InstanceShutdown(const base::Context& ctx, const kube::Node& node) override;
  base::Result<cloudprovider::InstanceMetadata> InstanceMetadata(const base::Context& ctx,
                                                                 const kube::Node& node) override;

  // cloudprovider::Zones
  base::Result<cloudprovider::Zone> GetZone(const base::Context& ctx) override;
  base::Result<cloudprovider::Zone> GetZoneByProviderID(const base::Context& ctx,
                                                        const std::string& providerID) override;
  base::Result<cloudprovider::Zone> GetZoneByNodeName(const base::Context& ctx,
                                                      const std::string& nodeName) override;

  // Sets one annotation on the Service (read afresh; merge patch, retried on conflicts).
  base::Status setServiceAnnotation(const base::Context& ctx, const kube::Service& service,
                                    const std::string& key, const std::string& value);

  const SemVer& version() const { return version_; }
  ombrix::OmbrixClient& client() { return *client_; }
  // Tests: a client source in place of the framework's builder, and the conflict pause.
  void SetClientSource(ClientSource source);
  void SetAnnotationRetryPause(std::chrono::milliseconds pause) { annotationRetryPause_ = pause; }

 private:
  OXCloud() = default;
  base::Result<SemVer> getManagementServerVersion();
  // The configured project as an id (a name is resolved once); empty when none is configured.
  base::Result<std::string> projectIDForRequests();
  std::vector<ombrix::OptionFunc> projectOptions(const std::string& projectID) const;

  base::Result<std::unique_ptr<loadBalancer>> getLoadBalancer(const kube::Service& service);
  struct Hosts {
    std::vector<std::string> ids;
    std::string networkID;
  };
  base::Result<Hosts> verifyHosts(const cloudprovider::NodeList& nodes, const std::string& projectID);
  base::Result<std::string> getNetworkIDFromIPAddress(const std::string& publicIPID);
  // Brings the rule's members to lb.hostIDs.
  base::Status syncMembers(loadBalancer& lb, const ombrix::LoadBalancerRule& rule);
  base::Status patchServiceAnnotation(const base::Context& ctx, kube::Clientset& client, const std::string& ns,
                                      const std::string& name, const std::string& key, const std::string& value);
  // Releases the rules' address (when it is the Service's) and the addresses tagged as the
  // Service's that no rule carries; one whose release fails is remembered.
  base::Status releaseForDeletion(const kube::Service& service, loadBalancer& lb,
                                  const std::optional<ombrix::PublicIpAddress>& rulesAddress);
  // With no rule carrying an address: takes over an address tagged as the Service's (the
  // requested one, or any when none is requested) and releases the others. Answers whether
  // the record has an address now; a failed tag listing is no failure (nothing is taken over).
  base::Result<bool> adoptOwnedAddress(const kube::Service& service, loadBalancer& lb);
  // The addresses tagged as the Service's; a failed listing is noted and gives none.
  std::vector<ombrix::PublicIpAddress> ownedAddressesOrNone(const kube::Service& service, loadBalancer& lb);
  // Whose the address of the Service's rules is (lb.origin), from their record, or decided
  // once for rules of an earlier version.
  base::Status originOfKeptAddress(const kube::Service& service, loadBalancer& lb);
  // Whose the address is that this call associated or found as the Service's request.
  base::Status originOfNewAddress(const kube::Service& service, loadBalancer& lb);
  AddressOrigin earlierOrigin(const kube::Service& service, const loadBalancer& lb, const ombrix::PublicIpAddress& ip);
  // Ownership tags could not be written or listed: a warning (log line and event on the
  // Service) the first time in this run, a verbose log line afterwards.
  void tagsUnavailable(const kube::Service& service, const base::Error& cause);
  // Releases an address a failed call associated, or a failed deletion found to be the
  // Service's, and could not release, when it is still that allocation and no rule uses it.
  // The Service's requested IP is forgotten instead: an ensure uses it again.
  base::Status releaseStranded(loadBalancer& lb, const std::string& requestedIP);

  // VM lookups, by node name or by provider ID.
  ombrix::ItemResult<ombrix::VirtualMachine> vmByName(const std::string& name);
  ombrix::ItemResult<ombrix::VirtualMachine> vmByProviderID(const std::string& providerID);
  base::Result<std::vector<kube::NodeAddress>> nodeAddresses(const ombrix::VirtualMachine& vm);
  cloudprovider::Zone zoneAnswer(const std::string& zoneName) const;
  std::string getRegionFromZone(const std::string& zone) const;
  base::Result<std::string> getNodeNameFromPod(const base::Context& ctx);
  base::Result<std::shared_ptr<kube::Clientset>> kubeClient();
  std::string currentZone() const;

  std::unique_ptr<ombrix::OmbrixClient> client_;
  std::string projectID_;
  std::string region_;
  SemVer version_;
  std::chrono::milliseconds annotationRetryPause_{500};

  mutable std::mutex zoneMu_;  // guards zone_
  std::string zone_;
  mutable std::mutex builderMu_;  // guards clientSource_
  ClientSource clientSource_;
  std::mutex projectMu_;  // guards resolvedProjectID_ (the id a configured project name names)
  std::string resolvedProjectID_;
  struct StrandedIP {
    std::string address;
    std::string id;
    std::string allocated;
    bool tagged = false;  // it carried the Service's tags, which a release removes
  };
  std::mutex strandedMu_;  // guards stranded_ (by Service uid: addresses still to release), associated_
  std::map<std::string, StrandedIP> stranded_;
  // By Service uid: the id and allocation time of the address this run last associated for it.
  std::map<std::string, std::pair<std::string, std::string>> associated_;
  std::atomic<bool> tagsWarned_{false};  // the warning about unavailable tags was given
};

// The factory registered under "external-ombrix".
base::Result<std::shared_ptr<cloudprovider::Interface>> NewProvider(std::istream* config);
// Registers the factory with the framework.
void RegisterProvider();

}  // namespace ccm
