// Balancers without ownership tags: an account whose role lacks the tag commands, and the
// state an earlier version left (untagged addresses, the ip-associated-by-controller mark).
// Tags only help; the road and what a deletion releases stand without them.
#include <set>

#include "fixture.h"

namespace ccm::testing {
namespace {

const std::vector<std::string> kTagCommands = {"createTags", "deleteTags", "listTags"};

Json Port80(int nodePort = 30080) {
  return Json::array(
      {{{"name", "http"}, {"protocol", "TCP"}, {"port", 80}, {"nodePort", nodePort}}});
}

enum class Refusal { kNone, kRoleLacksThem, kPermissionDenied };

class Tagless : public ProviderFixture {
 protected:
  void Begin(bool tagsRefused) { Begin(tagsRefused ? Refusal::kRoleLacksThem : Refusal::kNone); }
  void Begin(Refusal refusal) {
    TearDown();
    Start(Seed());
    if (refusal == Refusal::kRoleLacksThem) {
      ASSERT_TRUE(sim_->RefuseCommands("admin", kTagCommands));
    } else if (refusal == Refusal::kPermissionDenied) {
      sim_->AddFault(
          {.command = "createTags",
           .count = -1,
           .errorcode = 531,
           .oxerrorcode = 4365,
           .errortext = "Account admin does not have permission to operate within domain"});
    }
  }


  // Runs `f` with the management server's clock an hour back.
  template <class F>
  void AnHourAgo(F f) {
    sim_->SetClock([] { return std::chrono::system_clock::now() - std::chrono::hours(1); });
    f();
    sim_->SetClock(nullptr);
  }

  int CloudCalls(const std::string& command) {
    int n = 0;
    for (const auto& r : sim_->Requests())
      if (r.command == command) ++n;
    return n;
  }
  int ServicePatches() {
    int n = 0;
    for (const auto& r : kube_->Requests())
      if (r.verb == "patch" && r.resource == "services") ++n;
    return n;
  }
  std::vector<Json> TagWarnings() {
    std::vector<Json> out;
    for (const auto& e : kube_->List("events", "default"))
      if (e.value("reason", "") == "OwnershipTagsUnavailable") out.push_back(e);
    return out;
  }
  std::optional<std::string> Mark(const kube::Service& svc) {
    auto fresh = Fresh(svc);
    auto it = fresh.meta.annotations.find(kAnnotationIPAssociated);
    if (it == fresh.meta.annotations.end()) return std::nullopt;
    return it->second;
  }
};

TEST_F(Tagless, RefusedTagCommandsGiveEveryServiceItsBalancerWithOneAssociation) {
  for (auto refusal : {Refusal::kRoleLacksThem, Refusal::kPermissionDenied})
    for (bool tier : {false, true}) {
      SCOPED_TRACE(fmt::format(
          "{}, {}", tier ? "VPC tier" : "guest network",
          refusal == Refusal::kRoleLacksThem ? "the role lacks them" : "permission denied"));
      Begin(refusal);
      const auto nodes = tier ? Nodes({"tier-1", "tier-2"}) : Nodes({"node-1", "node-2"});
      auto any = MakeService("any", {{"ports", Port80()}});
      auto requested =
          MakeService("requested", {{"ports", Port80(30081)}, {"loadBalancerIP", "203.0.113.15"}});
      std::map<std::string, std::string> ips;
      for (auto* svc : {&any, &requested}) {
        // Every later ensure finds the balancer as the first one left it.
        for (int i = 0; i < 3; ++i) {
          auto st = Ensure(*svc, nodes);
          ASSERT_TRUE(st) << svc->meta.name << ": " << st.error().Message();
          ips[svc->meta.name] = st->Ingress.at(0).ip;
        }
        EXPECT_EQ(RulesOf(LoadBalancerNameOf(*svc)).size(), 1u);
      }
      EXPECT_EQ(ips["requested"], "203.0.113.15");
      EXPECT_EQ(CloudCalls("associateIpAddress"), 2);
      EXPECT_EQ(CloudCalls("disassociateIpAddress"), 0);
      EXPECT_EQ(Mark(any), std::nullopt);
      EXPECT_EQ(Mark(requested), "true");
      // On the tier each Service opens the port through an entry of its own, which its
      // deletion removes and the other one's keeps.
      if (tier) {
        EXPECT_EQ(Items("aclitems").size(), 2u);
      }
      // The refusal is told once in this run, on the Service that met it first.
      auto warnings = TagWarnings();
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0]["type"], "Warning");
      EXPECT_EQ(warnings[0]["involvedObject"]["name"], "any");
      EXPECT_NE(warnings[0].value("message", "").find("error tagging IP address 203.0.113."),
                std::string::npos)
          << warnings[0];

