// The load-balancer record: public addresses, rules and their members, firewall rules and
// network-ACL entries.
#include <fmt/format.h>

#include <span>

#include "base/log.h"
#include "ccm/provider.h"

namespace ccm {
namespace {

// Obtains a public address for one Service's load balancer, then creates, compares, updates and
// deletes the balancer, firewall and network-ACL rules that lead traffic through it. The address
// calls fill ipAddr, ipAddrID and ipAllocated, which rule creation and rule checks read, so an
// address has to be settled first. The rules map holds the known balancer rules by name, and
// checkLoadBalancerRule decides whether one is kept, updated or replaced. Tags, ACL reasons and
// rule descriptions record what belongs to the Service, and the release and deletion paths consult
// those marks before they give anything up.
template <class T>
std::string ErrOf(const ombrix::AsyncResult<T>& r) {
  // A result can fail without carrying an error value; the empty text then lets the callers still
  // build their message.
  return r.error ? r.error->Message() : std::string();
}

std::string Trimmed(std::string s) {
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// An ACL entry's sources as a list (comma separated, blanks around entries dropped).
std::vector<std::string> AclSources(const std::string& cidrlist) {
  std::vector<std::string> out;
  // An entry without sources yields an empty list, not a list holding one empty string.
  if (cidrlist.empty()) return out;
  for (auto& part : SplitFirewallCidrs(cidrlist)) out.push_back(Trimmed(part));
  return out;
}

}  // namespace

// ---- public addresses ----

base::Status loadBalancer::getLoadBalancerIP(const std::string& loadBalancerIP) {
  // A requested address has to be looked up first, because it may be allocated already; without a
  // request the cloud picks one.
  if (!loadBalancerIP.empty()) return getPublicIPAddress(loadBalancerIP);
  return associatePublicIPAddress();
}

// Resolves a requested address to its id. Exactly one match is accepted; an address that is
// already allocated is adopted as it stands, and a free one is handed on to
// associatePublicIPAddress.
base::Status loadBalancer::getPublicIPAddress(const std::string& loadBalancerIP) {
  LOG_V(4, "Retrieve load balancer IP details: {}", loadBalancerIP);
  auto p = ox.Address->NewListPublicIpAddressesParams();
  p.SetIpaddress(loadBalancerIP);
  // Free addresses must be listed too, since a requested address that nobody has allocated yet is
  // associated further down.
  p.SetAllocatedonly(false);
  p.SetListall(true);
  if (!projectID.empty()) p.SetProjectid(projectID);
  auto r = ox.Address->ListPublicIpAddresses(p);
  if (!r) return base::Fail(fmt::format("error retrieving IP address: {}", r.error().Message()));
  if (r->Count != 1) {
    return base::Fail(fmt::format("could not find IP address {}. Found {} addresses", loadBalancerIP, r->Count));
  }
  // Count and the list are separate fields of the reply, so a count of one does not prove that
  // front() is valid.
  if (r->PublicIpAddresses.empty()) {
    return base::Fail(fmt::format("could not find IP address {}: the reply counts one address but lists none",
                                  loadBalancerIP));
  }
  const auto& ip = r->PublicIpAddresses.front();
  ipAddr = ip.Ipaddress;
  ipAddrID = ip.Id;
  // ipAddr is already set at this point, so the association asks for this very address and not for
  // an arbitrary one.
  if (ip.Allocated.empty()) return associatePublicIPAddress();
  ipAllocated = ip.Allocated;
  // Set only for an address that was allocated before this call; the association path leaves
  // ipFound alone.
  ipFound = ip;
  return base::Ok();
}

// Associates an address with the network, or with the VPC the network belongs to. A non-empty
// ipAddr is requested by value; otherwise the cloud chooses. The address fields are overwritten
// only once the association has succeeded.
base::Status loadBalancer::associatePublicIPAddress() {
  LOG_V(4, "Allocate new IP for load balancer: {}", name);
  auto net = ox.Network->GetNetworkByID(networkID, {ombrix::WithProject(projectID)});
  if (!net.ok() || !net.value) {
    // A count of zero tells a network that does not exist from a lookup that failed, which gets a
    // message of its own.
    if (net.count == 0) return base::Fail(fmt::format("could not find network {}", networkID));
    return base::Fail(fmt::format("error retrieving network: {}", net.error ? net.error->Message() : ""));
  }
  auto p = ox.Address->NewAssociateIpAddressParams();
  // A network inside a VPC gets its address through the VPC; the two ids are alternatives, and
  // only one is sent.
  if (!net.value->Vpcid.empty()) {
    p.SetVpcid(net.value->Vpcid);
  } else {
    p.SetNetworkid(networkID);
  }
  if (!projectID.empty()) p.SetProjectid(projectID);
  if (!ipAddr.empty()) p.SetIpaddress(ipAddr);
  auto r = ox.Address->AssociateIpAddress(p);
  if (!r.ok()) return base::Fail(fmt::format("error associating new IP address: {}", ErrOf(r)));
  // The reply is authoritative: with no requested address, this is where ipAddr gets its value.
  ipAddr = r->Ipaddress;
  ipAddrID = r->Id;
  ipAllocated = r->Allocated;
  ipAssociatedByController = true;
  // The association stands whatever the tags do: without them ownership is read from the
  // Service's rules and its annotation.
  if (auto st = tagAddress(r->Allocated); !st) {
    // The first tag failure is kept and later ones do not replace it; the call itself still
    // returns Ok.
    if (!tagFailure) tagFailure = st.error();
  } else {
    ipTagged = true;
  }
  return base::Ok();
}

// Marks the address with the Service's UID and with the allocation time it had when it was
// associated. It works on ipAddrID, so that field has to be set before the call.
base::Status loadBalancer::tagAddress(const std::string& allocated) {
  auto p = ox.Resourcetags->NewCreateTagsParams({ipAddrID}, "PublicIpAddress",
                                                 {{kTagServiceUID, serviceUID}, {kTagAllocated, allocated}});
  auto r = ox.Resourcetags->CreateTags(p);
  if (!r.ok()) return base::Fail(fmt::format("error tagging IP address {}: {}", ipAddr, ErrOf(r)));
  return base::Ok();
}

// Finds the addresses that carry this Service's tag. The request already filters by tag, yet each
// address is checked again here, and one that is not currently allocated is dropped.
base::Result<std::vector<ombrix::PublicIpAddress>> loadBalancer::ownedAddresses() {
  std::vector<ombrix::PublicIpAddress> out;
  // Without a UID there is no tag value to search by, so the answer is an empty list and no
  // request is sent.
  if (serviceUID.empty()) return out;
  auto p = ox.Address->NewListPublicIpAddressesParams();
  p.SetTags({{kTagServiceUID, serviceUID}});
  p.SetListall(true);
  if (!projectID.empty()) p.SetProjectid(projectID);
  auto r = ox.Address->ListPublicIpAddresses(p);
  if (!r) return base::Fail(fmt::format("error retrieving IP address: {}", r.error().Message()));
  for (auto& ip : r->PublicIpAddresses)
    if (!ip.Allocated.empty() && AddressOwnedBy(ip, serviceUID)) out.push_back(std::move(ip));
  return out;
}

// Has three outcomes: an error when the state of the address could not be learned, an empty
// optional when it is gone or not allocated, and otherwise the address. Callers must keep the
// first two apart, since only the second means that there is nothing to release.
base::Result<std::optional<ombrix::PublicIpAddress>> loadBalancer::lookUpAddress(const std::string& id) {
  using Found = std::optional<ombrix::PublicIpAddress>;
  auto ip = ox.Address->GetPublicIpAddressByID(id);
  if (!ip.ok() || !ip.value) {
    if (ip.count == 0) return Found();  // already released
    LOG_ERROR("Error retrieving IP address {} for disassociation check: {}", id, ip.error ? ip.error->Message() : "");
    return base::Fail(ip.error ? *ip.error : base::Error::New("no public IP address in the reply"));
  }
  // An address that still exists but is not allocated has nothing to disassociate, so it counts as
  // released.
  if (ip.value->Allocated.empty()) return Found();
  return Found(std::move(*ip.value));
}

// Narrows lookUpAddress to addresses associated for this Service. Someone else's address gives the
// same empty optional as a released one, so a caller simply leaves it alone.
base::Result<std::optional<ombrix::PublicIpAddress>> loadBalancer::ownedAddress(const std::string& id) {
  using Found = std::optional<ombrix::PublicIpAddress>;
  auto ip = lookUpAddress(id);
  // The first test passes on a failed lookup, the second an empty optional; only after both may
  // the address be read with **ip.
  if (!ip || !*ip) return ip;
  if (!AddressOwnedBy(**ip, serviceUID)) {
    LOG_V(4, "Keeping IP {}: it was not associated by the controller for this Service", (*ip)->Ipaddress);
    return Found();
  }
  return ip;
}

// Reads the origin of the current address back from the descriptions of the rules that use it. One
// rule that says kHeld outweighs any number that say kOurs, whatever the order of the map; if no
// rule says either, the default AddressOrigin is returned.
AddressOrigin loadBalancer::originOfRules() const {
  AddressOrigin found;
  for (const auto& [name, rule] : rules) {
    // Rules may still sit on a previous address, and their descriptions say nothing about the
    // current one.
    if (rule.Publicipid != ipAddrID) continue;
    auto o = OriginOfRule(rule.Description);
    if (o.kind == AddressOrigin::kHeld) return o;  // the careful answer wins
    if (o.kind == AddressOrigin::kOurs) found = o;
  }
  return found;
}

// Works out an origin from other evidence, strongest first: the tags, then the mark on a requested
// address, then the allocation time. The order matters, because a tagged address counts as
// associated by the controller even when it was also requested.
AddressOrigin loadBalancer::earlierOrigin(const ombrix::PublicIpAddress& ip, bool requested, bool marked) const {
  // Tags were written only on associations of ours.
  if (AddressOwnedBy(ip, serviceUID) || AddressOwnedByOther(ip, serviceUID)) return AddressOrigin::Ours(ip.Allocated);
  if (requested) return marked ? AddressOrigin::Ours(ip.Allocated) : AddressOrigin::Held();
  // Not requested: associated for the Service, unless it was allocated before the Service
  // existed (the user held it and changed the request since).
  auto allocated = ParseAllocated(ip.Allocated);
  // For example, an address allocated at 09:00 for a Service created at 10:00 is held by the user,
  // while one allocated at 10:05 is ours. If either time is unknown, the comparison is skipped and
  // the address counts as ours.
  if (allocated && serviceCreated && *allocated < *serviceCreated) return AddressOrigin::Held();
  return AddressOrigin::Ours(ip.Allocated);
}

// Returns true when the address was disassociated and false when rules still use it. The Service's
// own rules count as well, so they must be deleted before this call or the address is kept. On an
// error, unreleased records what remains.
base::Result<bool> loadBalancer::releaseIfUnused(const ombrix::PublicIpAddress& ip) {
  // What a failure leaves: the address, which its rules may no longer lead to.
  auto leave = [&] { unreleased = Unreleased{ip.Ipaddress, ip.Id, ip.Allocated, AddressOwnedBy(ip, serviceUID)}; };
  auto p = ox.LoadBalancer->NewListLoadBalancerRulesParams();
  p.SetPublicipid(ip.Id);
  p.SetListall(true);
  if (!projectID.empty()) p.SetProjectid(projectID);
  auto r = ox.LoadBalancer->ListLoadBalancerRules(p);
  if (!r) {
    LOG_ERROR("Error checking for other load balancer rules using IP {}: {}", ip.Ipaddress, r.error().Message());
    // Without the list nobody knows whether the address is in use, so it stays associated and is
    // recorded as left behind.
    leave();
    return base::Fail(r.error());
  }
  if (r->Count > 0) {
    LOG_V(4, "Keeping IP {}: other load balancer rules use it", ip.Ipaddress);
    return false;
  }
  LOG_V(4, "Disassociating IP {} that was associated by the controller", ip.Ipaddress);
  // releaseLoadBalancerIP works on the fields of its own record. A temporary record carries the
  // address to release, so this record's ipAddr and ipAddrID, which may name a different address,
  // stay as they are.
  loadBalancer one(ox);
  one.ipAddr = ip.Ipaddress;
  one.ipAddrID = ip.Id;
  if (auto st = one.releaseLoadBalancerIP(); !st) {
    leave();
    return base::Fail(st.error());
  }
  return true;
}

// Joins the ownership check and the use check. False means the address was kept or was already
// gone; true means that this call released it.
base::Result<bool> loadBalancer::releaseIfOwned(const std::string& id) {
  auto ip = ownedAddress(id);
  if (!ip) return base::Fail(ip.error());
  if (!*ip) return false;
  return releaseIfUnused(**ip);
}

// Disassociates ipAddrID without asking who owns it or which rules use it. Those questions belong
// to the caller, as in releaseIfOwned and releaseIfUnused. ipAddr serves only the error message.
base::Status loadBalancer::releaseLoadBalancerIP() {
  auto p = ox.Address->NewDisassociateIpAddressParams(ipAddrID);
  auto r = ox.Address->DisassociateIpAddress(p);
  if (!r.ok()) return base::Fail(fmt::format("error releasing load balancer IP {}: {}", ipAddr, ErrOf(r)));
  return base::Ok();
}

// ---- rules ----

base::Result<loadBalancer::CheckResult> loadBalancer::checkLoadBalancerRule(const std::string& lbRuleName,
                                                                           const kube::ServicePort& port,
                                                                           LoadBalancerProtocol protocol,
                                                                           const kube::Service& service,
                                                                           const SemVer& version) {
  auto it = rules.find(lbRuleName);
  // An empty CheckResult tells the caller that no usable rule exists under this name.
  if (it == rules.end()) return CheckResult{};
  // The wanted sources are read before anything is deleted, so a source list that cannot be read
  // leaves the existing rule in place.
  auto wanted = getCIDRList(service);
  if (!wanted) return base::Fail(wanted.error());
  const auto& rule = it->second;
  auto have = SplitRuleCidrs(rule.Cidrlist);
  bool basicMatch = rule.Publicip == ipAddr && rule.Privateport == std::to_string(port.nodePort) &&
                    rule.Publicport == std::to_string(port.port);
  bool cidrChanged = !compareStringSlice(*wanted, have);
  // updateLoadBalancerRule sends no address or ports, so a difference there can only be settled by
  // deleting the rule. If nodePort moves from 30080 to 31000, basicMatch is false, the rule goes
  // and the empty result asks for a new one. Changed sources take the same path on servers older
  // than CidrUpdateVersion().
  if (!basicMatch || (cidrChanged && version < CidrUpdateVersion())) {
    // deleteLoadBalancerRule erases the map entry that rule refers to, so it is given a copy that
    // outlives the entry.
    auto copy = rule;
    if (auto st = deleteLoadBalancerRule(copy); !st) return base::Fail(st.error());
    return CheckResult{};
  }
  // These differences can be changed in place. An unknown origin never counts as one, so a
  // description written earlier is not replaced by a guess.
  bool needsUpdate = cidrChanged || rule.Algorithm != algorithm || rule.Protocol != OXProtocol(protocol) ||
                     (origin.kind != AddressOrigin::kUnknown && rule.Description != RuleDescription(origin));
  return CheckResult{rule, needsUpdate};
}

// Changes the algorithm, protocol, description and sources of an existing rule. The name must be
// in rules, since at() throws otherwise; checkLoadBalancerRule returns a rule only in that case.
// The entry in rules is not refreshed here.
base::Status loadBalancer::updateLoadBalancerRule(const std::string& lbRuleName, LoadBalancerProtocol protocol,
                                                  const kube::Service& service, const SemVer& version) {
  const auto& rule = rules.at(lbRuleName);
  auto p = ox.LoadBalancer->NewUpdateLoadBalancerRuleParams(rule.Id);
  p.SetAlgorithm(algorithm);
  p.SetProtocol(OXProtocol(protocol));
  if (origin.kind != AddressOrigin::kUnknown) p.SetDescription(RuleDescription(origin));
  // The counterpart of the version test in checkLoadBalancerRule: a server at exactly
  // CidrUpdateVersion() or later is sent the sources, and for an older one changed sources have
  // already led to a new rule.
  if (!(version < CidrUpdateVersion())) {
    auto cidrs = getCIDRList(service);
    if (!cidrs) return base::Fail(cidrs.error());
    p.SetCidrlist(*cidrs);
  }
  auto r = ox.LoadBalancer->UpdateLoadBalancerRule(p);
  if (!r.ok()) return base::Fail(*r.error);
  return base::Ok();
}

// Creates the rule on ipAddrID, so the address must have been obtained before. The new rule is
// returned to the caller and is not entered in rules.
base::Result<ombrix::LoadBalancerRule> loadBalancer::createLoadBalancerRule(const std::string& lbRuleName,
                                                                           const kube::ServicePort& port,
                                                                           LoadBalancerProtocol protocol,
                                                                           const kube::Service& service) {
  auto p = ox.LoadBalancer->NewCreateLoadBalancerRuleParams(algorithm, lbRuleName, port.nodePort, port.port);
  p.SetNetworkid(networkID);
  p.SetPublicipid(ipAddrID);
  p.SetProtocol(OXProtocol(protocol));
  // The cloud is told not to open the firewall by itself; updateFirewallRule manages those entries
  // with the allowed sources.
  p.SetOpenfirewall(false);
  if (origin.kind != AddressOrigin::kUnknown) p.SetDescription(RuleDescription(origin));
  auto cidrs = getCIDRList(service);
  if (!cidrs) return base::Fail(cidrs.error());
  p.SetCidrlist(*cidrs);
  auto r = ox.LoadBalancer->CreateLoadBalancerRule(p);
  if (!r.ok()) return base::Fail(fmt::format("error creating load balancer rule {}: {}", lbRuleName, ErrOf(r)));
  // The create reply has a type of its own, so its fields are copied into the rule type that the
  // other methods take.
  ombrix::LoadBalancerRule out;
  out.Id = r->Id;
  out.Algorithm = r->Algorithm;
  out.Cidrlist = r->Cidrlist;
  out.Description = r->Description;
  out.Name = r->Name;
  out.Networkid = r->Networkid;
  out.Privateport = r->Privateport;
  out.Publicport = r->Publicport;
  out.Publicip = r->Publicip;
  out.Publicipid = r->Publicipid;
  out.Protocol = r->Protocol;
  return out;
}

// The entry leaves rules only after the server has confirmed the deletion; a failed call keeps it
// there, so the rule can still be found and deleted again.
base::Status loadBalancer::deleteLoadBalancerRule(const ombrix::LoadBalancerRule& lbRule) {
  auto p = ox.LoadBalancer->NewDeleteLoadBalancerRuleParams(lbRule.Id);
  auto r = ox.LoadBalancer->DeleteLoadBalancerRule(p);
  if (!r.ok()) return base::Fail(fmt::format("error deleting load balancer rule {}: {}", lbRule.Name, ErrOf(r)));
  rules.erase(lbRule.Name);
  return base::Ok();
}

namespace {

// A server that refuses a request as too large (413, 414) for a list of several VM ids.
template <class T>
bool TooLarge(const ombrix::AsyncResult<T>& r, std::size_t ids) {
  // A single id cannot be split further, so its refusal is returned as an ordinary error. This
  // also ends the recursion in SendMembers.
  if (!r.error || ids < 2) return false;
  const int status = r.error->Kind();
  return status == 413 || status == 414;
}

// Sends `send` for all of `ids`; a list the server refuses as too large is sent in halves,
// each as a call of its own, down to what the server takes.
template <class Send>
auto SendMembers(std::span<const std::string> ids, const Send& send) -> decltype(send(ids)) {
  auto r = send(ids);
  if (!TooLarge(r, ids.size())) return r;
  // Rounds down, so 5 ids are sent as 2 and 3. With at least two ids neither half is empty, and
  // each recursive call gets a shorter list.
  const std::size_t half = ids.size() / 2;
  LOG_V(4, "The server refused {} VM ids in one call; sending {} and {}", ids.size(), half, ids.size() - half);
  auto first = SendMembers(ids.first(half), send);
  // A failure in the first half stops the rest. Parts that were already accepted are not undone,
  // so after an error the rule may hold some of the members.
  if (!first.ok()) return first;
  return SendMembers(ids.subspan(half), send);
}

}  // namespace

// Adds the VMs to the rule, through SendMembers so that a long list may go out in several calls.
// Success means that every part was accepted; the error text does not say which part failed.
base::Status loadBalancer::assignHostsToRule(const ombrix::LoadBalancerRule& lbRule,
                                             const std::vector<std::string>& ids) {
  auto r = SendMembers(ids, [&](std::span<const std::string> part) {
    auto p = ox.LoadBalancer->NewAssignToLoadBalancerRuleParams(lbRule.Id);
    p.SetVirtualmachineids(std::vector<std::string>(part.begin(), part.end()));
    return ox.LoadBalancer->AssignToLoadBalancerRule(p);
  });
  if (!r.ok()) {
    return base::Fail(fmt::format("error assigning hosts to load balancer rule {}: {}", lbRule.Name, ErrOf(r)));
  }
  return base::Ok();
}

// The counterpart of assignHostsToRule, with the same splitting: after an error, some of the VMs
// may already be removed.
base::Status loadBalancer::removeHostsFromRule(const ombrix::LoadBalancerRule& lbRule,
                                               const std::vector<std::string>& ids) {
  auto r = SendMembers(ids, [&](std::span<const std::string> part) {
    auto p = ox.LoadBalancer->NewRemoveFromLoadBalancerRuleParams(lbRule.Id);
    p.SetVirtualmachineids(std::vector<std::string>(part.begin(), part.end()));
    return ox.LoadBalancer->RemoveFromLoadBalancerRule(p);
  });
  if (!r.ok()) {
    return base::Fail(fmt::format("error removing hosts from load balancer rule {}: {}", lbRule.Name, ErrOf(r)));
  }
  return base::Ok();
}

// ---- firewall rules ----

base::Status loadBalancer::updateFirewallRule(const std::string& publicIpId, std::int32_t publicPort,
                                              LoadBalancerProtocol protocol, std::vector<std::string> allowedIPs) {
  // No restriction is expressed as the default source, so the comparison below and the created
  // rule both work with a real list.
  if (allowedIPs.empty()) allowedIPs = {kDefaultSourceCidr};
  auto p = ox.Firewall->NewListFirewallRulesParams();
  p.SetIpaddressid(publicIpId);
  p.SetListall(true);
  if (!projectID.empty()) p.SetProjectid(projectID);
  LOG_V(4, "Listing firewall rules for {{ipaddressid: {}, listall: true, projectid: {}}}", publicIpId, projectID);
  auto r = ox.Firewall->ListFirewallRules(p);
  if (!r) return base::Fail(fmt::format("error fetching firewall rules for public IP {}: {}", publicIpId, r.error().Message()));
  LOG_V(4, "All firewall rules for {}: {}", ipAddr, rulesToString(r->FirewallRules));
  const std::string word = IPProtocol(protocol);
  std::vector<ombrix::FirewallRule> candidates;
  for (const auto& rule : r->FirewallRules) {
    // Only rules for exactly this one port are candidates. For port 80, a rule covering 80 to 90
    // is left alone, because deleting it would close other ports.
    if (rule.Protocol == word && rule.Startport == publicPort && rule.Endport == publicPort) candidates.push_back(rule);
  }
  LOG_V(4, "Matching rules for {}: {}", ipAddr, rulesToString(candidates));
  bool found = false;
  for (auto it = candidates.begin(); it != candidates.end(); ++it) {
    if (compareStringSlice(SplitFirewallCidrs(it->Cidrlist), allowedIPs)) {
      LOG_V(4, "Found identical rule: {}", ruleToString(&*it));
      // The identical rule leaves the deletion list. Erasing invalidates the iterators, so the
      // loop must end right here; a second identical rule stays in candidates and is deleted as a
      // duplicate.
      candidates.erase(it);
      found = true;
      break;
    }
  }
  LOG_V(4, "Firewall rules to be deleted for {}: {}", ipAddr, rulesToString(candidates));
  std::optional<base::Error> lastErr;
  for (const auto& rule : candidates) {
    auto d = ox.Firewall->DeleteFirewallRule(ox.Firewall->NewDeleteFirewallRuleParams(rule.Id));
    if (!d.ok()) {
      LOG_ERROR("Error deleting old firewall rule {}: {}", rule.Id, ErrOf(d));
      // The loop goes on after a failure, so the other old rules are still removed and the wanted
      // one is still created below.
      lastErr = *d.error;
    }
  }
  if (!found) {
    auto c = ox.Firewall->NewCreateFirewallRuleParams(publicIpId, word);
    c.SetCidrlist(allowedIPs);
    c.SetStartport(publicPort);
    c.SetEndport(publicPort);
    auto cr = ox.Firewall->CreateFirewallRule(c);
    if (!cr.ok()) {
      return base::Fail(fmt::format("error creating new firewall rule for public IP {}, proto {}, port {}, allowed {}: {}",
                                    publicIpId, String(protocol), publicPort, ListText(allowedIPs), ErrOf(cr)));
    }
  }
  // A superseded rule that could not be deleted still opens the port to its sources: the
  // call fails, also when a later deletion succeeded, so that it is retried.
  if (lastErr) return base::Fail(*lastErr);
  return base::Ok();
}

// Removes the firewall rules for one protocol and port whatever their sources are. Finding none is
// a success, so the call can be repeated after a partial failure.
base::Status loadBalancer::deleteFirewallRule(const std::string& publicIpId, std::int32_t publicPort,
                                              LoadBalancerProtocol protocol) {
  auto p = ox.Firewall->NewListFirewallRulesParams();
  p.SetIpaddressid(publicIpId);
  p.SetListall(true);
  if (!projectID.empty()) p.SetProjectid(projectID);
  auto r = ox.Firewall->ListFirewallRules(p);
  if (!r) return base::Fail(fmt::format("error fetching firewall rules for public IP {}: {}", publicIpId, r.error().Message()));
  const std::string word = IPProtocol(protocol);
  std::optional<base::Error> lastErr;
  for (const auto& rule : r->FirewallRules) {
    // As in updateFirewallRule, a rule that spans more than this port is not touched.
    if (rule.Protocol != word || rule.Startport != publicPort || rule.Endport != publicPort) continue;
    auto d = ox.Firewall->DeleteFirewallRule(ox.Firewall->NewDeleteFirewallRuleParams(rule.Id));
    if (!d.ok()) {
      LOG_ERROR("Error deleting old firewall rule {}: {}", rule.Id, ErrOf(d));
      lastErr = *d.error;
    }
  }
  // A rule left behind still opens the port: any failed deletion fails the call.
  if (lastErr) return base::Fail(*lastErr);
  return base::Ok();
}

// ---- network-ACL entries ----

namespace {

// ACL entries carry their ports as text, so 80 is compared as "80". Both ends must match, which
// leaves out ranges.
bool SamePort(const ombrix::NetworkACL& e, const std::string& word, std::int32_t port) {
  return e.Protocol == word && e.Startport == std::to_string(port) && e.Endport == std::to_string(port);
}

// True when a load-balancer rule on the tier that is not one of `balancer`'s own uses the
// port with the protocol word.
base::Result<bool> OtherRuleNeedsPort(ombrix::OmbrixClient& ox, const std::string& balancer,
                                      const std::string& projectID, const std::string& networkID,
                                      const std::string& word, std::int32_t port) {
  auto p = ox.LoadBalancer->NewListLoadBalancerRulesParams();
  p.SetNetworkid(networkID);
  p.SetListall(true);
  if (!projectID.empty()) p.SetProjectid(projectID);
  auto r = ox.LoadBalancer->ListLoadBalancerRules(p);
  if (!r) return base::Fail(base::Error::Wrap("error listing load balancer rules of the network", r.error()));
  for (const auto& rule : r->LoadBalancerRules) {
    // The dash keeps similar names apart: for balancer "a1", the rule "a1-tcp-80" is its own,
    // while "a12-tcp-80" belongs to another balancer.
    if (rule.Name.starts_with(balancer + "-")) continue;
    if (rule.Networkid != networkID) continue;
    // The rule's protocol is converted to the word that ACL entries use, as the two need not be
    // spelled alike.
    if (rule.Publicport == std::to_string(port) && IPProtocol(ProtocolFromLoadBalancer(rule.Protocol)) == word)
      return true;
  }
  return false;
}

}  // namespace

namespace {

// An entry that opens the port: Ingress, Allow, the protocol word and port.
bool Opening(const ombrix::NetworkACL& e, const std::string& word, std::int32_t port) {
  return SamePort(e, word, port) && e.Traffictype == "Ingress" && e.Action == "Allow";
}

// An entry made for the Service `uid`: its reason says so (the cloud keeps it whatever the
// role may do), or its tag does (written where tags could be, also by earlier versions).
bool EntryOf(const ombrix::NetworkACL& e, const std::string& uid) {
  // The guard keeps an empty UID from claiming entries by their reason.
  return TaggedFor(e.Tags, uid) || (!uid.empty() && e.Reason == AclReason(uid));
}

// Asks whether an entry is marked for some Service, no matter which one. Either mark is enough,
// and the value of the tag is not looked at.
bool MadeForAnyService(const ombrix::NetworkACL& e) {
  if (!AclReasonUID(e.Reason).empty()) return true;
  for (const auto& t : e.Tags)
    if (t.Key == kTagServiceUID) return true;
  return false;
}

// An unmarked opening with exactly the Service's sources: made by an operator, or by a
// version that marked no entries. It serves the Service, and every other Service with those
// sources.
bool SharedOpening(const ombrix::NetworkACL& e, const std::string& word, std::int32_t port,
                   const std::vector<std::string>& sources) {
  return Opening(e, word, port) && !MadeForAnyService(e) && compareStringSlice(AclSources(e.Cidrlist), sources);
}

}  // namespace

// Makes sure that the network's ACL list lets the allowed sources reach the port. A missing entry
// is created before this Service's outdated ones are deleted, so the port does not close in
// between.
base::Status loadBalancer::updateNetworkACL(std::int32_t publicPort, LoadBalancerProtocol protocol,
                                            const std::string& networkId, std::vector<std::string> allowedIPs) {
  if (allowedIPs.empty()) allowedIPs = {kDefaultSourceCidr};
  auto net = ox.Network->GetNetworkByID(networkId);
  if (!net.ok() || !net.value) {
    return base::Fail(fmt::format("error fetching Network with ID: {}, due to: {}", networkId,
                                  net.error ? net.error->Message() : ""));
  }
  const std::string aclid = net.value->Aclid;
  auto list = ox.NetworkACL->GetNetworkACLListByID(aclid);
  if (!list.ok() || !list.value) {
    return base::Fail(fmt::format("error fetching Network ACL List with ID: {}, due to: {}", aclid,
                                  list.error ? list.error->Message() : ""));
  }
  // Entries cannot be added to the default lists. That is no failure of the Service, so the call
  // ends with Ok and changes nothing.
  if (list.value->Name == "default_allow" || list.value->Name == "default_deny") {
    LOG_INFO("Network is using a default network ACL. Cannot add ACL rules to default ACLs");
    return base::Ok();
  }
  auto p = ox.NetworkACL->NewListNetworkACLsParams();
  p.SetAclid(aclid);
  p.SetNetworkid(networkId);
  auto r = ox.NetworkACL->ListNetworkACLs(p);
  if (!r) {
    return base::Fail(fmt::format("error fetching Network ACL with ID: {} for network with id: {}, due to: {}", aclid,
                                  networkId, r.error().Message()));
  }
  const std::string word = IPProtocol(protocol);
  bool exists = false;
  std::vector<ombrix::NetworkACL> stale;  // this Service's entries for the port with older sources
  for (const auto& e : r->NetworkACLs) {
    if (!Opening(e, word, publicPort)) continue;
    bool same = compareStringSlice(AclSources(e.Cidrlist), allowedIPs);
    if (EntryOf(e, serviceUID)) {
      if (same) {
        exists = true;
      } else {
        stale.push_back(e);
      }
    } else if (same && !MadeForAnyService(e)) {
      exists = true;
    }
  }
  if (exists) {
    LOG_V(4, "Network ACL rule for port {} and protocol {} already exists. No need to added a duplicate rule",
          publicPort, String(protocol));
  } else {
    auto c = ox.NetworkACL->NewCreateNetworkACLParams(word);
    c.SetAclid(aclid);
    c.SetAction("Allow");
    c.SetCidrlist(allowedIPs);
    c.SetStartport(publicPort);
    c.SetEndport(publicPort);
    c.SetNetworkid(networkId);
    c.SetTraffictype("Ingress");
    // The reason is set in the create call itself, so the entry is marked from the start even if
    // the tagging below fails.
    if (!serviceUID.empty()) c.SetReason(AclReason(serviceUID));
    auto cr = ox.NetworkACL->CreateNetworkACL(c);
    if (!cr.ok()) {
      return base::Fail(fmt::format("error creating Network ACL for port: {}, due to: {}", publicPort, ErrOf(cr)));
    }
    // The reason lets a later change of the sources find this entry again; the tag is
    // what earlier versions look for. The entry stands without it.
    auto t = ox.Resourcetags->CreateTags(
        ox.Resourcetags->NewCreateTagsParams({cr->Id}, "NetworkACL", {{kTagServiceUID, serviceUID}}));
    if (!t.ok() && !tagFailure) {
      tagFailure = base::Error::New(fmt::format("error tagging Network ACL {}: {}", cr->Id, ErrOf(t)));
    }
  }
  for (const auto& e : stale) {
    auto d = ox.NetworkACL->DeleteNetworkACL(ox.NetworkACL->NewDeleteNetworkACLParams(e.Id));
    if (!d.ok()) {
      LOG_ERROR("Error deleting old Network ACL rule {}: {}", e.Id, ErrOf(d));
      // Stops at the first failure. The remaining stale entries keep their marks, so a repeated
      // call collects them again.
      return base::Fail(*d.error);
    }
  }
  return base::Ok();
}

// Closes the port in the network ACL. Entries marked for this Service are deleted whatever their
// sources are; unmarked ones only if their sources equal allowedIPs and no other balancer on the
// network needs the port.
base::Status loadBalancer::deleteNetworkACLRule(std::int32_t publicPort, LoadBalancerProtocol protocol,
                                                const std::string& networkID, std::vector<std::string> allowedIPs) {
  // Must use the same default as updateNetworkACL, or an unmarked entry for an unrestricted
  // Service would not be recognised by its sources.
  if (allowedIPs.empty()) allowedIPs = {kDefaultSourceCidr};
  auto p = ox.NetworkACL->NewListNetworkACLsParams();
  p.SetListall(true);
  p.SetNetworkid(networkID);
  if (!projectID.empty()) p.SetProjectid(projectID);
  auto r = ox.NetworkACL->ListNetworkACLs(p);
  if (!r) return base::Fail(fmt::format("error fetching Network ACL rules Network ID {}: {}", networkID, r.error().Message()));
  const std::string word = IPProtocol(protocol);
  std::vector<ombrix::NetworkACL> own, shared;
  for (const auto& e : r->NetworkACLs) {
    if (Opening(e, word, publicPort) && EntryOf(e, serviceUID)) {
      own.push_back(e);
    } else if (SharedOpening(e, word, publicPort, allowedIPs)) {
      shared.push_back(e);
    }
  }
  // Nothing to delete is a success, which makes a repeated deletion harmless.
  if (own.empty() && shared.empty()) {
    LOG_V(4, "No ACL rules found matching protocol: {} and port: {}", String(protocol), publicPort);
    return base::Ok();
  }
  if (!shared.empty()) {
    // An untagged entry may serve another balancer on the tier with the same port.
    auto other = OtherRuleNeedsPort(ox, name, projectID, networkID, word, publicPort);
    // If the other rules cannot be listed, nothing is deleted, not even the Service's own entries;
    // the caller gets the error.
    if (!other) return base::Fail(other.error());
    if (*other) {
      LOG_V(4, "Network ACL rule for port {} and protocol {} is still used by another load balancer", publicPort,
            String(protocol));
      // Only the unmarked entries are spared; those in own are still deleted below.
      shared.clear();
    }
  }
  own.insert(own.end(), shared.begin(), shared.end());
  for (const auto& e : own) {
    auto d = ox.NetworkACL->DeleteNetworkACL(ox.NetworkACL->NewDeleteNetworkACLParams(e.Id));
    if (!d.ok()) {
      LOG_ERROR("Error deleting old Network ACL rule {}: {}", e.Id, ErrOf(d));
      // The first failure ends the call. Entries already deleted are no longer listed, so a
      // repeated call goes on with the rest.
      return base::Fail(*d.error);
    }
  }
  return base::Ok();
}

}  // namespace ccm
