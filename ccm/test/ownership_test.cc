// What a long-running provider meets: restarts between calls, Node changes it did not see,
// addresses and ACL entries shared with operators, and annotations users drop.
#include <set>

#include "fixture.h"

namespace ccm::testing {
namespace {

Json Port80(int nodePort = 30080) {
  return Json::array({{{"name", "http"}, {"protocol", "TCP"}, {"port", 80}, {"nodePort", nodePort}}});
}

class Ownership : public ProviderFixture {
 public:
  using ProviderFixture::Delete;
  using ProviderFixture::sim_;

  void Restart() { RestartProvider(); }

  void ReleaseByHand(const std::string& address) {
    auto& addr = *cloud_->client().Address;
    ASSERT_TRUE(addr.DisassociateIpAddress(addr.NewDisassociateIpAddressParams(IPID(address))).ok());
  }
  void PatchService(const std::string& name, const Json& patch) {
    ASSERT_TRUE(clientset_->Services("default").Patch(ctx_, name, kube::PatchType::kMergePatch, patch.dump()));
  }
};

TEST_F(Ownership, KeptRulesTakeTheNodesOfEveryEnsure) {
  // node-2 became ready while the program was stopped; after the restart the framework
  // ensures the Service with both Nodes and records both as handed over.
  auto svc = MakeService("web", {{"ports", Port80()}});
  ASSERT_TRUE(Ensure(svc, Nodes({"node-1"})));
  const std::string rule = RulesOf(LoadBalancerNameOf(svc)).at(0)["id"];
  Restart();
  ASSERT_TRUE(Ensure(svc, Nodes({"node-1", "node-2"})));
  EXPECT_EQ(Members(rule), (std::vector<std::string>{kNode1, kNode2}));
  // And node-1 went away during the next stop.
  Restart();
  ASSERT_TRUE(Ensure(svc, Nodes({"node-2"})));
  EXPECT_EQ(Members(rule), std::vector<std::string>{kNode2});

  // A first ensure that fails after the rule got its members; the retry has another Node set.
  auto other = MakeService("other", {{"ports", Port80(30081)}});
  sim_->AddFault({.command = "createFirewallRule", .count = 1});
  ASSERT_FALSE(Ensure(other, Nodes({"node-1"})));
  ASSERT_TRUE(Ensure(other, Nodes({"node-1", "node-2"})));
  for (const auto& r : RulesOf(LoadBalancerNameOf(other)))
    EXPECT_EQ(Members(r["id"]), (std::vector<std::string>{kNode1, kNode2}));
}

TEST_F(Ownership, ProxyProtocolToggleConverges) {
  auto svc = MakeService("web", {{"ports", Port80()}});
  const std::string name = LoadBalancerNameOf(svc);
  auto st = Ensure(svc, Nodes({"node-1"}));
  ASSERT_TRUE(st);
  const std::string ip = st->Ingress.at(0).ip;
  for (const char* proxy : {"true", "false", "true"}) {
    PatchService("web", {{"metadata", {{"annotations", {{kAnnotationProxyProtocol, proxy}}}}}});
    auto again = Ensure(svc, Nodes({"node-1"}));
    ASSERT_TRUE(again) << proxy << ": " << again.error().Message();
    EXPECT_EQ(again->Ingress.at(0).ip, ip);
    auto rules = RulesOf(name);
    ASSERT_EQ(rules.size(), 1u) << proxy;
    EXPECT_EQ(rules[0]["name"], name + (std::string(proxy) == "true" ? "-tcp-proxy-80" : "-tcp-80"));
    EXPECT_EQ(Members(rules[0]["id"]), std::vector<std::string>{kNode1});
    int open = 0;
    for (const auto& f : Items("firewallrules"))
      if (f.value("ipaddress", "") == ip && Text(f["startport"]) == "80") ++open;
    EXPECT_EQ(open, 1) << proxy;
  }
}

TEST_F(Ownership, AddressReassociatedByAnotherPartySurvivesTheRetriedDeletion) {
  auto svc = MakeService("web", {{"ports", Port80()}});
  auto st = Ensure(svc, Nodes({"node-1"}));
  ASSERT_TRUE(st);
  const std::string ip = st->Ingress.at(0).ip;
  // The deletion removes the rules; the release is reported as failed...
  ombrix_sim::JobPlan fail;
  fail.fail = true;
  sim_->PlanJobs("disassociateIpAddress", fail, 1);
  ASSERT_FALSE(Delete(svc));
  sim_->ClearJobPlans();
  EXPECT_TRUE(RulesOf(LoadBalancerNameOf(svc)).empty());
  // ...but went through, and someone else associated the address since.
  ReleaseByHand(ip);
  AssociateByHand(ip);
  ASSERT_TRUE(Delete(svc));
  EXPECT_EQ(IPState(ip), "Allocated");
  auto got = cloud_->GetLoadBalancer(ctx_, "kubernetes", Fresh(svc));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->exists);
}

TEST_F(Ownership, AddressesAreFoundByTheirTagsNotByAnnotationsOrMemory) {
  struct Case {
    const char* name;
    // What happens between the Service getting an address and its deletion.
    std::function<void(Ownership&, kube::Service&, const std::string& ip)> between;
  } cases[] = {
      {"replaced as ClusterIP, the mark dropped",
       [](Ownership& t, kube::Service& svc, const std::string&) {
         t.PatchService(svc.meta.name, {{"metadata", {{"annotations", {{kAnnotationIPAssociated, nullptr}}}}},
                                        {"spec", {{"type", "ClusterIP"}}}});
       }},
      {"rules deleted by a deletion whose release failed, then a restart",
       [](Ownership& t, kube::Service& svc, const std::string&) {
         ombrix_sim::JobPlan fail;
         fail.fail = true;
         t.sim_->PlanJobs("disassociateIpAddress", fail, 1);
         EXPECT_FALSE(t.Delete(svc));
         t.sim_->ClearJobPlans();
         svc.loadBalancerIngress.clear();  // the status no longer helps either
         t.Restart();
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = MakeService("web", {{"ports", Port80()}});
    auto st = Ensure(svc, Nodes({"node-1"}));
    ASSERT_TRUE(st);
    const std::string ip = st->Ingress.at(0).ip;
    c.between(*this, svc, ip);
    ASSERT_TRUE(Delete(svc));
    EXPECT_EQ(AllocatedIPs(), 0);
    EXPECT_TRUE(Items("lbrules").empty());
    ASSERT_TRUE(clientset_->Services("default").Delete(ctx_, "web"));
  }

  // A first ensure fails and so does the release of its new address; after a restart the
  // next ensure takes the address over instead of leaving it behind.
  auto svc = MakeService("late", {{"ports", Port80()}});
  sim_->AddFault({.command = "createLoadBalancerRule", .count = 1});
  ombrix_sim::JobPlan fail;
  fail.fail = true;
  sim_->PlanJobs("disassociateIpAddress", fail, 1);
  ASSERT_FALSE(Ensure(svc, Nodes({"node-1"})));
  sim_->ClearJobPlans();
  EXPECT_EQ(AllocatedIPs(), 1);
  Restart();
  auto st = Ensure(svc, Nodes({"node-1"}));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(AllocatedIPs(), 1);
  EXPECT_EQ(IPState(st->Ingress.at(0).ip), "Allocated");
  ASSERT_TRUE(Delete(svc));
  EXPECT_EQ(AllocatedIPs(), 0);
}

TEST_F(Ownership, OperatorAclEntriesSurviveAndTheIngressOpeningExists) {
  auto& acl = *cloud_->client().NetworkACL;
  std::string aclid;
  for (const auto& l : Items("acllists"))
    if (l["name"] == "web-tier-acl") aclid = l["id"];
  struct Entry {
    const char* traffic;
    const char* action;
    const char* cidr;
  } operators[] = {{"Egress", "Allow", "0.0.0.0/0"}, {"Ingress", "Deny", "0.0.0.0/0"}, {"Ingress", "Allow", "10.9.0.0/16"}};
  for (const auto& e : operators) {
    auto p = acl.NewCreateNetworkACLParams("tcp");
    p.SetAclid(aclid);
    p.SetTraffictype(e.traffic);
    p.SetAction(e.action);
    p.SetCidrlist({e.cidr});
    p.SetStartport(80);
    p.SetEndport(80);
    ASSERT_TRUE(acl.CreateNetworkACL(p).ok());
  }
  auto entries = [&] {
    std::multiset<std::string> out;
    for (const auto& e : Items("aclitems"))
      out.insert(fmt::format("{} {} {} {} {}", e.value("traffictype", ""), e.value("action", ""),
                             e.value("protocol", ""), Text(e.value("startport", Json())), e.value("cidrlist", "")));
    return out;
  };
  const auto before = entries();
  auto svc = MakeService("tier", {{"ports", Port80()}});
  ASSERT_TRUE(Ensure(svc, Nodes({"tier-1"})));
  auto want = before;
  want.insert("Ingress Allow tcp 80 0.0.0.0/0");
  EXPECT_EQ(entries(), want);
  // Narrowed sources replace the Service's own entry only.
  PatchService("tier", {{"spec", {{"loadBalancerSourceRanges", {"10.0.0.0/8"}}}}});
  ASSERT_TRUE(Ensure(svc, Nodes({"tier-1"})));
  want = before;
  want.insert("Ingress Allow tcp 80 10.0.0.0/8");
  EXPECT_EQ(entries(), want);
  // A port the Service no longer has closes, and deletion leaves the operator's entries.
  PatchService("tier", {{"spec", {{"ports", Json::array({{{"name", "alt"}, {"protocol", "TCP"}, {"port", 81}, {"nodePort", 30081}}})}}}});
  ASSERT_TRUE(Ensure(svc, Nodes({"tier-1"})));
  want = before;
  want.insert("Ingress Allow tcp 81 10.0.0.0/8");
  EXPECT_EQ(entries(), want);
  ASSERT_TRUE(Delete(svc));
  EXPECT_EQ(entries(), before);
}

}  // namespace
}  // namespace ccm::testing
