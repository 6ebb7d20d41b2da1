// The load-balancer entry points: a Service's rules, public IP, members and openings.
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "ccm/provider.h"
#include "kube/events.h"

namespace ccm {
namespace {

std::string NodeNames(const cloudprovider::NodeList& nodes) {
  std::vector<std::string> names;
  for (const auto& n : nodes)
    if (n) names.push_back(n->meta.name);
  return ListText(names);
}

std::string PortsText(const std::vector<kube::ServicePort>& ports) {
  std::vector<std::string> out;
  for (const auto& p : ports) out.push_back(fmt::format("{{{} {} {} {}}}", p.name, p.protocol, p.port, p.nodePort));
  return ListText(out);
}

bool HasService(const ombrix::Network& net, std::string_view name) {
  for (const auto& s : net.Service)
    if (s.Name == name) return true;
  return false;
}

base::Result<std::int32_t> ParsePort(const std::string& text) {
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
    return base::Fail(fmt::format("strconv.ParseInt: parsing \"{}\": {}", text,
                                  ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
  }
  return v;
}

}  // namespace

std::string OXCloud::GetLoadBalancerName(const base::Context&, const std::string&, const kube::Service& service) {
  return LoadBalancerNameOf(service);
}

base::Result<std::unique_ptr<loadBalancer>> OXCloud::getLoadBalancer(const kube::Service& service) {
  auto project = projectIDForRequests();
  if (!project) return base::Fail(project.error());
  auto lb = std::make_unique<loadBalancer>(*client_);
  lb->name = LoadBalancerNameOf(service);
  lb->projectID = *project;
  lb->serviceUID = service.meta.uid;
  if (service.meta.creationTimestamp) {
    if (auto t = kube::ParseTime(*service.meta.creationTimestamp)) lb->serviceCreated = *t;
  }
  auto p = client_->LoadBalancer->NewListLoadBalancerRulesParams();
  p.SetKeyword(lb->name);
  p.SetListall(true);
  if (!lb->projectID.empty()) p.SetProjectid(lb->projectID);
  auto r = client_->LoadBalancer->ListLoadBalancerRules(p);
  if (!r) return base::Fail(fmt::format("error retrieving load balancer rules: {}", r.error().Message()));
  for (const auto& rule : r->LoadBalancerRules) {
    lb->rules[rule.Name] = rule;
    if (!lb->ipAddr.empty() && lb->ipAddr != rule.Publicip) {
      LOG_WARNING("Load balancer for service {}/{} has rules associated with different IP's: {}, {}",
                  service.meta.namespace_, service.meta.name, lb->ipAddr, rule.Publicip);
    }
    lb->ipAddr = rule.Publicip;
    lb->ipAddrID = rule.Publicipid;
  }
  LOG_V(4, "Load balancer {} contains {} rule(s)", lb->name, lb->rules.size());
  return lb;
}

base::Result<OXCloud::Hosts> OXCloud::verifyHosts(const cloudprovider::NodeList& nodes, const std::string& projectID) {
  std::set<std::string> hostNames;
  for (const auto& n : nodes)
    if (n) hostNames.insert(HostNameOfNode(n->meta.name));
  auto p = client_->VirtualMachine->NewListVirtualMachinesParams();
  p.SetListall(true);
  p.SetDetails({"min", "nics"});
  if (!projectID.empty()) p.SetProjectid(projectID);
  auto r = client_->VirtualMachine->ListVirtualMachines(p);
  if (!r) return base::Fail(fmt::format("error retrieving list of hosts: {}", r.error().Message()));
  Hosts hosts;
  for (const auto& vm : r->VirtualMachines) {
    std::string lower = vm.Name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!hostNames.contains(lower)) continue;
    if (vm.Nic.empty()) {
      LOG_V(4, "Skipping VM {} ({}): it has no network interface", vm.Name, vm.Id);
      continue;
    }
    const auto& net = vm.Nic.front().Networkid;
    if (!hosts.networkID.empty() && hosts.networkID != net) {
      return base::Fail("found hosts that belong to different networks");
    }
    hosts.networkID = net;
    hosts.ids.push_back(vm.Id);
  }
  if (hosts.ids.empty() || hosts.networkID.empty()) {
    return base::Fail("none of the hosts matched the list of VMs retrieved from OX API");
  }
  return hosts;
}

base::Result<std::string> OXCloud::getNetworkIDFromIPAddress(const std::string& publicIPID) {
  auto ip = client_->Address->GetPublicIpAddressByID(publicIPID);
  if (!ip.ok() || !ip.value) {
    LOG_ERROR("Failed to fetch the public IP for id: {}", publicIPID);
    return base::Fail(ip.error ? *ip.error : base::Error::New("no public IP address in the reply"));
  }
  // The guest network the address serves; a VPC address may have none.
  const std::string& id = ip.value->Associatednetworkid;
  if (id.empty()) return std::string();
  auto net = client_->Network->GetNetworkByID(id);
  if (!net.ok() || !net.value) {
    LOG_ERROR("Failed to fetch the network for id: {}", id);
    if (net.count == 0) return std::string();
    return base::Fail(net.error ? *net.error : base::Error::New("no network in the reply"));
  }
  return net.value->Id;
}

base::Result<cloudprovider::GetLoadBalancerResult> OXCloud::GetLoadBalancer(const base::Context&,
                                                                            const std::string& clusterName,
                                                                            const kube::Service& service) {
  LOG_V(4, "GetLoadBalancer({}, {}, {})", clusterName, service.meta.namespace_, service.meta.name);
  auto lb = getLoadBalancer(service);
  if (!lb) return base::Fail(lb.error());
  if ((*lb)->rules.empty()) {
    // The rules are gone but an address tagged as the Service's is left (a deletion or a
    // failed call could not release it): the balancer exists until the address is released.
    auto owned = ownedAddressesOrNone(service, **lb);
    if (!owned.empty()) {
      (*lb)->ipAddr = owned.front().Ipaddress;
    } else {
      std::lock_guard<std::mutex> g(strandedMu_);
      auto it = stranded_.find(service.meta.uid);
      if (it == stranded_.end()) return cloudprovider::GetLoadBalancerResult{};
      (*lb)->ipAddr = it->second.address;
    }
  }
  LOG_V(4, "Found a load balancer associated with IP {}", (*lb)->ipAddr);
  cloudprovider::GetLoadBalancerResult out;
  out.status.Ingress.push_back({(*lb)->ipAddr, ""});
  out.exists = true;
  return out;
}

base::Result<cloudprovider::LoadBalancerStatus> OXCloud::EnsureLoadBalancer(const base::Context& ctx,
                                                                            const std::string& clusterName,
                                                                            const kube::Service& service,
                                                                            const cloudprovider::NodeList& nodes) {
  const auto& ns = service.meta.namespace_;
  const auto& svcName = service.meta.name;
  const std::string& requestedIP = service.spec.loadBalancerIP;
  LOG_V(4, "EnsureLoadBalancer({}, {}, {}, {}, {}, {})", clusterName, ns, svcName, requestedIP,
        PortsText(service.spec.ports), NodeNames(nodes));
  if (service.spec.ports.empty()) return base::Fail("requested load balancer with no ports");
  // The API server refuses an ingress host name that is no DNS subdomain: refuse it first.
  std::string hostname = getStringFromServiceAnnotation(service, kAnnotationHostname, "");
  if (!hostname.empty()) {
    if (auto st = ValidateIngressHostname(hostname); !st) return base::Fail(st.error());
  }

  auto lbr = getLoadBalancer(service);
  if (!lbr) return base::Fail(lbr.error());
  loadBalancer& lb = **lbr;

  if (service.spec.sessionAffinity == "None") {
    lb.algorithm = "roundrobin";
  } else if (service.spec.sessionAffinity == "ClientIP") {
    lb.algorithm = "source";
  } else {
    return base::Fail(fmt::format("unsupported load balancer affinity: {}", service.spec.sessionAffinity));
  }

  auto hosts = verifyHosts(nodes, lb.projectID);
  if (!hosts) return base::Fail(hosts.error());
  lb.hostIDs = hosts->ids;
  lb.networkID = hosts->networkID;
  if (auto st = releaseStranded(lb, requestedIP); !st) return base::Fail(st.error());

  bool releaseArmed = false;
  auto body = [&]() -> base::Status {
    if (lb.hasLoadBalancerIP()) {
      if (auto st = originOfKeptAddress(service, lb); !st) return st;
    } else {
      auto adopted = adoptOwnedAddress(service, lb);
      if (!adopted) return base::Fail(adopted.error());
      if (*adopted) {
        lb.origin = AddressOrigin::Ours(lb.ipAllocated);
      } else {
        if (auto st = lb.getLoadBalancerIP(requestedIP); !st) return st;
        if (auto st = originOfNewAddress(service, lb); !st) return st;
        // Only an address associated without a request goes back when the call fails; a
        // requested one the call associated stays the Service's, and the run's memory (or its
        // tags) lets the next call record it as ours.
        releaseArmed = lb.ipAssociatedByController && lb.ipAddr != requestedIP;
        if (lb.ipAssociatedByController && !requestedIP.empty() && lb.ipAddr == requestedIP) {
          if (auto st = setServiceAnnotation(ctx, service, kAnnotationIPAssociated, "true"); !st) {
            LOG_WARNING("Failed to set annotation on service {}/{}: {}", ns, svcName, st.error().Message());
          }
        }
      }
    }
    LOG_V(4, "Load balancer {} is associated with IP {}", lb.name, lb.ipAddr);

    for (const auto& port : service.spec.ports) {
      auto protocol = ProtocolFromServicePort(port, service);
      if (protocol == LoadBalancerProtocol::Invalid) {
        return base::Fail(fmt::format("unsupported load balancer protocol: {}", port.protocol));
      }
      std::string ruleName = RuleName(lb.name, protocol, port.port);
      auto check = lb.checkLoadBalancerRule(ruleName, port, protocol, service, version_);
      if (!check) return base::Fail(check.error());
      ombrix::LoadBalancerRule rule;
      if (check->rule && check->needsUpdate) {
        LOG_V(4, "Updating load balancer rule: {}", ruleName);
        if (auto st = lb.updateLoadBalancerRule(ruleName, protocol, service, version_); !st) return st;
        rule = *check->rule;
        lb.rules.erase(ruleName);
      } else if (check->rule) {
        LOG_V(4, "Load balancer rule {} is up-to-date", ruleName);
        rule = *check->rule;
        lb.rules.erase(ruleName);
      }
      if (check->rule) {
        // A kept rule gets the Nodes of this call: the framework records them as handed over,
        // also after a restart or a failed first call whose Node changes it never saw.
        if (auto st = syncMembers(lb, rule); !st) return st;
      } else {
        // A rule of another name on the same public port (the proxy protocol was switched)
        // would make the server refuse its successor.
        for (const auto& [oldName, old] : std::map(lb.rules)) {
          if (old.Publicport != std::to_string(port.port) ||
              IPProtocol(ProtocolFromLoadBalancer(old.Protocol)) != IPProtocol(protocol))
            continue;
          LOG_V(4, "Deleting load balancer rule {} that holds the port of {}", oldName, ruleName);
          if (auto st = lb.deleteLoadBalancerRule(old); !st) return st;
        }
        LOG_V(4, "Creating load balancer rule: {}", ruleName);
        auto created = lb.createLoadBalancerRule(ruleName, port, protocol, service);
        if (!created) return base::Fail(created.error());
        rule = *created;
        LOG_V(4, "Assigning hosts ({}) to load balancer rule: {}", ListText(lb.hostIDs), ruleName);
        if (auto st = lb.assignHostsToRule(rule, lb.hostIDs); !st) return st;
      }
      auto net = client_->Network->GetNetworkByID(lb.networkID, projectOptions(lb.projectID));
      if (!net.ok() || !net.value) return base::Fail(net.error ? *net.error : base::Error::New("no network in the reply"));
      if (HasService(*net.value, "Firewall")) {
        LOG_V(4, "Creating firewall rules for load balancer rule: {} ({}:{}:{})", ruleName, String(protocol),
              rule.Publicip, port.port);
        if (auto st = lb.updateFirewallRule(rule.Publicipid, port.port, protocol, service.spec.loadBalancerSourceRanges);
            !st)
          return st;
      } else if (HasService(*net.value, "NetworkACL")) {
        LOG_V(4, "Creating ACL rules for load balancer rule: {} ({}:{}:{})", ruleName, String(protocol), rule.Publicip,
              port.port);
        if (auto st = lb.updateNetworkACL(port.port, protocol, net.value->Id, service.spec.loadBalancerSourceRanges);
            !st)
          return st;
      }
    }

    // Rules no port claims any more.
    auto leftovers = lb.rules;
    for (const auto& [ruleName, rule] : leftovers) {
      auto protocol = ProtocolFromLoadBalancer(rule.Protocol);
      if (protocol == LoadBalancerProtocol::Invalid) {
        return base::Fail(fmt::format("unsupported protocol \"{}\" of load balancer rule {}", rule.Protocol, rule.Name));
      }
      auto port = ParsePort(rule.Publicport);
      if (!port) return base::Fail(fmt::format("error parsing port {}: {}", rule.Publicport, port.error().Message()));
      LOG_V(4, "Deleting firewall rules associated with load balancer rule: {} ({}:{}:{})", rule.Name,
            String(protocol), rule.Publicip, *port);
      if (auto st = lb.deleteFirewallRule(rule.Publicipid, *port, protocol); !st) return st;
      LOG_V(4, "Deleting Network ACL rules associated with load balancer rule: {} ({}:{})", rule.Name,
            String(protocol), *port);
      if (auto st = lb.deleteNetworkACLRule(*port, protocol, lb.networkID, service.spec.loadBalancerSourceRanges); !st)
        return st;
      LOG_V(4, "Deleting obsolete load balancer rule: {}", rule.Name);
      if (auto st = lb.deleteLoadBalancerRule(rule); !st) return st;
    }
    return base::Ok();
  };

  auto st = body();
  if (lb.tagFailure) tagsUnavailable(service, *lb.tagFailure);
  if (!st) {
    if (releaseArmed) {
      if (auto rel = lb.releaseLoadBalancerIP(); !rel) {
        // The next call takes a tagged address over; one whose tags could not be written
        // either is remembered with its allocation time.
        LOG_ERROR("{}", rel.error().Message());
        std::lock_guard<std::mutex> g(strandedMu_);
        stranded_[service.meta.uid] = {lb.ipAddr, lb.ipAddrID, lb.ipAllocated, lb.ipTagged};
      }
    }
    return base::Fail(st.error());
  }
  cloudprovider::LoadBalancerStatus status;
  if (!hostname.empty()) {
    status.Ingress.push_back({"", hostname});
  } else {
    status.Ingress.push_back({lb.ipAddr, ""});
  }
  return status;
}

base::Status OXCloud::UpdateLoadBalancer(const base::Context&, const std::string& clusterName,
                                         const kube::Service& service, const cloudprovider::NodeList& nodes) {
  LOG_V(4, "UpdateLoadBalancer({}, {}, {}, {})", clusterName, service.meta.namespace_, service.meta.name,
        NodeNames(nodes));
  auto lbr = getLoadBalancer(service);
  if (!lbr) return base::Fail(lbr.error());
  loadBalancer& lb = **lbr;
  auto hosts = verifyHosts(nodes, lb.projectID);
  if (!hosts) return base::Fail(hosts.error());
  lb.hostIDs = hosts->ids;
  for (const auto& [ruleName, rule] : lb.rules) {
    if (auto st = syncMembers(lb, rule); !st) return st;
  }
  return base::Ok();
}

base::Status OXCloud::syncMembers(loadBalancer& lb, const ombrix::LoadBalancerRule& rule) {
  auto p = client_->LoadBalancer->NewListLoadBalancerRuleInstancesParams(rule.Id);
  auto r = client_->LoadBalancer->ListLoadBalancerRuleInstances(p);
  if (!r) return base::Fail(fmt::format("error retrieving associated instances: {}", r.error().Message()));
  std::set<std::string> wanted(lb.hostIDs.begin(), lb.hostIDs.end());
  std::vector<std::string> remove;
  for (const auto& vm : r->LoadBalancerRuleInstances) {
    if (wanted.erase(vm.Id) == 0) remove.push_back(vm.Id);
  }
  std::vector<std::string> assign(wanted.begin(), wanted.end());
  if (!assign.empty()) {
    LOG_V(4, "Assigning new hosts ({}) to load balancer rule: {}", ListText(assign), rule.Name);
    if (auto st = lb.assignHostsToRule(rule, assign); !st) return st;
  }
  if (!remove.empty()) {
    LOG_V(4, "Removing old hosts ({}) from load balancer rule: {}", ListText(remove), rule.Name);
    if (auto st = lb.removeHostsFromRule(rule, remove); !st) return st;
  }
  return base::Ok();
}

base::Status OXCloud::EnsureLoadBalancerDeleted(const base::Context&, const std::string& clusterName,
                                                const kube::Service& service) {
  LOG_V(4, "EnsureLoadBalancerDeleted({}, {}, {})", clusterName, service.meta.namespace_, service.meta.name);
  auto lbr = getLoadBalancer(service);
  if (!lbr) return base::Fail(lbr.error());
  loadBalancer& lb = **lbr;
  // Whose the rules' address is, is decided while the rules still lead to it: a failed
  // lookup leaves them for the next call.
  std::optional<ombrix::PublicIpAddress> rulesAddress;
  if (!lb.ipAddrID.empty()) {
    auto ip = lb.lookUpAddress(lb.ipAddrID);
    if (!ip) return base::Fail(ip.error());
    if (*ip) {
      auto origin = lb.originOfRules();
      if (origin.kind == AddressOrigin::kUnknown) origin = earlierOrigin(service, lb, **ip);
      if (origin == AddressOrigin::Ours((*ip)->Allocated)) {
        rulesAddress = std::move(**ip);
      } else {
        LOG_V(4, "Keeping IP {}: it was not associated by the controller for this Service", lb.ipAddr);
      }
    }
  }
  auto rules = lb.rules;
  for (const auto& [ruleName, rule] : rules) {
    LOG_V(4, "Deleting firewall rules / Network ACLs for load balancer: {}", rule.Name);
    auto protocol = ProtocolFromLoadBalancer(rule.Protocol);
    std::optional<std::int32_t> port;
    if (protocol == LoadBalancerProtocol::Invalid) {
      // Nothing of ours was opened for a protocol we do not know: the rule just goes.
      LOG_ERROR("Error parsing protocol: {}", rule.Protocol);
    } else if (auto p = ParsePort(rule.Publicport); !p) {
      LOG_ERROR("Error parsing port: {}", p.error().Message());
    } else {
      port = *p;
    }
    if (port) {
      auto netID = getNetworkIDFromIPAddress(lb.ipAddrID);
      if (!netID) return base::Fail(netID.error());
      std::string networkID = netID->empty() ? rule.Networkid.str() : *netID;
      bool vpc = false;
      if (!networkID.empty()) {
        auto net = client_->Network->GetNetworkByID(networkID, projectOptions(lb.projectID));
        if (!net.ok() || !net.value) {
          if (net.count == 0) LOG_ERROR("No network found with ID: {}", networkID);
          return base::Fail(net.error ? *net.error : base::Error::New("no network in the reply"));
        }
        vpc = !net.value->Vpcid.empty();
      }
      // A clean-up that fails keeps the rule, so that the next call finds the entries again.
      if (vpc) {
        LOG_V(4, "Deleting network ACLs for {} - {}", *port, String(protocol));
        if (auto st = lb.deleteNetworkACLRule(*port, protocol, networkID, service.spec.loadBalancerSourceRanges); !st) {
          LOG_ERROR("Error deleting Network ACL rule: {}", st.error().Message());
          return st;
        }
      } else if (auto st = lb.deleteFirewallRule(rule.Publicipid, *port, protocol); !st) {
        LOG_ERROR("Error deleting firewall rule: {}", st.error().Message());
        return st;
      }
    }
    LOG_V(4, "Deleting load balancer rule: {}", rule.Name);
    if (auto st = lb.deleteLoadBalancerRule(rule); !st) return st;
  }
  if (auto st = releaseStranded(lb, ""); !st) return st;
  if (auto st = releaseForDeletion(service, lb, rulesAddress); !st) return st;
  std::lock_guard<std::mutex> g(strandedMu_);
  associated_.erase(service.meta.uid);
  return base::Ok();
}

// Whose a Service's address is. The description of the Service's rules records it when the
// address is first given to them, from what is known then; a deletion releases an address
// recorded as ours, still in the allocation recorded, once no rule of any Service uses it,
// and never one recorded as held. So an address the user held is never released, and one
// the controller associated goes with the last Service whose rules use it.
//
//  rules | tags on the address   | requested | mark | how the address came          | whose
//  ------+-----------------------+-----------+------+-------------------------------+---------------
//  none  | any                   | any       | any  | this call associated it        | ours
//  none  | this Service's        | no, or it | any  | a call that did not finish     | ours
//  none  | another Service's     | yes       | any  | that Service's (shared)        | ours
//  none  | none                  | yes       | any  | its rules say ours, same alloc | ours (shared)
//  none  | none                  | yes       | any  | this run associated that alloc | ours
//  none  | none                  | yes       | any  | otherwise: the user's (also a  | held
//        |                       |           |      | mark left from a released one, |
//        |                       |           |      | a Service that was ClusterIP)  |
//  ours  |                       |           |      | recorded                       | as recorded
//  earlier version's rules (no record), decided once and recorded:
//  yes   | any Service's         | any       | any  | ours                           | ours
//  yes   | none                  | yes       | true | associated when requested      | ours
//  yes   | none                  | yes       | none | the user's                     | held
//  yes   | none                  | no        | any  | allocated before the Service   | held
//  yes   | none                  | no        | any  | allocated after it             | ours
//
// Tagged addresses that no rule carries (a failed call, a deletion that could not release
// them) are released while their tags match; a run's memory covers the untagged ones.
AddressOrigin OXCloud::earlierOrigin(const kube::Service& service, const loadBalancer& lb,
                                     const ombrix::PublicIpAddress& ip) {
  return lb.earlierOrigin(ip, ip.Ipaddress == service.spec.loadBalancerIP,
                          getBoolFromServiceAnnotation(service, kAnnotationIPAssociated, false));
}

base::Status OXCloud::originOfKeptAddress(const kube::Service& service, loadBalancer& lb) {
  lb.origin = lb.originOfRules();
  if (lb.origin.kind != AddressOrigin::kUnknown) return base::Ok();
  auto ip = lb.lookUpAddress(lb.ipAddrID);
  if (!ip) return base::Fail(ip.error());
  if (*ip) lb.origin = earlierOrigin(service, lb, **ip);
  return base::Ok();
}

base::Status OXCloud::originOfNewAddress(const kube::Service& service, loadBalancer& lb) {
  const std::string& uid = service.meta.uid;
  if (lb.ipAssociatedByController) {
    lb.origin = AddressOrigin::Ours(lb.ipAllocated);
    std::lock_guard<std::mutex> g(strandedMu_);
    associated_[uid] = {lb.ipAddrID, lb.ipAllocated};
    return base::Ok();
  }
  // The requested address, found allocated.
  lb.origin = AddressOrigin::Held();
  if (!lb.ipFound) return base::Ok();
  const auto& ip = *lb.ipFound;
  if (AddressOwnedBy(ip, uid) || AddressOwnedByOther(ip, uid)) {
    lb.origin = AddressOrigin::Ours(ip.Allocated);
    return base::Ok();
  }
  {
    std::lock_guard<std::mutex> g(strandedMu_);
    auto it = associated_.find(uid);
    if (it != associated_.end() && it->second.first == ip.Id && it->second.second == ip.Allocated) {
      lb.origin = AddressOrigin::Ours(ip.Allocated);
      return base::Ok();
    }
  }
  auto p = client_->LoadBalancer->NewListLoadBalancerRulesParams();
  p.SetPublicipid(ip.Id);
  p.SetListall(true);
  if (!lb.projectID.empty()) p.SetProjectid(lb.projectID);
  auto r = client_->LoadBalancer->ListLoadBalancerRules(p);
  if (!r) return base::Fail(fmt::format("error retrieving load balancer rules: {}", r.error().Message()));
  for (const auto& rule : r->LoadBalancerRules) {
    if (OriginOfRule(rule.Description) == AddressOrigin::Ours(ip.Allocated)) {
      lb.origin = AddressOrigin::Ours(ip.Allocated);
      break;
    }
  }
  return base::Ok();
}

base::Status OXCloud::releaseForDeletion(const kube::Service& service, loadBalancer& lb,
                                        const std::optional<ombrix::PublicIpAddress>& rulesAddress) {
  // Addresses whose rules an earlier call deleted, or that a failed call left, are found by
  // their tags. None goes while a load-balancer rule uses it.
  auto failed = [&](const base::Error& err) {
    if (lb.unreleased) {
      const auto& u = *lb.unreleased;
      std::lock_guard<std::mutex> g(strandedMu_);
      stranded_[lb.serviceUID] = {u.address, u.id, u.allocated, u.tagged};
    }
    return base::Fail(err);
  };
  if (rulesAddress) {
    if (auto released = lb.releaseIfUnused(*rulesAddress); !released) return failed(released.error());
  }
  for (const auto& ip : ownedAddressesOrNone(service, lb)) {
    if (ip.Id == lb.ipAddrID) continue;
    if (auto released = lb.releaseIfOwned(ip.Id); !released)
      return failed(released.error());
  }
  return base::Ok();
}

base::Result<bool> OXCloud::adoptOwnedAddress(const kube::Service& service, loadBalancer& lb) {
  const std::string& requested = service.spec.loadBalancerIP;
  bool adopted = false;
  for (const auto& ip : ownedAddressesOrNone(service, lb)) {
    if (!adopted && (requested.empty() || requested == ip.Ipaddress)) {
      LOG_V(4, "Load balancer {} takes over its IP {}", lb.name, ip.Ipaddress);
      lb.ipAddr = ip.Ipaddress;
      lb.ipAddrID = ip.Id;
      lb.ipAllocated = ip.Allocated;
      adopted = true;
      continue;
    }
    LOG_V(4, "Releasing load balancer IP {} left by an earlier call", ip.Ipaddress);
    auto released = lb.releaseIfOwned(ip.Id);
    if (!released) return base::Fail(released.error());
  }
  return adopted;
}

std::vector<ombrix::PublicIpAddress> OXCloud::ownedAddressesOrNone(const kube::Service& service, loadBalancer& lb) {
  auto owned = lb.ownedAddresses();
  if (owned) return std::move(*owned);
  tagsUnavailable(service, owned.error());
  return {};
}

void OXCloud::tagsUnavailable(const kube::Service& service, const base::Error& cause) {
  const auto& ns = service.meta.namespace_;
  const auto& name = service.meta.name;
  if (tagsWarned_.exchange(true)) {
    LOG_V(4, "Ownership tags unavailable for service {}/{}: {}", ns, name, cause.Message());
    return;
  }
  std::string message = fmt::format(
      "Ownership tags are unavailable ({}); addresses and ACL entries are recognised without them, by the Service's "
      "rules and its {} annotation",
      cause.Message(), kAnnotationIPAssociated);
  LOG_WARNING("Service {}/{}: {}", ns, name, message);
  auto client = kubeClient();
  if (!client || !*client) return;
  // Written at once: this warning comes once per run, and the provider has no recorder.
  auto now = std::chrono::system_clock::now();
  kube::Event ev = kube::NewEvent(kube::GetReference(service), kube::kEventTypeWarning, "OwnershipTagsUnavailable",
                                  message, {.component = "ombrix-ccm"}, now);
  ev.count = 1;
  ev.firstTimestamp = ev.lastTimestamp = kube::FormatTime(now);
  if (auto w = kube::ClientEventSink(*client).Create(ev); !w) {
    LOG_WARNING("Unable to write event '{}/{}': {}", ns, ev.meta.name, w.error().Message());
  }
}

base::Status OXCloud::releaseStranded(loadBalancer& lb, const std::string& requestedIP) {
  StrandedIP ip;
  {
    std::lock_guard<std::mutex> g(strandedMu_);
    auto it = stranded_.find(lb.serviceUID);
    if (it == stranded_.end()) return base::Ok();
    ip = it->second;
  }
  auto forget = [&] {
    std::lock_guard<std::mutex> g(strandedMu_);
    stranded_.erase(lb.serviceUID);
    return base::Ok();
  };
  // The requested address of a Service ensured again is the Service's to use again.
  if (!requestedIP.empty() && ip.address == requestedIP) return forget();
  auto got = client_->Address->GetPublicIpAddressByID(ip.id);
  if (!got.ok() || !got.value) {
    if (got.count == 0) return forget();
    return base::Fail(got.error ? *got.error : base::Error::New("no public IP address in the reply"));
  }
  // Released after all, or allocated again since (by anyone): not ours any more. A release
  // removes the tags, so tags gone also tell of a release within the same second.
  if (got.value->Allocated.empty() || got.value->Allocated != ip.allocated) return forget();
  if (ip.tagged && !AddressOwnedBy(*got.value, lb.serviceUID)) return forget();
  auto p = client_->LoadBalancer->NewListLoadBalancerRulesParams();
  p.SetPublicipid(ip.id);
  p.SetListall(true);
  if (!lb.projectID.empty()) p.SetProjectid(lb.projectID);
  auto r = client_->LoadBalancer->ListLoadBalancerRules(p);
  if (!r) return base::Fail(r.error());
  if (r->Count > 0) return forget();
  LOG_V(4, "Releasing load balancer IP {} left by a failed call", ip.address);
  loadBalancer left(*client_);
  left.ipAddr = ip.address;
  left.ipAddrID = ip.id;
  if (auto st = left.releaseLoadBalancerIP(); !st) return st;
  return forget();
}

}  // namespace ccm
