// Fault injection over the commands of a balancer's road: once faults stop, the Service
// converges to the state of a clean run and its deletion leaves nothing behind.
#include <set>

#include "fixture.h"

namespace ccm::testing {
namespace {

// The order matters: Name uses the numeric value of a kind as an index into its array of labels,
// so a kind added or moved here needs the same change there. The first three strike the management
// server, the last two the API server.
enum class Kind { kErrorReply, kJobFails, kJobTimesOut, kKubeConflict, kKubeInternal };
enum class Phase { kEnsure, kDelete };

struct Case {
  // For the two Kube kinds this is a verb on services, such as "patch"; for the others it is an
  // API command.
  const char* command;
  Kind kind;
  Phase phase;
  bool tier = false;  // the Nodes are VMs of a VPC tier (ACL entries instead of firewall rules)
};

// The result also becomes the test's name, so two cases must not give the same text. A tier case
// with createTags and kJobFails gives "tier createTags jobfail ensure", and without the prefix it
// would clash with the plain case.
std::string Name(const Case& c) {
  const char* kinds[] = {"error", "jobfail", "timeout", "409", "500"};
  return fmt::format("{}{} {} {}", c.tier ? "tier " : "", c.command, kinds[static_cast<int>(c.kind)],
                     c.phase == Phase::kEnsure ? "ensure" : "delete");
}

// GoogleTest finds this by argument-dependent lookup and prints the case by name instead of
// dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << Name(c); }

class Faults : public ProviderFixture {
 protected:
  // Starts nothing, because the tests here call Start themselves, some of them once per loop pass
  // with other seeds or server options. Until then the server pointers of the fixture are null.
  void SetUp() override {}

  // Needs a started API server, since MakeService stores the object there. One TCP and one UDP
  // port plus a source range give the provider several rules and openings to create, so a fault
  // can hit it halfway.
  kube::Service Service(const char* name = "web") {
    Json ports = Json::array({{{"name", "http"}, {"protocol", "TCP"}, {"port", 80}, {"nodePort", 30080}},
                              {{"name", "dns"}, {"protocol", "UDP"}, {"port", 53}, {"nodePort", 30053}}});
    return MakeService(name, {{"ports", ports}, {"loadBalancerSourceRanges", {"10.0.0.0/8"}}},
                       {{kAnnotationProxyProtocol, "true"}});
  }

  // What a user would compare: rule names with members, firewall openings, ACL entries,
  // allocated addresses.
  std::string Summary(const std::string& balancer) {
    // The set sorts the lines, so the order in which things were created or listed does not affect
    // the comparison.
    std::set<std::string> out;
    for (const auto& r : RulesOf(balancer)) {
      std::string members;
      // Members asks the management server through the provider's client, so injected faults must
      // be cleared before a summary is taken.
      for (const auto& m : Members(r["id"])) members += m + ",";
      std::string name = r.value("name", "");
      // The balancer's own name is cut off so that summaries of different Services can be
      // compared. RulesOf returns only names that start with it, which keeps substr in range.
      out.insert(fmt::format("rule {} {} {}", name.substr(balancer.size()), r.value("algorithm", ""), members));
    }
    for (const auto& f : Items("firewallrules"))
      out.insert(fmt::format("fw {} {} {}", f.value("protocol", ""), Text(f.value("startport", Json())),
                             f.value("cidrlist", "")));
    for (const auto& e : Items("aclitems"))
      out.insert(fmt::format("acl {} {}", e.value("protocol", ""), Text(e.value("startport", Json()))));
    // Only the number of addresses is compared, because a run that had to retry may end up with a
    // different address than the clean one.
    out.insert(fmt::format("ips {}", AllocatedIPs()));
    std::string text;
    for (const auto& s : out) text += s + "\n";
    return text;
  }