      ASSERT_TRUE(Delete(any));
      if (tier) {
        EXPECT_EQ(Items("aclitems").size(), 1u);
      }
      ASSERT_TRUE(Delete(requested));
      EXPECT_EQ(IPState(ips["any"]), "Free");
      EXPECT_EQ(IPState("203.0.113.15"), "Free");
      EXPECT_TRUE(Items("lbrules").empty());
      EXPECT_TRUE(Items("firewallrules").empty());
      EXPECT_TRUE(Items("aclitems").empty());
      EXPECT_EQ(CloudCalls("associateIpAddress"), 2);
      EXPECT_EQ(TagWarnings().size(), 1u);
    }
}

// On a VPC tier the Service's openings follow its source ranges and ports, whether or not
// tags can be written: what the user took away closes, on the change and at the deletion.
TEST_F(Tagless, OpeningsOnATierFollowTheSourcesAndPortsAndGoWithTheService) {
  auto port = [](int p) {
    return Json::array({{{"name", "http"}, {"protocol", "TCP"}, {"port", p}, {"nodePort", 30000 + p}}});
  };
  struct Case {
    const char* name;
    Json change;       // the Service's spec after its first ensure
    const char* want;  // the openings then
  } cases[] = {
      {"sources narrowed", {{"loadBalancerSourceRanges", {"192.168.0.0/16"}}}, "tcp 80 192.168.0.0/16"},
      {"sources widened to any", {{"loadBalancerSourceRanges", nullptr}}, "tcp 80 0.0.0.0/0"},
      {"port and sources changed", {{"ports", port(8080)}, {"loadBalancerSourceRanges", {"192.168.0.0/16"}}},
       "tcp 8080 192.168.0.0/16"},
  };
  auto openings = [&] {
    std::multiset<std::string> out;
    for (const auto& e : Items("aclitems"))
      out.insert(fmt::format("{} {} {}", e.value("protocol", ""), Text(e.value("startport", Json())),
                             e.value("cidrlist", "")));
    return out;
  };
  for (bool tagsRefused : {true, false})
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, tagsRefused ? ", tag commands refused" : ""));
      Begin(tagsRefused);
      // Another Service's opening of the same port with the same sources is not this one's.
      auto other = MakeService("other", {{"ports", port(80)}, {"loadBalancerSourceRanges", {"10.0.0.0/8"}}});
      ASSERT_TRUE(Ensure(other, Nodes({"tier-2"})));
      auto svc = MakeService("web", {{"ports", port(80)}, {"loadBalancerSourceRanges", {"10.0.0.0/8"}}});
      ASSERT_TRUE(Ensure(svc, Nodes({"tier-1"})));
      EXPECT_EQ(openings(), (std::multiset<std::string>{"tcp 80 10.0.0.0/8", "tcp 80 10.0.0.0/8"}));
      ASSERT_TRUE(clientset_->Services("default").Patch(ctx_, "web", kube::PatchType::kMergePatch,
                                                        Json({{"spec", c.change}}).dump()));
      auto st = Ensure(svc, Nodes({"tier-1"}));
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(openings(), (std::multiset<std::string>{"tcp 80 10.0.0.0/8", c.want}));
      ASSERT_TRUE(Delete(svc));
      EXPECT_EQ(openings(), (std::multiset<std::string>{"tcp 80 10.0.0.0/8"}));
      ASSERT_TRUE(Delete(other));
      EXPECT_TRUE(Items("aclitems").empty());
    }
}

