// Node questions: instances by Node, by node name or provider ID, and zones.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/log.h"
#include "ccm/provider.h"

namespace ccm {
namespace {

enum class Outcome { kFound, kNotFound, kFailed };

// A value is tested first, then the count: exactly 0 means the server knows no such item, while
// anything else without a value, such as -1, is a failure. Keeping the two apart matters because
// Kubernetes may remove a Node whose instance is reported as missing.
template <class T>
Outcome OutcomeOf(const ombrix::ItemResult<T>& r) {
  if (r.ok() && r.value) return Outcome::kFound;
  if (r.count == 0) return Outcome::kNotFound;
  return Outcome::kFailed;
}

// A result can lack both a value and an error, hence the fallback text.
std::string ErrText(const ombrix::ItemResult<ombrix::VirtualMachine>& r) {
  return r.error ? r.error->Message() : std::string("no virtual machine in the reply");
}

}  // namespace

// The node name is used as the VM name, within the configured project if there is one.
ombrix::ItemResult<ombrix::VirtualMachine> OXCloud::vmByName(const std::string& name) {
  auto project = projectIDForRequests();
  // The count of -1 makes OutcomeOf answer kFailed; a 0 would pass an unresolved project off as a
  // missing VM.
  if (!project) return {std::nullopt, -1, project.error()};
  return client_->VirtualMachine->GetVirtualMachineByName(name, projectOptions(*project));
}

// InstanceExists also passes a bare instance ID here, so the extraction has to cope with a text
// that has no provider prefix.
ombrix::ItemResult<ombrix::VirtualMachine> OXCloud::vmByProviderID(const std::string& providerID) {
  auto project = projectIDForRequests();
  if (!project) return {std::nullopt, -1, project.error()};
  return client_->VirtualMachine->GetVirtualMachineByID(getInstanceIDFromProviderID(providerID),
                                                       projectOptions(*project));
}

// Only the first network interface supplies the internal address, and a VM without one is an
// error. Host name and public IP are optional: a VM with neither yields a single InternalIP entry.
base::Result<std::vector<kube::NodeAddress>> OXCloud::nodeAddresses(const ombrix::VirtualMachine& vm) {
  if (vm.Nic.empty()) return base::Fail("instance does not have an internal IP");
  std::vector<kube::NodeAddress> out;
  out.push_back({"InternalIP", vm.Nic.front().Ipaddress});
  if (!vm.Hostname.empty()) out.push_back({"Hostname", vm.Hostname});
  if (!vm.Publicip.empty()) {
    out.push_back({"ExternalIP", vm.Publicip});
  } else {
    LOG_V(4, "Could not determine the public IP of host {} ({})", vm.Name, vm.Id);
  }
  return out;
}

// Shared by the lookups by name and by provider ID. The conversion fn runs only for kFound, where
// r.value is known to be set.
static base::Result<std::vector<kube::NodeAddress>> AddressesAnswer(
    OXCloud& self, const ombrix::ItemResult<ombrix::VirtualMachine>& r,
    const std::function<base::Result<std::vector<kube::NodeAddress>>(const ombrix::VirtualMachine&)>& fn) {
  (void)self;
  switch (OutcomeOf(r)) {
    case Outcome::kFound: return fn(*r.value);
    // A sentinel error rather than a formatted text, so that callers can recognise it with Is().
    case Outcome::kNotFound: return base::Fail(cloudprovider::InstanceNotFound());
    default: return base::Fail(fmt::format("error retrieving node addresses: {}", ErrText(r)));
  }
}

base::Result<std::vector<kube::NodeAddress>> OXCloud::NodeAddresses(const base::Context&, const std::string& name) {
  return AddressesAnswer(*this, vmByName(name), [this](const auto& vm) { return nodeAddresses(vm); });
}

base::Result<std::vector<kube::NodeAddress>> OXCloud::NodeAddressesByProviderID(const base::Context&,
                                                                                const std::string& providerID) {
  return AddressesAnswer(*this, vmByProviderID(providerID), [this](const auto& vm) { return nodeAddresses(vm); });
}

// InstanceExists and InstanceMetadata build on this; a missing VM must keep coming back as
// InstanceNotFound, since InstanceExists turns exactly that error into false.
base::Result<std::string> OXCloud::InstanceID(const base::Context&, const std::string& nodeName) {
  auto r = vmByName(nodeName);
  switch (OutcomeOf(r)) {
    case Outcome::kFound: return r.value->Id;
    case Outcome::kNotFound: return base::Fail(cloudprovider::InstanceNotFound());
    default: return base::Fail(fmt::format("error retrieving instance ID: {}", ErrText(r)));
  }
}

static base::Result<std::string> TypeAnswer(const ombrix::ItemResult<ombrix::VirtualMachine>& r) {
  switch (OutcomeOf(r)) {
    // The type is derived from the name of the VM's service offering, not from its ID.
    case Outcome::kFound: return InstanceTypeFromOffering(r.value->Serviceofferingname);
    case Outcome::kNotFound: return base::Fail(cloudprovider::InstanceNotFound());
    default: return base::Fail(fmt::format("error retrieving instance type: {}", ErrText(r)));
  }
}

base::Result<std::string> OXCloud::InstanceType(const base::Context&, const std::string& name) {
  return TypeAnswer(vmByName(name));
}

base::Result<std::string> OXCloud::InstanceTypeByProviderID(const base::Context&, const std::string& providerID) {
  return TypeAnswer(vmByProviderID(providerID));
}

base::Status OXCloud::AddSSHKeyToAllInstances(const base::Context&, const std::string&,
                                              const std::vector<std::uint8_t>&) {
  return base::Fail(cloudprovider::NotImplemented());
}

// The host name is taken as the node name unchanged, which fits lookups that search for a VM of
// the node's name.
base::Result<std::string> OXCloud::CurrentNodeName(const base::Context&, const std::string& hostname) {
  return hostname;
}

// A missing VM is a regular answer, false without an error. A failed request must stay an error,
// or an API outage would look like deleted machines.
base::Result<bool> OXCloud::InstanceExistsByProviderID(const base::Context&, const std::string& providerID) {
  auto r = vmByProviderID(providerID);
  switch (OutcomeOf(r)) {
    case Outcome::kFound: return true;
    case Outcome::kNotFound: return false;
    default: return base::Fail(fmt::format("error retrieving instance: {}", ErrText(r)));
  }
}

// Answers with an error instead of false, which would claim that the machine is running.
base::Result<bool> OXCloud::InstanceShutdownByProviderID(const base::Context&, const std::string&) {
  return base::Fail(cloudprovider::NotImplemented());
}

base::Result<bool> OXCloud::InstanceExists(const base::Context& ctx, const kube::Node& node) {
  // A Node that carries one of our provider IDs is judged by it: its VM may run under
  // another name (a fully qualified node name, a renamed VM).
  const std::string prefix = std::string(kProviderName) + "://";
  if (node.providerID.starts_with(prefix)) return InstanceExistsByProviderID(ctx, node.providerID);
  // Reached for a Node with no provider ID or one of another form. The name gives the ID, and the
  // ID is then looked up again, so a VM that vanishes between the two requests still yields false.
  auto id = InstanceID(ctx, node.meta.name);
  if (!id) {
    if (id.error().Is(cloudprovider::InstanceNotFound())) return false;
    return base::Fail(id.error());
  }
  return InstanceExistsByProviderID(ctx, *id);
}

base::Result<bool> OXCloud::InstanceShutdown(const base::Context&, const kube::Node&) {
  return base::Fail(cloudprovider::NotImplemented());
}

// Asks four times by node name, one request each, and the first failure ends the call, so no
// partly filled metadata is returned. The Node's own provider ID is not consulted. InstanceID goes
// first, which lets a missing VM surface as InstanceNotFound; the zone lookup would give only a
// text.
base::Result<cloudprovider::InstanceMetadata> OXCloud::InstanceMetadata(const base::Context& ctx,
                                                                        const kube::Node& node) {
  auto id = InstanceID(ctx, node.meta.name);
  if (!id) return base::Fail(id.error());
  auto type = InstanceType(ctx, node.meta.name);
  if (!type) return base::Fail(type.error());
  auto addresses = NodeAddresses(ctx, node.meta.name);
  if (!addresses) return base::Fail(addresses.error());
  auto zone = GetZoneByNodeName(ctx, node.meta.name);
  if (!zone) return base::Fail(zone.error());
  cloudprovider::InstanceMetadata md;
  md.ProviderID = getProviderIDFromInstanceID(*id);
  md.InstanceType = *type;
  md.NodeAddresses = *addresses;
  md.Zone = zone->FailureDomain;
  md.Region = zone->Region;
  return md;
}

// A configured region wins. Without one the zone name doubles as the region: zone "east-1" gives
// region "east-1".
std::string OXCloud::getRegionFromZone(const std::string& zone) const { return region_.empty() ? zone : region_; }

cloudprovider::Zone OXCloud::zoneAnswer(const std::string& zoneName) const {
  return {zoneName, getRegionFromZone(zoneName)};
}

// Returns a copy made under the lock, because GetZone may write zone_ from another thread.
std::string OXCloud::currentZone() const {
  std::lock_guard lock(zoneMu_);
  return zone_;
}

// The answer comes from the VM's own zone, not from the configured or remembered one. An unknown
// node gives a plain text error here, not InstanceNotFound.
base::Result<cloudprovider::Zone> OXCloud::GetZoneByNodeName(const base::Context&, const std::string& nodeName) {
  auto r = vmByName(nodeName);
  switch (OutcomeOf(r)) {
    case Outcome::kFound:
      LOG_V(2, "Current zone is {}", currentZone());
      return zoneAnswer(r.value->Zonename);
    case Outcome::kNotFound: return base::Fail(fmt::format("could not find node: {}", nodeName));
    default: return base::Fail(fmt::format("error retrieving zone: {}", ErrText(r)));
  }
}

base::Result<cloudprovider::Zone> OXCloud::GetZoneByProviderID(const base::Context&, const std::string& providerID) {
  auto r = vmByProviderID(providerID);
  switch (OutcomeOf(r)) {
    case Outcome::kFound:
      LOG_V(2, "Current zone is {}", currentZone());
      return zoneAnswer(r.value->Zonename);
    case Outcome::kNotFound: return base::Fail(fmt::format("could not find node by ID: {}", providerID));
    default: return base::Fail(fmt::format("error retrieving zone: {}", ErrText(r)));
  }
}

// The zone this controller itself runs in. A configured or remembered zone is used directly;
// otherwise the path goes from the pod to its node, to the VM of that name and to the VM's zone,
// which is then stored. Failures store nothing, so a later call starts over.
base::Result<cloudprovider::Zone> OXCloud::GetZone(const base::Context& ctx) {
  std::string zone = currentZone();
  if (zone.empty()) {
    auto nodeName = getNodeNameFromPod(ctx);
    if (!nodeName) {
      return base::Fail(fmt::format("failed to get node name for retrieving the zone: {}", nodeName.error().Message()));
    }
    auto r = vmByName(*nodeName);
    switch (OutcomeOf(r)) {
      case Outcome::kFound: break;
      case Outcome::kNotFound:
        return base::Fail(fmt::format("could not find Ombrix instance with name {} for retrieving the zone: {}",
                                      *nodeName, ErrText(r)));
      default: return base::Fail(fmt::format("error getting instance for retrieving the zone: {}", ErrText(r)));
    }
    zone = r.value->Zonename;
    // Taken only for the write, not during the requests above. Two first calls may therefore both
    // do the lookup, and the later write stays. The local copy serves the rest of the call, so the
    // lock is not needed again.
    std::lock_guard lock(zoneMu_);
    zone_ = zone;
  }
  LOG_V(2, "Current zone is {}", zone);
  return zoneAnswer(zone);
}

// Finds the pod's name and namespace from its surroundings, then asks the Kubernetes API which
// node the pod is on. It depends on Initialize or SetClientSource having supplied a client source.
base::Result<std::string> OXCloud::getNodeNameFromPod(const base::Context& ctx) {
  ClientSource source;
  {
    std::lock_guard lock(builderMu_);
    source = clientSource_;
  }
  // Unlike in kubeClient, a missing source is an error, because no answer is possible without the
  // API.
  if (!source) return base::Fail("clientBuilder not initialized, cannot query Kubernetes API");
  auto client = source(cloudprovider::kControllerManagerUserAgent);
  if (!client) return base::Fail(fmt::format("failed to get Kubernetes client: {}", client.error().Message()));
  std::string pod;
  // Kubernetes normally gives a container its pod's name as host name. An empty variable counts as
  // unset.
  if (const char* h = std::getenv("HOSTNAME"); h && *h) {
    pod = h;
  } else {
    char buf[256] = {};
    // One byte less than the zeroed buffer is offered, so the text stays terminated even if the
    // name is cut.
    if (gethostname(buf, sizeof buf - 1) != 0) {
      return base::Fail(fmt::format("failed to get pod name: {}", std::strerror(errno)));
    }
    pod = buf;
  }
  std::string ns;
  // The variable comes before the namespace file of the mounted service account, and kube-system
  // is the last resort.
  if (const char* n = std::getenv("POD_NAMESPACE"); n && *n) {
    ns = n;
  } else if (std::ifstream f("/var/run/secrets/kubernetes.io/serviceaccount/namespace"); f) {
    std::ostringstream ss;
    ss << f.rdbuf();
    // Used as read, without trimming, so the file must hold the bare namespace name.
    ns = ss.str();
  } else {
    ns = "kube-system";
  }
  auto p = (*client)->Pods(ns).Get(ctx, pod);
  if (!p) return base::Fail(fmt::format("failed to get pod {}/{} from Kubernetes API: {}", ns, pod, p.error().Message()));
  // A pod has no node name until it is scheduled, and an empty one would only lead to a pointless
  // VM search.
  if (p->nodeName.empty()) return base::Fail(fmt::format("pod {}/{} does not have a nodeName assigned yet", ns, pod));
  LOG_V(4, "found node name {} for pod {}/{}", p->nodeName, ns, pod);
  return p->nodeName;
}

}  // namespace ccm
