// The provider against the stand-in management server and API server.
#include <algorithm>
#include <set>

#include "base/log.h"
#include "fixture.h"

namespace ccm::testing {
namespace {

// Drives the provider in-process against the simulated management server and API server. A typical
// test stores a Service with MakeService, calls Ensure or Delete with a set of Nodes, and compares
// rules, members, firewall or ACL entries and address states with exact expectations; errors are
// compared by their text. Changes to a Service are patched into the API server and followed by
// another Ensure, since the provider acts when it is called. Tests that need another server
// version or a project call TearDown and Start again, which gives them a fresh cloud_ and sim_.
// Faults and failing jobs planned in the simulators stand for conflicts and half-finished work.
Json Ports(std::initializer_list<std::tuple<const char*, const char*, int, int>> ports) {
  Json out = Json::array();
  for (const auto& [name, proto, port, nodePort] : ports)
    out.push_back({{"name", name}, {"protocol", proto}, {"port", port}, {"nodePort", nodePort}});
  return out;
}

std::multiset<std::string> FirewallOf(const Json& state, const std::string& ip) {
  std::multiset<std::string> out;
  for (const auto& f : state["firewallrules"])
    if (f.value("ipaddress", "") == ip)
      out.insert(fmt::format("{} {}-{} {}", f.value("protocol", ""), Text(f.value("startport", Json())),
                             Text(f.value("endport", Json())), f.value("cidrlist", "")));
  return out;
}

using Provider = ProviderFixture;

TEST_F(Provider, StartUsesSignatureVersion3AndReadsTheVersion) {
  EXPECT_EQ(cloud_->version().String(), "4.22.0");
  EXPECT_EQ(cloud_->ProviderName(), "external-ombrix");
  // The second half of the pair says whether the provider offers the interface: balancers yes,
  // routes no.
  EXPECT_TRUE(cloud_->LoadBalancer().second);
  EXPECT_FALSE(cloud_->Routes().second);
  auto svc = MakeService("web", {{"ports", Ports({{"http", "TCP", 80, 30080}})}});
  ASSERT_TRUE(Ensure(svc, Nodes({"node-1"})));
  ASSERT_TRUE(Delete(svc));
  int posts = 0;
  for (const auto& r : sim_->Requests()) {
    EXPECT_TRUE(r.signed_request) << r.command;
    EXPECT_EQ(r.signatureversion, "3") << r.command;
    // Commands that start with "list" and the polling of jobs only read, and their method is left
    // open. Whatever else is sent changes something and must go as a POST.
    bool changes = !r.command.starts_with("list") && r.command != "queryAsyncJobResult";
    if (changes) {
      EXPECT_EQ(r.method, "POST") << r.command;
      ++posts;
    }
  }
  // Shows that the loop above really met changing commands; a lower bound, so additional calls do
  // not break the test.
  EXPECT_GE(posts, 5);
}

TEST_F(Provider, MissingKeyFailsBeforeAnyRequest) {
  // The fixture's start has already sent requests; the check for an empty list at the end is about
  // the attempts made here.
  sim_->ClearRequests();
  auto cfg = Config();
  cfg.Global.SecretKey.clear();
  auto c = OXCloud::newOXCloud(cfg);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "no cloud provider config given: the cloud-config's [Global] section has no secret-key");
  // Both keys are empty now, and the message has to name them together instead of stopping at the
  // first one missing.
  cfg.Global.APIKey.clear();
  EXPECT_EQ(OXCloud::newOXCloud(cfg).error().Message(),
            "no cloud provider config given: the cloud-config's [Global] section has no api-key, secret-key");
  // A fresh config brings the keys back, so the URL is the one thing wrong in the two cases: the
  // first has no scheme, the second has one that is not HTTP.
  cfg = Config();
  for (const char* url : {"cloud.example.com/client/api", "ftp://cloud.example.com/client/api"}) {
    cfg.Global.APIURL = url;
    auto bad = OXCloud::newOXCloud(cfg);
    ASSERT_FALSE(bad) << url;
    EXPECT_NE(bad.error().Message().find("give the management server's API endpoint as https://"), std::string::npos)
        << bad.error().Message();
  }
  // A null config stands for a program started without a cloud-config file, so this message names
  // the flag as well as the keys.
  auto none = NewProvider(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "no cloud provider config given (name the cloud-config file with --cloud-config; its [Global] section "
            "needs api-url, api-key and secret-key)");
  EXPECT_TRUE(sim_->Requests().empty());
}

TEST_F(Provider, VersionBelowTheRelease) {
  TearDown();
  Start(Seed("4.22.0-SNAPSHOT"));
  EXPECT_EQ(cloud_->version().String(), "4.22.0-SNAPSHOT");
  // The suffix makes the version sort before the release from which a rule's source list can be
  // changed in place. CidrChangeBelowTheReleaseRecreatesTheRule shows both sides of that border.
  EXPECT_TRUE(cloud_->version() < CidrUpdateVersion());
}

TEST_F(Provider, RoadOfAServiceWithTcpAndUdpPorts) {
  auto svc = MakeService("web",
                         {{"ports", Ports({{"http", "TCP", 80, 30080}, {"dns", "UDP", 53, 30053}})},
                          {"loadBalancerSourceRanges", {"10.0.0.0/8"}}},
                         {{kAnnotationProxyProtocol, "true"}, {kAnnotationSourceCidrs, "10.0.0.0/8, 192.168.0.0/16"}});
  const std::string name = LoadBalancerNameOf(svc);
  // The second Node has a fully qualified name while the VM is called node-2; the member check
  // below shows that they are matched all the same.
  auto st = Ensure(svc, Nodes({"node-1", "node-2.cluster.local"}));
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(st->Ingress.size(), 1u);
  const std::string ip = st->Ingress[0].ip;
  ASSERT_FALSE(ip.empty());
  EXPECT_EQ(IPState(ip), "Allocated");
  // The mark is for a requested address only.
  EXPECT_FALSE(Fresh(svc).meta.annotations.contains(kAnnotationIPAssociated));

  auto rules = RulesOf(name);
  ASSERT_EQ(rules.size(), 2u);
  std::set<std::string> names;
  for (const auto& r : rules) {
    names.insert(r["name"]);
    EXPECT_EQ(Members(r["id"]), (std::vector<std::string>{kNode1, kNode2}));
    EXPECT_EQ(r.value("publicip", ""), ip);
  }
  // The proxy protocol annotation applies to the TCP port only, so the UDP rule keeps its plain
  // name.
  EXPECT_EQ(names, (std::set<std::string>{name + "-tcp-proxy-80", name + "-udp-53"}));
  EXPECT_EQ(FirewallOf(State(), ip), (std::multiset<std::string>{"tcp 80-80 10.0.0.0/8", "udp 53-53 10.0.0.0/8"}));

  // Same spec again: nothing changes.
  auto before = State()["lbrules"];
  // The complete rule objects are compared, ids included, so deleting a rule and creating an equal
  // one would fail here. The Node is given by its short name this time, which must not count as a
  // change.
  ASSERT_TRUE(Ensure(svc, Nodes({"node-1", "node-2"})));
  EXPECT_EQ(State()["lbrules"], before);

  // Ports added, removed and moved; affinity and source ranges changed.
  Json patch = {{"spec",
                 {{"ports", Ports({{"http", "TCP", 8080, 30080}, {"https", "TCP", 443, 30443}})},
                  {"sessionAffinity", "ClientIP"},
                  {"loadBalancerSourceRanges", {"192.168.0.0/16"}}}}};
  // A merge patch replaces arrays as a whole, so the old ports 80 and 53 are gone rather than
  // joined by the new ones. The node port 30080 stays while its public port moves from 80 to 8080.
  ASSERT_TRUE(clientset_->Services("default").Patch(ctx_, "web", kube::PatchType::kMergePatch, patch.dump()));
  st = Ensure(svc, Nodes({"node-1", "node-2"}));
  ASSERT_TRUE(st) << st.error().Message();
  // No old port is left, yet the address must stay the same: clients and DNS entries may already
  // point to it.
  EXPECT_EQ(st->Ingress[0].ip, ip);
  names.clear();
  for (const auto& r : RulesOf(name)) {
    names.insert(r["name"]);
    // The balancer's "source" algorithm is what session affinity ClientIP turns into.
    EXPECT_EQ(r.value("algorithm", ""), "source");
  }
  EXPECT_EQ(names, (std::set<std::string>{name + "-tcp-proxy-8080", name + "-tcp-proxy-443"}));
  EXPECT_EQ(FirewallOf(State(), ip),
            (std::multiset<std::string>{"tcp 8080-8080 192.168.0.0/16", "tcp 443-443 192.168.0.0/16"}));

  // Nodes change.
  ASSERT_TRUE(cloud_->UpdateLoadBalancer(ctx_, "kubernetes", Fresh(svc), Nodes({"node-2"})));
  for (const auto& r : RulesOf(name)) EXPECT_EQ(Members(r["id"]), std::vector<std::string>{kNode2});
  ASSERT_TRUE(cloud_->UpdateLoadBalancer(ctx_, "kubernetes", Fresh(svc), Nodes({"node-1", "node-2"})));
  for (const auto& r : RulesOf(name)) EXPECT_EQ(Members(r["id"]), (std::vector<std::string>{kNode1, kNode2}));

  auto got = cloud_->GetLoadBalancer(ctx_, "kubernetes", svc);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->exists);