  // Reads only the kind and the command; the phase and tier of the case have no effect here. It
  // must follow Start, which replaces both simulated servers and with them whatever was injected.
  void Inject(const Case& c) {
    switch (c.kind) {
      case Kind::kErrorReply: {
        ombrix_sim::Fault f;
        f.kind = ombrix_sim::FaultKind::kError;
        f.command = c.command;
        f.count = 1;
        f.errorcode = 530;
        f.errortext = "injected failure";
        sim_->AddFault(f);
        break;
      }
      case Kind::kJobFails: {
        ombrix_sim::JobPlan p;
        p.fail = true;
        sim_->PlanJobs(c.command, p, 1);
        break;
      }
      case Kind::kJobTimesOut: {
        ombrix_sim::JobPlan p;
        // The job stays pending, so the provider has to run into its own time limit. SteppingClock
        // lets that happen without real waiting.
        p.never_finish = true;
        sim_->PlanJobs(c.command, p, 1);
        break;
      }
      case Kind::kKubeConflict:
      case Kind::kKubeInternal: {
        kubesim::Fault f;
        f.type = c.kind == Kind::kKubeConflict ? kubesim::FaultType::kConflict : kubesim::FaultType::kInternalError;
        f.verb = c.command;
        f.resource = "services";
        // A conflict is answered three times in a row, an internal error once.
        f.times = c.kind == Kind::kKubeConflict ? 3 : 1;
        kube_->InjectFault(f);
        break;
      }
    }
  }
  // A call may end before it reaches the injected fault. Without clearing all three stores, the
  // leftover would strike a later call that is expected to succeed.
  void Clear() {
    sim_->ClearFaults();
    sim_->ClearJobPlans();
    kube_->ClearFaults();
  }
};

// Each row becomes one test. The same command appears under several kinds because an immediate
// error reply and a job that fails later reach the provider at different points.
const Case kCases[] = {
    {"listLoadBalancerRules", Kind::kErrorReply, Phase::kEnsure},
    {"listVirtualMachines", Kind::kErrorReply, Phase::kEnsure},
    {"listNetworks", Kind::kErrorReply, Phase::kEnsure},
    {"associateIpAddress", Kind::kErrorReply, Phase::kEnsure},
    {"associateIpAddress", Kind::kJobFails, Phase::kEnsure},
    {"listPublicIpAddresses", Kind::kErrorReply, Phase::kEnsure},
    {"createTags", Kind::kErrorReply, Phase::kEnsure},
    {"createTags", Kind::kJobFails, Phase::kEnsure},
    {"createLoadBalancerRule", Kind::kErrorReply, Phase::kEnsure},
    {"createLoadBalancerRule", Kind::kJobFails, Phase::kEnsure},
    {"createLoadBalancerRule", Kind::kJobTimesOut, Phase::kEnsure},
    {"assignToLoadBalancerRule", Kind::kJobFails, Phase::kEnsure},
    {"listFirewallRules", Kind::kErrorReply, Phase::kEnsure},
    {"createFirewallRule", Kind::kJobFails, Phase::kEnsure},
    {"createFirewallRule", Kind::kJobTimesOut, Phase::kEnsure},
    {"queryAsyncJobResult", Kind::kErrorReply, Phase::kEnsure},
    {"patch", Kind::kKubeConflict, Phase::kEnsure},
    {"get", Kind::kKubeInternal, Phase::kEnsure},
    {"listLoadBalancerRules", Kind::kErrorReply, Phase::kDelete},
    {"listFirewallRules", Kind::kErrorReply, Phase::kDelete},
    {"deleteFirewallRule", Kind::kJobFails, Phase::kDelete},
    {"deleteLoadBalancerRule", Kind::kErrorReply, Phase::kDelete},
    {"deleteLoadBalancerRule", Kind::kJobTimesOut, Phase::kDelete},
    {"listPublicIpAddresses", Kind::kErrorReply, Phase::kDelete},
    {"disassociateIpAddress", Kind::kErrorReply, Phase::kDelete},
    {"disassociateIpAddress", Kind::kJobFails, Phase::kDelete},
    {"listNetworkACLs", Kind::kErrorReply, Phase::kEnsure, true},
    {"createNetworkACL", Kind::kJobFails, Phase::kEnsure, true},
    {"createTags", Kind::kJobFails, Phase::kEnsure, true},
    {"listNetworkACLs", Kind::kErrorReply, Phase::kDelete, true},
    {"deleteNetworkACL", Kind::kJobFails, Phase::kDelete, true},
    {"disassociateIpAddress", Kind::kJobFails, Phase::kDelete, true},
};

// Adds the parameter to Faults in a class of its own, so that tests without a parameter can still
// use Faults with TEST_F.
class FaultRun : public Faults, public ::testing::WithParamInterface<Case> {};

// The names must match VMs in Seed: the tier pair sits on the VPC network, the other pair on the
// isolated guest network with firewall rules.
cloudprovider::NodeList NodesOf(bool tier) {
  return tier ? ProviderFixture::Nodes({"tier-1", "tier-2"}) : ProviderFixture::Nodes({"node-1", "node-2"});
}

// The state a clean run leaves, computed once per kind of network.
std::string CleanSummary(bool tier) {
  // A fixture driven by hand, outside GoogleTest's own cycle. TestBody is pure virtual in the base
  // and must be defined to create an object, and Run has to call Start and TearDown itself.
  struct Clean : Faults {
    void TestBody() override {}
    std::string Run(bool tier) {
      Start(Seed());
      auto svc = Service();
      EXPECT_TRUE(Ensure(svc, NodesOf(tier)));
      std::string s = Summary(LoadBalancerNameOf(svc));
      TearDown();
      return s;
    }
  };
  // The first call runs both networks, whichever one it asks for; later calls only read the stored
  // text.
  static const std::string summaries[2] = {Clean().Run(false), Clean().Run(true)};
  return summaries[tier ? 1 : 0];
}

// A failed call whose release of its new address fails too: the next call still finds that
// address, whether it ensures the balancer again or deletes it.
// The address may carry its ownership tags or not (tagging failed too, which alone fails
// nothing).
TEST_F(Faults, AddressLeftByAFailedCallIsReleasedLater) {
  for (bool tagged : {true, false})
  for (bool ensureAgain : {true, false}) {
    SCOPED_TRACE(fmt::format("{}the rule fails, then {}", tagged ? "" : "tagging and ",
                             ensureAgain ? "ensure again" : "delete"));
    // Every combination gets a new cloud, so an address left by one pass cannot be counted in the
    // next.
    Start(Seed());
    auto svc = Service();
    const auto nodes = NodesOf(false);
    if (!tagged) Inject({"createTags", Kind::kErrorReply, Phase::kEnsure});
    Inject({"createLoadBalancerRule", Kind::kErrorReply, Phase::kEnsure});
    // The provider tries to give the new address back once the rule has failed; this makes that
    // release fail too, which is what leaves the address allocated.
    Inject({"disassociateIpAddress", Kind::kErrorReply, Phase::kEnsure});
    ASSERT_FALSE(Ensure(svc, nodes));
    Clear();
    ASSERT_EQ(AllocatedIPs(), 1);
    if (ensureAgain) {
      ASSERT_TRUE(Ensure(svc, nodes));
      // The summary holds the address count, so this also fails if the second call took a new
      // address and left the first one behind.
      EXPECT_EQ(Summary(LoadBalancerNameOf(svc)), CleanSummary(false));
    }
    // The fixture's Delete does nothing when GetLoadBalancer reports no balancer. In the passes
    // without a second ensure there is no rule, so the leftover address alone has to make the
    // balancer count as existing.
    ASSERT_TRUE(Delete(svc));
    EXPECT_EQ(AllocatedIPs(), 0);
    TearDown();
  }
}

TEST_P(FaultRun, ConvergesAndLeavesNothing) {
  const Case& c = GetParam();
  const std::string want = CleanSummary(c.tier);
  Start(Seed());
  auto svc = Service();
  const auto nodes = NodesOf(c.tier);
  if (c.phase == Phase::kEnsure) {
    Inject(c);
    (void)Ensure(svc, nodes);  // may or may not meet the fault
    Clear();
    bool ok = false;
    // Up to three tries, stopping at the first success: convergence may take more than one call,
    // but not an unlimited number.
    for (int i = 0; i < 3 && !ok; ++i) ok = Ensure(svc, nodes).has_value();
    ASSERT_TRUE(ok);
    EXPECT_EQ(Summary(LoadBalancerNameOf(svc)), want);
  } else {
    // The balancer is built before the fault is set. Commands such as listLoadBalancerRules appear
    // in both phases, and the fault would otherwise be used up while creating.
    ASSERT_TRUE(Ensure(svc, nodes));
    Inject(c);
    (void)Delete(svc);
    Clear();
  }
  bool deleted = false;
  // Delete also succeeds when the balancer is already gone, so a first deletion that did its work
  // but reported an error passes here.
  for (int i = 0; i < 3 && !deleted; ++i) deleted = Delete(svc).has_value();
  ASSERT_TRUE(deleted);
  // These look at the whole cloud, not just this balancer. The seed brings no such items, so
  // anything found was left by the Service.
  EXPECT_TRUE(Items("lbrules").empty());
  EXPECT_TRUE(Items("firewallrules").empty());
  EXPECT_TRUE(Items("aclitems").empty());
  EXPECT_EQ(AllocatedIPs(), 0);
}

// A management server that refuses a large list as too large a request (413): the members
// go in several calls of the same command and all arrive; one that takes the list gets one.
TEST_F(Faults, MemberListsTheServerRefusesAsTooLargeGoInParts) {
  Json seed = Seed();
  cloudprovider::NodeList nodes;
  std::vector<std::string> all;
  for (int i = 0; i < 40; ++i) {
    // Zero padding keeps text order equal to number order. Each id has 36 characters, so 40 of
    // them take 1440 bytes even without separators and cannot fit the 1024-byte limit used below.
    all.push_back(fmt::format("d4e6f8a0-2b4c-4d6e-8f0a-{:012d}", i));
    seed["vms"].push_back({{"id", all.back()}, {"name", fmt::format("pool-{}", i)},
                           {"serviceoffering", "Medium Instance (2 vCPU, 4GB)"},
                           {"nics", {{{"network", "k8s-guest"}, {"ipaddress", fmt::format("10.1.1.{}", 100 + i)}}}}});
    auto n = std::make_shared<kube::Node>();
    n->meta.name = fmt::format("pool-{}", i);
    nodes.push_back(n);
  }
  // Members returns its ids sorted, and the comparison below is element by element.
  std::sort(all.begin(), all.end());
  struct Limit {
    const char* name;
    std::size_t max_body;
    int refusal;  // the API's own error reply with this status to the first call of each command
    bool parts;
  } limits[] = {{"takes the whole list", 2 << 20, 0, false},
                {"refuses more than 1 KB", 1024, 0, true},
                {"refuses the first list with the API's 413 reply", 2 << 20, 413, true},
                {"refuses the first list with the API's 414 reply", 2 << 20, 414, true}};
  for (const auto& l : limits) {
    SCOPED_TRACE(l.name);
    // On the first pass nothing has been started yet, which TearDown allows for; on later passes
    // it stops the servers of the previous limit.
    TearDown();
    ombrix_sim::ServerOptions o;
    o.max_form_body = l.max_body;
    Start(seed, "", o);
    if (l.refusal) {
      for (const char* command : {"assignToLoadBalancerRule", "removeFromLoadBalancerRule"})
        sim_->AddFault({.command = command, .errorcode = l.refusal, .errortext = "request too large"});
    }
    // A single port means a single rule, so the count of assign calls shows directly whether the
    // list was split.
    auto svc = MakeService("web", {{"ports", Json::array({{{"name", "http"}, {"protocol", "TCP"}, {"port", 80},
                                                            {"nodePort", 30080}}})}});
    auto st = Ensure(svc, nodes);
    ASSERT_TRUE(st) << st.error().Message();
    auto rules = RulesOf(LoadBalancerNameOf(svc));
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(Members(rules[0]["id"]), all);
    // Counts over the whole life of the current sim. Start makes a new one for each limit, so
    // counts do not carry over.
    auto calls = [&](const char* command) {
      int n = 0;
      for (const auto& r : sim_->Requests()) n += r.command == command;
      return n;
    };
    if (l.parts) {
      EXPECT_GT(calls("assignToLoadBalancerRule"), 1);
    } else {
      EXPECT_EQ(calls("assignToLoadBalancerRule"), 1);
    }

    // Removing most of them again: the removal list is split alike.
    cloudprovider::NodeList few(nodes.begin(), nodes.begin() + 2);
    // Going from 40 nodes to 2 removes 38 members, whose ids take 1368 bytes and so again exceed
    // the 1 KB limit. The rule itself must stay, as its earlier id is used for the check below.
    ASSERT_TRUE(cloud_->UpdateLoadBalancer(ctx_, "kubernetes", Fresh(svc), few));
    std::vector<std::string> left = {fmt::format("d4e6f8a0-2b4c-4d6e-8f0a-{:012d}", 0),
                                     fmt::format("d4e6f8a0-2b4c-4d6e-8f0a-{:012d}", 1)};
    EXPECT_EQ(Members(rules[0]["id"]), left);
    if (l.parts) {
      EXPECT_GT(calls("removeFromLoadBalancerRule"), 1);
    } else {
      EXPECT_EQ(calls("removeFromLoadBalancerRule"), 1);
    }
  }
}

// GoogleTest accepts only letters, digits and underscores in these names, so "patch 409 ensure"
// becomes "patch_409_ensure".
INSTANTIATE_TEST_SUITE_P(Commands, FaultRun, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n = Name(info.param);
  for (auto& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

}  // namespace
}  // namespace ccm::testing
