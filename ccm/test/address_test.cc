// Whose a balancer's address is, along a Service's life: an address the user held is never
// released; one the controller associated goes once no Service's rules use it. Each row runs
// with tags written and with the tag commands refused, from a fresh state, from the state an
// earlier version left (rules without a record of their address, the ip-associated mark),
// and along the mark's own road.
#include "fixture.h"

namespace ccm::testing {
namespace {

Json Port80(int nodePort = 30080) {
  return Json::array({{{"name", "http"}, {"protocol", "TCP"}, {"port", 80}, {"nodePort", nodePort}}});
}

enum class Step {
  kUserAssociates,  // the user (or an earlier version) associates X, after the Service was made
  kEarlierRules,    // a port-80 rule on X as an earlier version made it: no record of the address
  kMark,            // the ip-associated-by-controller annotation "true"
  kRequest,         // loadBalancerIP = X
  kDropRequest,     // loadBalancerIP removed
  kClockBehind,     // the management server's clock an hour behind from here on
  kEnsure,
  kEnsureFails,     // an ensure whose first rule cannot be made
  kRestart,         // a new provider: the run's memory is gone
  kToClusterIP,     // the Service stops being a LoadBalancer: its balancer is deleted
  kDelete,
  kOtherRequests,   // a second Service requests X and is ensured
  kDeleteOther,
  kAllocated,       // expect X allocated
  kFree,            // expect X free
};

struct Row {
  const char* name;
  std::vector<Step> steps;
  const char* address = "";  // X; empty: the one the first ensure associates
};

class Addresses : public ProviderFixture {
 protected:
  void Begin(bool tagsRefused) {
    TearDown();
    Start(Seed());
    if (tagsRefused) {
      ASSERT_TRUE(sim_->RefuseCommands("admin", {"createTags", "deleteTags", "listTags"}));
    }
  }
  void Patch(kube::Service& svc, const Json& patch) {
    ASSERT_TRUE(clientset_->Services("default").Patch(ctx_, svc.meta.name, kube::PatchType::kMergePatch, patch.dump()));
    svc = Fresh(svc);
  }
  void Run(const Row& row) {
    std::string x = row.address;
    auto svc = MakeService("web", {{"ports", Port80()}});
    std::optional<kube::Service> other;
    const auto nodes = Nodes({"node-1"});
    for (size_t i = 0; i < row.steps.size(); ++i) {
      SCOPED_TRACE(fmt::format("step {}", i + 1));
      switch (row.steps[i]) {
        case Step::kUserAssociates:
          ASSERT_FALSE(AssociateByHand(x).empty());
          break;
        case Step::kEarlierRules:
          EarlierRule(svc, IPID(x), false);
          break;
        case Step::kMark:
          Patch(svc, {{"metadata", {{"annotations", {{kAnnotationIPAssociated, "true"}}}}}});
          break;
        case Step::kRequest:
          Patch(svc, {{"spec", {{"loadBalancerIP", x}}}});
          break;
        case Step::kDropRequest:
          Patch(svc, {{"spec", {{"loadBalancerIP", nullptr}}}});
          break;
        case Step::kClockBehind:
          sim_->SetClock([] { return std::chrono::system_clock::now() - std::chrono::hours(1); });
          break;
        case Step::kEnsure: {
          auto st = Ensure(svc, nodes);
          ASSERT_TRUE(st) << st.error().Message();
          if (x.empty()) x = st->Ingress.at(0).ip;
          EXPECT_EQ(st->Ingress.at(0).ip, x);
          break;
        }
        case Step::kEnsureFails:
          sim_->AddFault({.command = "createLoadBalancerRule", .count = 1});
          ASSERT_FALSE(Ensure(svc, nodes));
          break;
        case Step::kRestart:
          RestartProvider();
          break;
        case Step::kToClusterIP:
        case Step::kDelete:
          ASSERT_TRUE(Delete(svc));
          break;
        case Step::kOtherRequests: {
          // Another port: one address takes one rule per public port.
          other = MakeService("other", {{"ports", Json::array({{{"name", "https"}, {"protocol", "TCP"}, {"port", 443},
                                                                 {"nodePort", 30443}}})},
                                        {"loadBalancerIP", x}});
          auto st = Ensure(*other, nodes);
          ASSERT_TRUE(st) << st.error().Message();
          EXPECT_EQ(st->Ingress.at(0).ip, x);
          break;
        }
        case Step::kDeleteOther:
          ASSERT_TRUE(other);
          ASSERT_TRUE(Delete(*other));
          break;
        case Step::kAllocated:
          EXPECT_EQ(IPState(x), "Allocated");
          break;
        case Step::kFree:
          EXPECT_EQ(IPState(x), "Free");
          break;
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
};

using S = Step;
const Row kRows[] = {
    {"nothing requested", {S::kEnsure, S::kAllocated, S::kDelete, S::kFree}},
    {"a free address requested", {S::kRequest, S::kEnsure, S::kDelete, S::kFree}, "203.0.113.14"},
    {"the user's address requested", {S::kUserAssociates, S::kRequest, S::kEnsure, S::kDelete, S::kAllocated},
     "203.0.113.14"},
    {"the user's address requested by a Service made before it, the request dropped later",
     {S::kUserAssociates, S::kRequest, S::kEnsure, S::kDropRequest, S::kEnsure, S::kDelete, S::kAllocated},
     "203.0.113.14"},
    {"the mark stays after a type change released the address; the user associates it again",
     {S::kRequest, S::kEnsure, S::kToClusterIP, S::kFree, S::kUserAssociates, S::kEnsure, S::kDelete,
      S::kAllocated},
     "203.0.113.14"},
    {"shared: the Service that got the address is deleted first",
     {S::kEnsure, S::kOtherRequests, S::kDelete, S::kAllocated, S::kDeleteOther, S::kFree}},
    {"shared: the Service that requested it is deleted first",
     {S::kEnsure, S::kOtherRequests, S::kDeleteOther, S::kAllocated, S::kDelete, S::kFree}},
    {"shared: a requested address the controller associated",
     {S::kRequest, S::kEnsure, S::kOtherRequests, S::kDelete, S::kAllocated, S::kDeleteOther, S::kFree},
     "203.0.113.14"},
    {"shared: the user's address", {S::kUserAssociates, S::kRequest, S::kEnsure, S::kOtherRequests, S::kDelete,
                                    S::kDeleteOther, S::kAllocated},
     "203.0.113.14"},
    {"the management server's clock behind the API server's",
     {S::kClockBehind, S::kEnsure, S::kDelete, S::kFree}},
    {"a requested address associated by a call that failed later",
     {S::kRequest, S::kEnsureFails, S::kAllocated, S::kEnsure, S::kDelete, S::kFree}, "203.0.113.14"},
    {"an earlier version's rules on the user's requested address, the request dropped after the upgrade",
     {S::kRequest, S::kUserAssociates, S::kEarlierRules, S::kRestart, S::kEnsure, S::kDropRequest, S::kEnsure,
      S::kDelete, S::kAllocated},
     "203.0.113.14"},
    {"an earlier version's rules on its own association, then shared",
     {S::kUserAssociates, S::kEarlierRules, S::kRestart, S::kEnsure, S::kOtherRequests, S::kDelete,
      S::kAllocated, S::kDeleteOther, S::kFree},
     "203.0.113.13"},
    {"an earlier version's rules on a marked requested address",
     {S::kRequest, S::kMark, S::kUserAssociates, S::kEarlierRules, S::kRestart, S::kEnsure, S::kDelete, S::kFree},
     "203.0.113.14"},
    {"an earlier version's rules on the user's requested address",
     {S::kRequest, S::kUserAssociates, S::kEarlierRules, S::kRestart, S::kEnsure, S::kDelete, S::kAllocated},
     "203.0.113.14"},
};

TEST_F(Addresses, WhatTheUserHeldStaysAndWhatTheControllerAssociatedGoes) {
  for (bool tagsRefused : {false, true})
    for (const auto& row : kRows) {
      SCOPED_TRACE(fmt::format("{}{}", row.name, tagsRefused ? ", tag commands refused" : ""));
      Begin(tagsRefused);
      Run(row);
      // Nothing else was associated or left behind.
      EXPECT_TRUE(Items("lbrules").empty()) << Items("lbrules");
      EXPECT_LE(AllocatedIPs(), 1);
    }
}

}  // namespace
}  // namespace ccm::testing