// An entry an earlier version made (no reason, no tag) is the Service's while its sources
// are the Service's, as before: the deletion removes it unless another balancer uses the port.
TEST_F(Tagless, AnEarlierVersionsOpeningGoesWithTheServiceWhoseSourcesItHas) {
  for (bool tagsRefused : {true, false}) {
    SCOPED_TRACE(tagsRefused ? "tag commands refused" : "tags written");
    Begin(tagsRefused);
    auto svc = MakeService("web", {{"ports", Port80()}, {"loadBalancerSourceRanges", {"10.0.0.0/8"}}});
    ASSERT_TRUE(Ensure(svc, Nodes({"tier-1"})));
    // What the earlier version left: the same opening without its mark.
    ASSERT_EQ(Items("aclitems").size(), 1u);
    const std::string id = Items("aclitems")[0]["id"];
    auto& acl = *cloud_->client().NetworkACL;
    ASSERT_TRUE(acl.DeleteNetworkACL(acl.NewDeleteNetworkACLParams(id)).ok());
    auto p = acl.NewCreateNetworkACLParams("tcp");
    p.SetNetworkid(NetworkID("web-tier"));
    p.SetAction("Allow");
    p.SetTraffictype("Ingress");
    p.SetCidrlist({"10.0.0.0/8"});
    p.SetStartport(80);
    p.SetEndport(80);
    ASSERT_TRUE(acl.CreateNetworkACL(p).ok());
    sim_->ClearRequests();
    ASSERT_TRUE(Ensure(svc, Nodes({"tier-1"})));
    EXPECT_EQ(CloudCalls("createNetworkACL"), 0);
    ASSERT_TRUE(Delete(svc));
    EXPECT_TRUE(Items("aclitems").empty());
  }
}

TEST_F(Tagless, AnUpgradedBalancerKeepsOrReleasesItsAddressAsItsRulesAndMarkSay) {
  struct Case {
    const char* name;
    const char* requested;  // the Service's loadBalancerIP at the end
    std::optional<std::string> mark;
    bool heldBefore;  // associated before the Service existed
    bool rules;       // the earlier version's rules carry the address
    bool released;    // what the deletion does
    const char* requestedAtFirst =
        nullptr;  // the request when the rules were made, when it changed
  } cases[] = {
      {"rules on an associated address, nothing requested", "", std::nullopt, false, true, true},
      // Indistinguishable from an address the earlier version released, leaving the mark, and
      // the user associated again: it stays.
      {"requested address associated and marked, no rule yet", "203.0.113.15", "true", false, false,
       false},
      {"rules on a requested address associated and marked", "203.0.113.15", "true", false, true,
       true},
      {"requested address the user held, no mark", "203.0.113.14", std::nullopt, true, false,
       false},
      {"rules on the user's requested address, no mark", "203.0.113.14", std::nullopt, true, true,
       false},
      {"rules on the user's address, the request changed since", "203.0.113.13", std::nullopt, true,
       true, false, "203.0.113.14"},
      {"rules on a marked address, the request changed since", "203.0.113.13", "true", false, true,
       true, "203.0.113.15"},
  };
  for (bool tagsRefused : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, tagsRefused ? ", tag commands refused" : ""));
      Begin(tagsRefused);
      std::string address = c.requestedAtFirst ? c.requestedAtFirst
                            : *c.requested     ? c.requested
                                               : "203.0.113.12";
      std::string ipID;
      if (c.heldBefore) AnHourAgo([&] { ipID = AssociateByHand(address); });
      Json annotations = Json::object();
      if (c.mark) annotations[kAnnotationIPAssociated] = *c.mark;
      auto svc =
          MakeService("web", {{"ports", Port80()}, {"loadBalancerIP", c.requested}}, annotations);
      if (!c.heldBefore) ipID = AssociateByHand(address);
      if (c.rules) EarlierRule(svc, ipID, true);
      sim_->ClearRequests();
      kube_->ClearRequests();

      auto st = Ensure(svc, Nodes({"node-1", "node-2"}));
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(st->Ingress.at(0).ip, address);
      EXPECT_EQ(CloudCalls("associateIpAddress"), 0);
      EXPECT_EQ(CloudCalls("disassociateIpAddress"), 0);
      EXPECT_EQ(ServicePatches(), 0);
      EXPECT_EQ(Mark(svc), c.mark);
      auto rules = RulesOf(LoadBalancerNameOf(svc));
      ASSERT_EQ(rules.size(), 1u);
      EXPECT_EQ(Members(rules[0]["id"]), (std::vector<std::string>{kNode1, kNode2}));

      ASSERT_TRUE(Delete(svc));
      EXPECT_TRUE(Items("lbrules").empty());
      EXPECT_EQ(IPState(address), c.released ? "Free" : "Allocated");
      EXPECT_EQ(Mark(svc), c.mark);
      EXPECT_EQ(ServicePatches(), 0);
    }
}

