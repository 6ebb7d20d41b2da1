#include "cloudprovider/service_controller.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fake_cloud.h"
#include "sim_fixture.h"

namespace cloudprovider::testing {
namespace {

class ServiceControllerTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    cloud = std::make_shared<FakeCloud>();
  }
  void Run(ServiceControllerOptions o = {}) {
    o.minRetryDelay = 5ms;
    o.maxRetryDelay = 20ms;
    if (o.nodeSyncPeriod == std::chrono::seconds(100)) o.nodeSyncPeriod = 20ms;
    auto c = ServiceController::New(cloud, client, *informers, recorder, o);
    ASSERT_TRUE(c) << c.error().Message();
    controller = std::move(*c);
    Start([this](const base::Context& ctx) { controller->Run(ctx); });
  }
  json Svc(const std::string& name) { return *Get("services", name, "default"); }
  // status.loadBalancer.ingress, null when absent.
  json Ingress(const std::string& name) {
    json s = Svc(name);
    auto p = json::json_pointer("/status/loadBalancer/ingress");
    return s.contains(p) ? s[p] : json();
  }
  bool HasFinalizer(const json& s) {
    for (const auto& f : s["metadata"].value("finalizers", json::array()))
      if (f == kLoadBalancerCleanupFinalizer) return true;
    return false;
  }
  void Patch(const std::string& name, const json& patch, std::vector<std::string> sub = {}) {
    auto r = client->Services("default").Patch(base::Context::Background(), name, kube::PatchType::kMergePatch,
                                               patch.dump(), {}, sub);
    ASSERT_TRUE(r) << r.error().Message();
  }

  std::shared_ptr<FakeCloud> cloud;
  std::unique_ptr<ServiceController> controller;
  std::string old_uid_;
};

TEST_F(ServiceControllerTest, RoadOfALoadBalancer) {
  ASSERT_TRUE(sim->Create("nodes", NodeJson("ready", true)));
  ASSERT_TRUE(sim->Create("nodes", NodeJson("notready", false)));
  ASSERT_TRUE(sim->Create("nodes", NodeJson("excluded", true, {{kLabelNodeExcludeBalancers, ""}})));
  ASSERT_TRUE(sim->Create("services", ServiceJson("web")));
  Run();

  ASSERT_TRUE(Eventually([&] { return !Ingress("web").is_null(); }));
  EXPECT_TRUE(HasFinalizer(Svc("web")));
  EXPECT_EQ(Ingress("web"), json::parse(R"([{"ip":"203.0.113.7"}])"));
  EXPECT_EQ(cloud->Calls().front(), "EnsureLoadBalancer default/web [ready]");
  EXPECT_TRUE(Eventually([&] { return HasEvent("web", "EnsuredLoadBalancer"); }));

  // A Node that becomes ready joins the balancer's hosts.
  auto nr = client->Nodes().Get(base::Context::Background(), "notready");
  ASSERT_TRUE(nr);
  json st = {{"status", {{"conditions", {{{"type", "Ready"}, {"status", "True"}}}}}}};
  ASSERT_TRUE(client->Nodes().Patch(base::Context::Background(), "notready", kube::PatchType::kMergePatch,
                                    st.dump(), {}, {"status"}));
  EXPECT_TRUE(Eventually([&] { return cloud->CountCalls("UpdateLoadBalancer default/web [notready ready]") == 1; }));
  EXPECT_TRUE(Eventually([&] { return HasEvent("web", "UpdatedLoadBalancer"); }));

  // Deletion waits for the balancer to go.
  ASSERT_TRUE(client->Services("default").Delete(base::Context::Background(), "web"));
  ASSERT_TRUE(Eventually([&] { return !Get("services", "web", "default").has_value(); }));
  EXPECT_EQ(cloud->CountCalls("EnsureLoadBalancerDeleted default/web"), 1);
  EXPECT_TRUE(Eventually([&] { return HasEvent("web", "DeletedLoadBalancer"); }));
}