  ASSERT_TRUE(Delete(svc));
  EXPECT_TRUE(RulesOf(name).empty());
  EXPECT_TRUE(FirewallOf(State(), ip).empty());
  EXPECT_EQ(IPState(ip), "Free");
  got = cloud_->GetLoadBalancer(ctx_, "kubernetes", svc);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->exists);
  ASSERT_TRUE(Delete(svc));  // nothing left: succeeds again
}

TEST_F(Provider, CidrChangeBelowTheReleaseRecreatesTheRule) {
  for (const char* version : {"4.21.0.0", "4.22.0.0"}) {
    // Every round starts from an empty cloud of the given version, so the Service name "web" can
    // be used again.
    TearDown();
    Start(Seed(version));
    auto svc = MakeService("web", {{"ports", Ports({{"http", "TCP", 80, 30080}})}},
                           {{kAnnotationSourceCidrs, "10.0.0.0/8"}});
    ASSERT_TRUE(Ensure(svc, Nodes({"node-1"})));
    std::string id = RulesOf(LoadBalancerNameOf(svc)).at(0)["id"];
    Json patch = {{"metadata", {{"annotations", {{kAnnotationSourceCidrs, "10.0.0.0/8,172.16.0.0/12"}}}}}};
    ASSERT_TRUE(clientset_->Services("default").Patch(ctx_, "web", kube::PatchType::kMergePatch, patch.dump()));
    ASSERT_TRUE(Ensure(svc, Nodes({"node-1"})));
    auto rules = RulesOf(LoadBalancerNameOf(svc));
    ASSERT_EQ(rules.size(), 1u) << version;
    EXPECT_EQ(rules[0]["id"] == id, std::string(version) == "4.22.0.0") << version;
    // A recreated rule starts without members, so this also checks that the Nodes are assigned to
    // it again.
    EXPECT_EQ(Members(rules[0]["id"]), std::vector<std::string>{kNode1}) << version;
    if (std::string(version) == "4.22.0.0") {
      EXPECT_EQ(SplitRuleCidrs(rules[0].value("cidrlist", "")).size(), 2u);
    }
    ASSERT_TRUE(Delete(svc));
  }
}