TEST_F(Tagless, AFailedEnsureKeepsTheRequestedAddressItAssociated) {
  for (bool tagsRefused : {false, true}) {
    SCOPED_TRACE(tagsRefused ? "tag commands refused" : "tags written");
    Begin(tagsRefused);
    auto svc = MakeService("web", {{"ports", Port80()}, {"loadBalancerIP", "203.0.113.15"}});
    sim_->AddFault({.command = "createLoadBalancerRule", .count = 1});
    ASSERT_FALSE(Ensure(svc, Nodes({"node-1"})));
    // Another tenant could take an address given back; the requested one stays the Service's.
    EXPECT_EQ(IPState("203.0.113.15"), "Allocated");
    EXPECT_EQ(CloudCalls("disassociateIpAddress"), 0);
    EXPECT_EQ(Mark(svc), "true");
    sim_->ClearRequests();
    kube_->ClearRequests();

    auto st = Ensure(svc, Nodes({"node-1"}));
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(st->Ingress.at(0).ip, "203.0.113.15");
    EXPECT_EQ(CloudCalls("associateIpAddress"), 0);
    EXPECT_EQ(ServicePatches(), 0);
    ASSERT_TRUE(Delete(svc));
    EXPECT_EQ(IPState("203.0.113.15"), "Free");
    EXPECT_EQ(Mark(svc), "true");
  }
}

TEST_F(Tagless, AnAddressWhoseReleaseFailedAfterItsRulesWentIsFoundAgain) {
  // The rules are gone, and no tag leads to the address (none were written, or the tag
  // listing fails when the deletion is retried): the run's own record does.
  for (bool tagsRefused : {true, false})
  for (const char* requested : {"", "203.0.113.15"}) {
    SCOPED_TRACE(fmt::format("{}, {}", *requested ? "requested address" : "address from the pool",
                             tagsRefused ? "tag commands refused" : "the tag listing fails"));
    Begin(tagsRefused);
    auto svc = MakeService("web", {{"ports", Port80()}, {"loadBalancerIP", requested}});
    auto st = Ensure(svc, Nodes({"node-1"}));
    ASSERT_TRUE(st) << st.error().Message();
    const std::string ip = st->Ingress.at(0).ip;
    sim_->AddFault({.command = "disassociateIpAddress", .count = 1});
    ASSERT_FALSE(Delete(svc));
    EXPECT_TRUE(Items("lbrules").empty());
    EXPECT_EQ(IPState(ip), "Allocated");
    if (*requested) {
      // The Service is ensured again before the deletion is retried: its address stays its own.
      sim_->ClearRequests();
      st = Ensure(svc, Nodes({"node-1"}));
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(st->Ingress.at(0).ip, ip);
      EXPECT_EQ(CloudCalls("associateIpAddress"), 0);
      EXPECT_EQ(CloudCalls("disassociateIpAddress"), 0);
      sim_->AddFault({.command = "disassociateIpAddress", .count = 1});
      ASSERT_FALSE(Delete(svc));
    }
    if (!tagsRefused) sim_->AddFault({.command = "listPublicIpAddresses", .count = 1});
    ASSERT_TRUE(Delete(svc));
    EXPECT_EQ(IPState(ip), "Free");
    auto got = cloud_->GetLoadBalancer(ctx_, "kubernetes", Fresh(svc));
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->exists);
  }
}

TEST_F(Tagless, AFailedTagListingFailsNoCall) {
  // A Service without rules: looking for an address tagged as its own is the first listing
  // of addresses each call makes.
  auto svc = MakeService("web", {{"ports", Port80()}});
  sim_->AddFault({.command = "listPublicIpAddresses", .count = 1});
  auto got = cloud_->GetLoadBalancer(ctx_, "kubernetes", Fresh(svc));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->exists);
  sim_->AddFault({.command = "listPublicIpAddresses", .count = 1});
  EXPECT_TRUE(cloud_->EnsureLoadBalancerDeleted(ctx_, "kubernetes", Fresh(svc)));
  sim_->AddFault({.command = "listPublicIpAddresses", .count = 1});
  auto st = Ensure(svc, Nodes({"node-1"}));
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(Delete(svc));
  EXPECT_EQ(IPState(st->Ingress.at(0).ip), "Free");
  EXPECT_EQ(TagWarnings().size(), 1u);
}

}  // namespace
}  // namespace ccm::testing