TEST_F(ServiceControllerTest, TypeChangeCleansUpAndClassIsLeftAlone) {
  json other = ServiceJson("other");
  other["spec"]["loadBalancerClass"] = "example.com/other";
  ASSERT_TRUE(sim->Create("services", other));
  ASSERT_TRUE(sim->Create("services", ServiceJson("web")));
  Run();
  ASSERT_TRUE(Eventually([&] { return HasFinalizer(Svc("web")) && cloud->CountCalls("EnsureLoadBalancer") == 1; }));
  ASSERT_TRUE(Eventually([&] { return !Ingress("web").is_null(); }));

  Patch("web", {{"spec", {{"type", "ClusterIP"}}}});
  ASSERT_TRUE(Eventually([&] { return !HasFinalizer(Svc("web")) && Ingress("web").is_null(); }));
  std::this_thread::sleep_for(50ms);  // room for a needless second clean-up
  EXPECT_EQ(cloud->CountCalls("EnsureLoadBalancerDeleted default/web"), 1);
  EXPECT_EQ(cloud->CountCalls("EnsureLoadBalancer default/other"), 0);
  EXPECT_FALSE(HasFinalizer(Svc("other")));
}

TEST_F(ServiceControllerTest, ServiceDeletedWithoutOurFinalizerIsCleanedUpNotEnsured) {
  json s = ServiceJson("leaving");
  s["metadata"]["finalizers"] = {"example.com/keep"};
  ASSERT_TRUE(sim->Create("services", s));
  ASSERT_TRUE(client->Services("default").Delete(base::Context::Background(), "leaving"));  // stays, deleting
  Run();
  ASSERT_TRUE(Eventually([&] { return cloud->CountCalls("EnsureLoadBalancerDeleted default/leaving") == 1; }, 2s))
      << ::testing::PrintToString(cloud->Calls()) << Svc("leaving").dump();
  EXPECT_EQ(cloud->CountCalls("EnsureLoadBalancer default/leaving"), 0);
  EXPECT_FALSE(HasFinalizer(Svc("leaving")));
}

TEST_F(ServiceControllerTest, RecreatedServiceHasTheOldBalancerDeletedFirstEvenAfterAFailure) {
  std::atomic<int> removes{0};
  cloud->remove = [&](const kube::Service& s) -> base::Status {
    EXPECT_EQ(s.meta.uid, old_uid_);
    if (++removes == 1) return base::Fail("busy");
    return base::Ok();
  };
  auto c = ServiceController::New(cloud, client, *informers, recorder, {});
  ASSERT_TRUE(c);
  auto stop = StopAtExit();
  informers->Start(ctx);
  informers->WaitForCacheSync(ctx);
  auto indexer = informers->InformerFor<kube::Service>()->GetIndexer();
  auto uid_seen = [&] {
    auto o = indexer->GetByKey("default/web");
    return o ? o->meta.uid : std::string();
  };
  // Known to the controller, but without the finalizer (as if from before it took finalizers).
  auto created = sim->Create("services", ServiceJson("web"));
  ASSERT_TRUE(created);
  old_uid_ = (*created)["metadata"]["uid"];
  ASSERT_TRUE(Eventually([&] { return uid_seen() == old_uid_; }));
  cloud->ensure = [](const kube::Service&, const NodeList&) -> base::Result<LoadBalancerStatus> {
    return base::Fail("not now");
  };
  EXPECT_FALSE((*c)->SyncService(ctx, "default/web"));
  cloud->ensure = nullptr;
  Patch("web", {{"metadata", {{"finalizers", json::array()}}}});
  ASSERT_TRUE(client->Services("default").Delete(base::Context::Background(), "web"));
  ASSERT_TRUE(Eventually([&] { return !Get("services", "web", "default"); }));
  ASSERT_TRUE(sim->Create("services", ServiceJson("web")));
  // One read per check: the old object can go between two reads, which would look like a new one.
  ASSERT_TRUE(Eventually([&] {
    auto uid = uid_seen();
    return !uid.empty() && uid != old_uid_;
  }));

  EXPECT_FALSE((*c)->SyncService(ctx, "default/web"));  // the old balancer's deletion fails
  EXPECT_TRUE((*c)->SyncService(ctx, "default/web"));
  EXPECT_EQ(removes.load(), 2);
  EXPECT_EQ(cloud->Calls().back().rfind("EnsureLoadBalancer default/web", 0), 0u)
      << ::testing::PrintToString(cloud->Calls());
}