TEST_F(Provider, RequestedIPs) {
  // A user's address (allocated before) stays; an unallocated one the provider associates
  // and later releases.
  auto& addr = *cloud_->client().Address;
  auto assoc = addr.NewAssociateIpAddressParams();
  assoc.SetIpaddress("203.0.113.14");
  std::string guest;
  for (const auto& n : Items("networks"))
    if (n["name"] == "k8s-guest") guest = n["id"];
  assoc.SetNetworkid(guest);
  // The user has held it since long before the Services were made.
  sim_->SetClock([] { return std::chrono::system_clock::now() - std::chrono::hours(1); });
  ASSERT_TRUE(addr.AssociateIpAddress(assoc).ok());
  // Back to the real time before the Services are made, so the user's address is an hour older
  // than they are.
  sim_->SetClock(nullptr);

  // Both Services use public port 80, which works because each has an address of its own.
  auto user = MakeService("user", {{"ports", Ports({{"http", "TCP", 80, 30080}})}, {"loadBalancerIP", "203.0.113.14"}});
  auto mine = MakeService("mine", {{"ports", Ports({{"http", "TCP", 80, 30081}})}, {"loadBalancerIP", "203.0.113.15"}});
  auto st = Ensure(user, Nodes({"node-1"}));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Ingress[0].ip, "203.0.113.14");
  // The mark records that the provider associated a requested address. This one was already
  // allocated, so no mark may appear; the next Service's address was free and gets one.
  EXPECT_FALSE(Fresh(user).meta.annotations.contains(kAnnotationIPAssociated));
  st = Ensure(mine, Nodes({"node-1"}));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Ingress[0].ip, "203.0.113.15");
  EXPECT_EQ(Fresh(mine).meta.annotations[kAnnotationIPAssociated], "true");

  // A requested IP that is not in the cloud fails with the count.
  auto missing = MakeService("missing", {{"ports", Ports({{"http", "TCP", 80, 30082}})}, {"loadBalancerIP", "198.51.100.1"}});
  auto bad = Ensure(missing, Nodes({"node-1"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "could not find IP address 198.51.100.1. Found 0 addresses");

  // The user later changes the requested IP: the user's address still stays.
  Json patch = {{"spec", {{"loadBalancerIP", "203.0.113.13"}}}};
  ASSERT_TRUE(clientset_->Services("default").Patch(ctx_, "user", kube::PatchType::kMergePatch, patch.dump()));
  ASSERT_TRUE(Delete(user));
  ASSERT_TRUE(Delete(mine));
  EXPECT_EQ(IPState("203.0.113.14"), "Allocated");
  EXPECT_EQ(IPState("203.0.113.15"), "Free");
  EXPECT_TRUE(Items("lbrules").empty());
}

TEST_F(Provider, FirewallMatchingKeepsTheIdenticalRuleAndOnlyThePortsOwn) {
  auto svc = MakeService("web", {{"ports", Ports({{"http", "TCP", 80, 30080}})},
                                 {"loadBalancerSourceRanges", {"10.0.0.0/8", "192.168.0.0/16"}}});
  auto st = Ensure(svc, Nodes({"node-1"}));
  ASSERT_TRUE(st);
  const std::string ip = st->Ingress[0].ip;
  auto& fw = *cloud_->client().Firewall;
  std::string ipid;
  for (const auto& p : Items("publicips"))
    if (p["ipaddress"] == ip) ipid = p["id"];
  // Removes what the first Ensure opened but leaves the balancer rule, so the four entries created
  // below are the complete starting point for the next Ensure.
  for (const auto& f : Items("firewallrules"))
    ASSERT_TRUE(fw.DeleteFirewallRule(fw.NewDeleteFirewallRuleParams(f["id"])).ok());
  auto create = [&](const char* proto, int start, int end, std::vector<std::string> cidrs) {
    auto p = fw.NewCreateFirewallRuleParams(ipid, proto);
    p.SetStartport(start);
    p.SetEndport(end);
    p.SetCidrlist(cidrs);
    auto r = fw.CreateFirewallRule(p);
    EXPECT_TRUE(r.ok());
  };
  create("tcp", 80, 80, {"192.168.0.0/16", "10.0.0.0/8"});  // same sources, other order: the match
  create("tcp", 80, 80, {"0.0.0.0/0"});                     // other sources: superseded
  create("tcp", 79, 81, {"10.9.0.0/16"});                   // a range holding the port: not ours
  create("udp", 80, 80, {"0.0.0.0/0"});                     // another protocol: not ours
  auto before = FirewallOf(State(), ip);
  ASSERT_TRUE(Ensure(svc, Nodes({"node-1"})));
  auto after = FirewallOf(State(), ip);
  // Erasing through the iterator takes out a single entry, and find must succeed, which it does
  // because the rule was created just above. What remains is expected unchanged: the matching rule
  // and the two that are not the Service's.
  before.erase(before.find("tcp 80-80 0.0.0.0/0"));
  EXPECT_EQ(after, before);

  // A superseded rule that cannot be deleted fails the call, and the next one removes it.
  Json patch = {{"spec", {{"loadBalancerSourceRanges", {"172.16.0.0/12"}}}}};
  ASSERT_TRUE(clientset_->Services("default").Patch(ctx_, "web", kube::PatchType::kMergePatch, patch.dump()));
  ombrix_sim::JobPlan fail;
  fail.fail = true;
  // One job fails, the deletion of the rule for the old sources. Ensure must report this instead
  // of returning success while the old sources are still let in.
  sim_->PlanJobs("deleteFirewallRule", fail, 1);
  EXPECT_FALSE(Ensure(svc, Nodes({"node-1"})));
  sim_->ClearJobPlans();
  ASSERT_TRUE(Ensure(svc, Nodes({"node-1"})));
  after = FirewallOf(State(), ip);
  // The new sources, plus the range and the UDP rule that were left alone through both calls.
  EXPECT_EQ(after, (std::multiset<std::string>{"tcp 80-80 172.16.0.0/12", "tcp 79-81 10.9.0.0/16", "udp 80-80 0.0.0.0/0"}));
}

TEST_F(Provider, SharedIPStaysWhileAnotherServiceUsesIt) {
  auto a = MakeService("a", {{"ports", Ports({{"http", "TCP", 80, 30080}})}});
  auto st = Ensure(a, Nodes({"node-1"}));
  ASSERT_TRUE(st);
  const std::string ip = st->Ingress[0].ip;
  // Asks for the address the first Service received, on another public port, as one address cannot
  // carry two rules for the same port.
  auto b = MakeService("b", {{"ports", Ports({{"alt", "TCP", 8080, 30090}})}, {"loadBalancerIP", ip}});
  ASSERT_TRUE(Ensure(b, Nodes({"node-1"})));
  ASSERT_TRUE(Delete(a));
  EXPECT_EQ(IPState(ip), "Allocated");
  EXPECT_EQ(RulesOf(LoadBalancerNameOf(b)).size(), 1u);
  EXPECT_EQ(FirewallOf(State(), ip), (std::multiset<std::string>{"tcp 8080-8080 0.0.0.0/0"}));
}

TEST_F(Provider, Hostname) {
  auto svc = MakeService("web", {{"ports", Ports({{"http", "TCP", 80, 30080}})}},
                         {{kAnnotationHostname, "lb.example.com"}});
  auto st = Ensure(svc, Nodes({"node-1"}));
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(st->Ingress.size(), 1u);
  EXPECT_EQ(st->Ingress[0].hostname, "lb.example.com");
  // With the annotation, the status carries the hostname in place of the address. GetLoadBalancer
  // below still reports the address, so a caller can find it there.
  EXPECT_EQ(st->Ingress[0].ip, "");
  auto got = cloud_->GetLoadBalancer(ctx_, "kubernetes", svc);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->status.Ingress.at(0).ip.empty());
  ASSERT_TRUE(Delete(svc));

  // An IP address is not a hostname. The refusal must come before anything is requested from the
  // cloud, and the message names the annotation the user has to correct.
  auto byIP = MakeService("byip", {{"ports", Ports({{"http", "TCP", 80, 30080}})}}, {{kAnnotationHostname, "10.9.8.7"}});
  sim_->ClearRequests();
  auto bad = Ensure(byIP, Nodes({"node-1"}));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find(kAnnotationHostname), std::string::npos);
  EXPECT_TRUE(sim_->Requests().empty());
}

TEST_F(Provider, RefusedServices) {
  // Each spec has one thing wrong, so the message can be traced to it. The Services stay in the
  // API server, hence the numbered names.
  struct Case {
    Json spec;
    std::string want;
  } cases[] = {
      {{{"ports", Json::array()}}, "requested load balancer with no ports"},
      {{{"ports", Ports({{"s", "SCTP", 80, 30080}})}}, "unsupported load balancer protocol: SCTP"},
      {{{"ports", Ports({{"h", "TCP", 80, 30080}})}, {"sessionAffinity", "Sticky"}}, "unsupported load balancer affinity: Sticky"},
  };
  int i = 0;
  for (auto& c : cases) {
    auto svc = MakeService(fmt::format("bad-{}", i++), c.spec);
    auto st = Ensure(svc, Nodes({"node-1"}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    // Wherever the refusal happens, no address may be left behind for a Service that never got a
    // balancer.
    EXPECT_EQ(AllocatedIPs(), 0) << c.want;
  }
  auto svc = MakeService("nohosts", {{"ports", Ports({{"h", "TCP", 80, 30080}})}});
  // No VM has this name. Matching no VM at all is an error, since the balancer would have no
  // members and no network to live in.
  auto st = Ensure(svc, Nodes({"unknown"}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "none of the hosts matched the list of VMs retrieved from OX API");
  st = Ensure(svc, Nodes({"bare"}));  // a VM without network interfaces is passed over
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "none of the hosts matched the list of VMs retrieved from OX API");
  // Both VMs exist, but one is in the guest network and the other in a VPC tier, and a balancer
  // rule belongs to a single network.
  st = Ensure(svc, Nodes({"node-1", "tier-1"}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "found hosts that belong to different networks");
}

TEST_F(Provider, VpcTierGetsAclEntriesWithTheSourceRanges) {
  auto svc = MakeService("tier",
                         {{"ports", Ports({{"http", "TCP", 80, 30080}, {"dns", "UDP", 53, 30053}})},
                          {"loadBalancerSourceRanges", {"10.0.0.0/8"}}});
  auto other = MakeService("other", {{"ports", Ports({{"http", "TCP", 80, 30081}})}});
  // Shows the entries as protocol, start port and sources. The multiset makes a leftover or
  // doubled entry visible.
  auto acl = [&] {
    std::multiset<std::string> out;
    for (const auto& e : Items("aclitems"))
      out.insert(fmt::format("{} {} {}", e.value("protocol", ""), Text(e.value("startport", Json())), e.value("cidrlist", "")));
    return out;
  };
  auto st = Ensure(svc, Nodes({"tier-1", "tier-2"}));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(acl(), (std::multiset<std::string>{"tcp 80 10.0.0.0/8", "udp 53 10.0.0.0/8"}));
  // In a VPC tier traffic is let in through the network's ACL; firewall rules are for addresses
  // outside a VPC.
  EXPECT_TRUE(Items("firewallrules").empty());
  for (const auto& r : RulesOf(LoadBalancerNameOf(svc))) EXPECT_EQ(Members(r["id"]), (std::vector<std::string>{kTier1, kTier2}));

  // Changed sources replace the entry.
  Json patch = {{"spec", {{"loadBalancerSourceRanges", {"192.168.0.0/16"}}}}};
  ASSERT_TRUE(clientset_->Services("default").Patch(ctx_, "tier", kube::PatchType::kMergePatch, patch.dump()));
  ASSERT_TRUE(Ensure(svc, Nodes({"tier-1", "tier-2"})));
  EXPECT_EQ(acl(), (std::multiset<std::string>{"tcp 80 192.168.0.0/16", "udp 53 192.168.0.0/16"}));

  // Another Service on the tier shares port 80; the first one's deletion keeps what it needs.
  ASSERT_TRUE(Ensure(other, Nodes({"tier-1"})));
  ASSERT_TRUE(Delete(svc));
  auto left = acl();
  EXPECT_EQ(left.count("udp 53 192.168.0.0/16"), 0u);
  // Port 53 belonged to the deleted Service alone and must be closed. For port 80 the test asks
  // only that some entry is left, without fixing which one.
  EXPECT_GE(left.size(), 1u);
  ASSERT_TRUE(Delete(other));
  EXPECT_TRUE(acl().empty());
  EXPECT_TRUE(Items("lbrules").empty());
  EXPECT_EQ(AllocatedIPs(), 0);
}

TEST_F(Provider, ProjectByNameIsResolvedToItsId) {
  TearDown();
  // The project is given by name. Requests must carry its id, which the provider has to look up
  // first.
  Start(Seed(), "kubernetes");
  auto svc = MakeService("web", {{"ports", Ports({{"http", "TCP", 80, 30080}})}});
  // No VM lives in the project: the lookup runs scoped, so hosts do not match.
  auto st = Ensure(svc, Nodes({"node-1"}));
  ASSERT_FALSE(st);
  int projectLookups = 0;
  for (const auto& r : sim_->Requests()) {
    if (r.command == "listProjects") ++projectLookups;
    // Not every command carries a projectid; where there is one, it must be the resolved id and
    // not the name.
    auto it = r.params.find("projectid");
    if (it != r.params.end()) { EXPECT_EQ(it->second, "0c7d8b57-1f6e-4c1a-9d6a-5b6f0a0c1001") << r.command; }
  }
  EXPECT_EQ(projectLookups, 1);
  ASSERT_FALSE(Ensure(svc, Nodes({"node-1"})));
  // The request list has not been cleared, so the loop counts from the start again. Still finding
  // 1 means the second Ensure used the id it already had.
  projectLookups = 0;
  for (const auto& r : sim_->Requests())
    if (r.command == "listProjects") ++projectLookups;
  EXPECT_EQ(projectLookups, 1);
}

TEST_F(Provider, AnnotationWriteRetriesConflictsAndAFailedMarkIsOnlyAWarning) {
  auto svc = MakeService("web", {{"ports", Ports({{"http", "TCP", 80, 30080}})},
                                  {"loadBalancerIP", "203.0.113.15"}});
  kubesim::Fault conflict;
  conflict.type = kubesim::FaultType::kConflict;
  conflict.verb = "patch";
  conflict.resource = "services";
  // Two conflicts are survived and, further down, three are not: the write is tried three times,
  // the third attempt succeeding here.
  conflict.times = 2;
  kube_->InjectFault(conflict);
  ASSERT_TRUE(Ensure(svc, Nodes({"node-1"})));
  EXPECT_EQ(Fresh(svc).meta.annotations[kAnnotationIPAssociated], "true");
  ASSERT_TRUE(Delete(svc));
  EXPECT_EQ(AllocatedIPs(), 0);

  // The mark cannot be written: the address's tags still prove it is the Service's.
  auto svc2 = MakeService("web2", {{"ports", Ports({{"http", "TCP", 80, 30080}})},
                                  {"loadBalancerIP", "203.0.113.14"}});
  conflict.times = 3;
  kube_->InjectFault(conflict);
  auto st = Ensure(svc2, Nodes({"node-1"}));
  ASSERT_TRUE(st) << st.error().Message();
  // With three conflicts the mark is given up, but Ensure still succeeds, as the balancer works
  // without it. The deletion below must then release the address although the annotation is
  // absent.
  EXPECT_FALSE(Fresh(svc2).meta.annotations.contains(kAnnotationIPAssociated));
  EXPECT_EQ(AllocatedIPs(), 1);
  ASSERT_TRUE(Delete(svc2));
  EXPECT_EQ(AllocatedIPs(), 0);
  EXPECT_TRUE(Items("lbrules").empty());
}

TEST_F(Provider, SecretKeyNeverLogged) {
  auto sink = std::make_shared<base::log::MemorySink>();
  auto old = base::log::SetSink(sink);
  // The highest detail in use here, so that messages normally left out are searched as well.
  base::log::SetVerbosity(10);
  auto svc = MakeService("web", {{"ports", Ports({{"http", "TCP", 80, 30080}})}});
  ASSERT_TRUE(Ensure(svc, Nodes({"node-1"})));
  ASSERT_TRUE(Delete(svc));
  // The unknown key makes the parsing fail after the secret has been read, which is when an error
  // message could quote the input.
  auto cfg = readConfig(std::string("[Global]\nsecret-key = ") + kSecret + "\nbogus = 1\n");
  // Sink and verbosity hold for the whole process, so they are put back before the checks. The
  // test keeps its own pointer to the sink and can still read the text.
  base::log::SetVerbosity(0);
  base::log::SetSink(old);
  EXPECT_FALSE(cfg);
  // An empty log would pass the search for the secret without proving anything.
  EXPECT_FALSE(sink->Text().empty());
  EXPECT_EQ(sink->Text().find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace ccm::testing