TEST_F(ServiceControllerTest, FailuresBackOffAndReportUntilTheyStop) {
  std::atomic<int> n{0};
  cloud->ensure = [&](const kube::Service&, const NodeList&) -> base::Result<LoadBalancerStatus> {
    if (++n <= 3) return base::Fail("cloud says no");
    return LoadBalancerStatus{{{"", "lb.example.com"}}};
  };
  std::atomic<int> d{0};
  cloud->remove = [&](const kube::Service&) -> base::Status {
    if (++d <= 2) return base::Fail("busy");
    return base::Ok();
  };
  auto stop = StopAtExit();
  ASSERT_TRUE(sim->Create("services", ServiceJson("web")));
  Run();
  ASSERT_TRUE(Eventually([&] { return !Ingress("web").is_null(); }));
  EXPECT_EQ(Ingress("web"), json::parse(R"([{"hostname":"lb.example.com"}])"));
  EXPECT_EQ(n.load(), 4);
  EXPECT_TRUE(Eventually([&] { return HasEvent("web", "SyncLoadBalancerFailed"); }));
  // A failed deletion keeps the finalizer, and the Service, until it succeeds.
  ASSERT_TRUE(client->Services("default").Delete(base::Context::Background(), "web"));
  ASSERT_TRUE(Eventually([&] { return !Get("services", "web", "default").has_value(); }));
  EXPECT_EQ(d.load(), 3);
}

TEST_F(ServiceControllerTest, ServicesStillQueuedWhenStoppedReachNoProvider) {
  for (const char* name : {"a", "b"}) {
    json s = ServiceJson(name, "ClusterIP");
    s["metadata"]["finalizers"] = {kLoadBalancerCleanupFinalizer};
    ASSERT_TRUE(sim->Create("services", s));
  }
  // The first clean-up holds the only worker until the controller is told to stop.
  cloud->get = [this](const kube::Service&) -> base::Result<GetLoadBalancerResult> {
    ctx.WaitUntilDone();
    return GetLoadBalancerResult{{}, false};
  };
  auto stop = StopAtExit();
  Run();
  ASSERT_TRUE(Eventually([&] { return cloud->CountCalls("GetLoadBalancer") == 1; }));
  Stop();
  EXPECT_EQ(cloud->CountCalls("GetLoadBalancer"), 1) << ::testing::PrintToString(cloud->Calls());
}

TEST_F(ServiceControllerTest, FailedHostUpdateRetriedOnlyWhileTheBalancerExists) {
  ASSERT_TRUE(sim->Create("nodes", NodeJson("n1", true)));
  ASSERT_TRUE(sim->Create("services", ServiceJson("kept")));
  ASSERT_TRUE(sim->Create("services", ServiceJson("gone")));
  std::atomic<int> kept_fails{2};
  cloud->update = [&](const kube::Service& s, const NodeList&) -> base::Status {
    if (s.meta.name == "gone") return base::Fail("no balancer");
    if (kept_fails-- > 0) return base::Fail("flaky");
    return base::Ok();
  };
  cloud->get = [](const kube::Service& s) -> base::Result<GetLoadBalancerResult> {
    return GetLoadBalancerResult{{}, s.meta.name != "gone"};
  };
  auto stop = StopAtExit();
  Run();
  ASSERT_TRUE(Eventually([&] { return cloud->CountCalls("EnsureLoadBalancer") == 2; }));
  ASSERT_TRUE(sim->Create("nodes", NodeJson("n2", true)));
  ASSERT_TRUE(Eventually([&] { return cloud->CountCalls("UpdateLoadBalancer default/kept") == 3; }));
  EXPECT_TRUE(HasEvent("kept", "UpdateLoadBalancerFailed"));
  // Several more sync periods pass; neither Service is tried again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cloud->CountCalls("UpdateLoadBalancer default/kept"), 3);
  EXPECT_EQ(cloud->CountCalls("UpdateLoadBalancer default/gone"), 1);
  EXPECT_FALSE(HasEvent("gone", "UpdateLoadBalancerFailed"));
}

TEST_F(ServiceControllerTest, CallsForOneServiceNeverOverlap) {
  ASSERT_TRUE(sim->Create("nodes", NodeJson("n1", true)));
  ASSERT_TRUE(sim->Create("services", ServiceJson("web")));
  std::atomic<bool> armed{false}, added{false};
  cloud->during_call = [&] {
    // While the second ensure runs, the node set changes; the node sync must wait for it.
    if (armed && !added.exchange(true)) {
      ASSERT_TRUE(sim->Create("nodes", NodeJson("n2", true)));
      std::this_thread::sleep_for(100ms);
    }
  };
  auto stop = StopAtExit();
  Run();
  ASSERT_TRUE(Eventually([&] { return cloud->CountCalls("EnsureLoadBalancer default/web [n1]") == 1; }));
  armed = true;
  Patch("web", {{"metadata", {{"annotations", {{"example.com/changed", "1"}}}}}});
  ASSERT_TRUE(Eventually([&] { return cloud->CountCalls("UpdateLoadBalancer default/web [n1 n2]") == 1; }));
  EXPECT_EQ(cloud->max_in_flight.load(), 1);
  EXPECT_EQ(cloud->CountCalls("EnsureLoadBalancer default/web"), 2);
}

TEST_F(ServiceControllerTest, NodesChangingDuringTheFirstEnsureReachTheBalancer) {
  ASSERT_TRUE(sim->Create("nodes", NodeJson("n1", true)));
  ASSERT_TRUE(sim->Create("services", ServiceJson("web")));
  std::atomic<bool> added{false};
  cloud->during_call = [&] {
    if (!added.exchange(true)) {
      ASSERT_TRUE(sim->Create("nodes", NodeJson("n2", true)));
      std::this_thread::sleep_for(50ms);
    }
  };
  ServiceControllerOptions o;
  o.nodeSyncPeriod = std::chrono::hours(1);  // only the change itself may bring the update
  auto stop = StopAtExit();
  Run(o);
  ASSERT_TRUE(Eventually([&] { return cloud->CountCalls("UpdateLoadBalancer default/web [n1 n2]") == 1; }));
  EXPECT_EQ(cloud->CountCalls("EnsureLoadBalancer default/web [n1]"), 1);
}

// A Node change that lands while a node sync has read the Nodes, and found them as the
// balancers have them, is synced at once, not one period later (the clock never moves here).
TEST_F(ServiceControllerTest, ANodeChangeWhileASyncReadsTheNodesIsNotLeftForThePeriod) {
  ASSERT_TRUE(sim->Create("nodes", NodeJson("n1", true)));
  ASSERT_TRUE(sim->Create("services", ServiceJson("web")));
  std::atomic<bool> armed{false};
  ServiceControllerOptions o;
  o.clock = std::make_shared<kube::FakeClock>();
  o.nodeSyncPeriod = std::chrono::hours(1);
  o.nodeSyncQuiet = 0s;
  o.nodesRead = [&] {
    if (!armed.exchange(false)) return;
    ASSERT_TRUE(sim->Create("nodes", NodeJson("n2", true)));
    auto lister = kube::Lister<kube::Node>(informers->InformerFor<kube::Node>()->GetIndexer());
    ASSERT_TRUE(Eventually([&] { return lister.Get("n2").has_value(); }));
    controller->TriggerNodeSync();  // as the Node handler does for n2
  };
  auto stop = StopAtExit();
  Run(o);
  ASSERT_TRUE(Eventually([&] { return cloud->CountCalls("EnsureLoadBalancer default/web [n1]") == 1; }));
  // The status is written after the balancer's Nodes are noted.
  ASSERT_TRUE(Eventually([&] { return !Ingress("web").is_null(); }));
  armed = true;
  controller->TriggerNodeSync();  // a pass that finds the Nodes unchanged
  EXPECT_TRUE(Eventually([&] { return cloud->CountCalls("UpdateLoadBalancer default/web [n1 n2]") == 1; }))
      << ::testing::PrintToString(cloud->Calls());
  EXPECT_FALSE(armed);
}

// Nodes joining one by one make one host update once they pause; with no balancer at all
// they make none, and a balancer made afterwards gets them all.
TEST_F(ServiceControllerTest, ABurstOfNodesMakesOneHostUpdate) {
  ServiceControllerOptions o;
  o.nodeSyncPeriod = std::chrono::hours(1);
  o.nodeSyncQuiet = 2s;
  auto stop = StopAtExit();
  ASSERT_TRUE(sim->Create("nodes", NodeJson("n00", true)));
  Run(o);
  for (int i = 1; i < 5; ++i) ASSERT_TRUE(sim->Create("nodes", NodeJson(fmt::format("n{:02}", i), true)));
  ASSERT_TRUE(sim->Create("services", ServiceJson("web")));
  ASSERT_TRUE(Eventually([&] { return cloud->CountCalls("EnsureLoadBalancer default/web [n00 n01 n02 n03 n04]") == 1; }));
  std::string all = "n00 n01 n02 n03 n04";
  for (int i = 5; i < 25; ++i) {
    ASSERT_TRUE(sim->Create("nodes", NodeJson(fmt::format("n{:02}", i), true)));
    all += fmt::format(" n{:02}", i);
  }
  ASSERT_TRUE(Eventually([&] { return cloud->CountCalls("UpdateLoadBalancer default/web [" + all + "]") == 1; }, 20s));
  EXPECT_EQ(cloud->CountCalls("UpdateLoadBalancer"), 1) << ::testing::PrintToString(cloud->Calls());
}

// A provider that marks the Service in its first ensure: the mark coming back from the watch
// is its own and brings no second ensure, unless it does not say so (then it is a change as
// any other), or another change lands while the ensure runs. A later change is ensured.
struct MarkCase {
  const char* name;
  bool noted;        // the provider tells its write
  bool user_during;  // another writer changes an annotation while the first ensure runs
  std::vector<std::string> want;  // per ensure: the annotations it saw
};

void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

class EnsureOnce : public ServiceControllerTest, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(EnsureOnce, ANewServiceIsEnsuredOnceThoughItsProviderAnnotatesIt) {
  const MarkCase& c = GetParam();
  std::mutex mu;
  std::vector<std::string> seen;
  cloud->ensure = [&](const kube::Service& s, const NodeList&) -> base::Result<LoadBalancerStatus> {
    std::string anns;
    for (const auto& [k, v] : s.meta.annotations) anns += (anns.empty() ? "" : " ") + k;
    {
      std::lock_guard<std::mutex> g(mu);
      seen.push_back(anns);
      if (seen.size() > 1) return LoadBalancerStatus{{{"203.0.113.7", ""}}};
    }
    Patch("web", {{"metadata", {{"annotations", {{"example.com/mark", "true"}}}}}});
    if (c.noted) NoteOwnServiceAnnotation("example.com/mark", "true");
    if (c.user_during) Patch("web", {{"metadata", {{"annotations", {{"example.com/user", "1"}}}}}});
    return LoadBalancerStatus{{{"203.0.113.7", ""}}};
  };
  auto stop = StopAtExit();
  ASSERT_TRUE(sim->Create("nodes", NodeJson("n1", true)));
  ASSERT_TRUE(sim->Create("services", ServiceJson("web")));
  Run();
  ASSERT_TRUE(Eventually([&] { return !Ingress("web").is_null(); }));
  // Time for a second sync to come, then a change of another writer.
  std::this_thread::sleep_for(300ms);
  if (!c.user_during) Patch("web", {{"metadata", {{"annotations", {{"example.com/probe", "1"}}}}}});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(mu);
    return !seen.empty() && seen.back().find(c.user_during ? "user" : "probe") != std::string::npos;
  }));
  std::this_thread::sleep_for(100ms);
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(seen, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Marks, EnsureOnce,
    ::testing::Values(MarkCase{"noted", true, false, {"", "example.com/mark example.com/probe"}},
                      MarkCase{"not_noted", false, false,
                               {"", "example.com/mark", "example.com/mark example.com/probe"}},
                      MarkCase{"change_during_the_ensure", true, true, {"", "example.com/mark example.com/user"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceControllerTest, FinalizersOfOtherControllersSurviveOurWrites) {
  // Another controller adds its finalizer while ours is being added, and again while the
  // balancer is being deleted: both writes were computed from an older copy of the Service.
  auto add_foreign = [&](const std::string& name) {
    auto cur = client->Services("default").Get(base::Context::Background(), "web");
    ASSERT_TRUE(cur);
    auto f = cur->meta.finalizers;
    f.push_back(name);
    Patch("web", {{"metadata", {{"finalizers", f}}}});
  };
  kubesim::Fault stale;  // the first finalizer write meets a changed Service
  stale.type = kubesim::FaultType::kConflict;
  stale.verb = "patch";
  stale.resource = "services";
  stale.times = 1;
  cloud->ensure = [&](const kube::Service&, const NodeList&) -> base::Result<LoadBalancerStatus> {
    return LoadBalancerStatus{{{"203.0.113.7", ""}}};
  };
  std::atomic<bool> added{false};
  cloud->remove = [&](const kube::Service&) -> base::Status {
    if (!added.exchange(true)) add_foreign("example.com/audit");
    return base::Ok();
  };
  auto stop = StopAtExit();
  json s = ServiceJson("web");
  s["metadata"]["finalizers"] = {"example.com/keep"};
  ASSERT_TRUE(sim->Create("services", s));
  sim->InjectFault(stale);
  Run();
  ASSERT_TRUE(Eventually([&] { return HasFinalizer(Svc("web")) && !Ingress("web").is_null(); }));
  EXPECT_EQ(Svc("web")["metadata"]["finalizers"], json({"example.com/keep", kLoadBalancerCleanupFinalizer}));

  Patch("web", {{"spec", {{"type", "ClusterIP"}}}});
  ASSERT_TRUE(Eventually([&] { return !HasFinalizer(Svc("web")); }));
  EXPECT_EQ(Svc("web")["metadata"]["finalizers"], json({"example.com/keep", "example.com/audit"}));
}

}  // namespace
}  // namespace cloudprovider::testing
