/*
 * Runs the two node controllers against a simulated API server and the scripted FakeCloud. The
 * first test leaves the node controller running in the background and polls until the Nodes reach
 * the expected state. The second fills the informer caches and then makes a single monitoring pass
 * directly, so its results can be checked at once. Both also count provider calls, to show which
 * Nodes the controllers leave alone.
 */
#include "cloudprovider/node_controllers.h"

#include <gtest/gtest.h>

#include "fake_cloud.h"
#include "sim_fixture.h"

namespace cloudprovider::testing {
namespace {

const json kUninitialized = json::parse(
    R"([{"key":"node.cloudprovider.kubernetes.io/uninitialized","value":"true","effect":"NoSchedule"}])");

class NodeControllersTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    cloud = std::make_shared<FakeCloud>();
  }
  // The Node has to exist, because the result is dereferenced unchecked; use Get where it may be
  // gone.
  json Node(const std::string& name) { return *Get("nodes", name); }
  bool Tainted(const std::string& name, const std::string& key) {
    // A Node without a taints field counts as having none, since the field may be absent once the
    // last taint is removed.
    for (const auto& t : Node(name)["spec"].value("taints", json::array()))
      if (t.value("key", "") == key) return true;
    return false;
  }
  std::shared_ptr<FakeCloud> cloud;
};

TEST(CutLabelValue, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Small", "Small"},
      {std::string(70, 'a'), std::string(63, 'a')},
      {std::string(62, 'a') + "-b", std::string(62, 'a')},  // cut leaves a dash at the end
      {"zone-", "zone"},
      {"", ""},
  };
  // The limit is 63 characters, and a dash left at the end is dropped: 62 letters plus "-b" make
  // 64, the cut leaves 62 letters and a dash, and the result is the 62 letters.
  for (const auto& c : cases) EXPECT_EQ(CutLabelValue(c.in), c.want) << c.in;
}

TEST_F(NodeControllersTest, InitializesTaintedNodesAndRetriesFailures) {
  ASSERT_TRUE(sim->Create("nodes", NodeJson("n1", false, json::object(), kUninitialized)));
  // This Node already has a provider ID and an address, to show what initialization must preserve.
  json preset = NodeJson("n2", false, json::object(), kUninitialized, "other://kept");
  preset["status"]["addresses"] = json::parse(R"([{"type":"Hostname","address":"n2.local"}])");
  ASSERT_TRUE(sim->Create("nodes", preset));
  ASSERT_TRUE(sim->Create("nodes", NodeJson("plain", false)));
  std::atomic<int> n1_calls{0};
  cloud->metadata = [&](const kube::Node& n) -> base::Result<cloudprovider::InstanceMetadata> {
    // The name is tested first, so only calls for n1 raise the counter. Calls 1 and 2 fail and
    // call 3 succeeds, which is why the count is 3 at the end.
    if (n.meta.name == "n1" && ++n1_calls <= 2) return base::Fail("cloud unavailable");
    return cloudprovider::InstanceMetadata{"fake://" + n.meta.name, std::string(70, 'M'),
                                          {{"InternalIP", "10.0.0.5"}, {"ExternalIP", "198.51.100.5"}},
                                          "zone-1", "region-1"};
  };
  CloudNodeControllerOptions o;
  // Short delays let the two retries finish well within the polling time.
  o.minRetryDelay = 5ms;
  o.maxRetryDelay = 20ms;
  auto c = CloudNodeController::New(cloud, client, *informers, recorder, o);
  ASSERT_TRUE(c);
  // Declared after the counter and the controller, so it is destroyed before them, also when an
  // ASSERT leaves the test early.
  auto stop = StopAtExit();
  Start([&](const base::Context& ctx) { (*c)->Run(ctx); });

  // The taint's removal is the signal that n1 is done. The fields below are read without further
  // waiting, so they must be in place by the time the taint is gone.
  ASSERT_TRUE(Eventually([&] { return !Tainted("n1", kTaintExternalCloudProvider); }));
  json n1 = Node("n1");
  EXPECT_EQ(n1["spec"]["providerID"], "fake://n1");
  EXPECT_EQ(n1["metadata"]["labels"][kLabelInstanceType], std::string(63, 'M'));
  EXPECT_EQ(n1["metadata"]["labels"][kLabelTopologyZone], "zone-1");
  EXPECT_EQ(n1["metadata"]["labels"][kLabelTopologyRegion], "region-1");
  EXPECT_EQ(n1["status"]["addresses"],
            json::parse(R"([{"type":"InternalIP","address":"10.0.0.5"},{"type":"ExternalIP","address":"198.51.100.5"}])"));
  EXPECT_EQ(n1_calls.load(), 3);

  ASSERT_TRUE(Eventually([&] { return !Tainted("n2", kTaintExternalCloudProvider); }));
  json n2 = Node("n2");
  EXPECT_EQ(n2["spec"]["providerID"], "other://kept");
  // Two addresses from the provider plus the preset host name.
  EXPECT_EQ(n2["status"]["addresses"].size(), 3u);  // the Node's own host name stays
  EXPECT_TRUE(Eventually([&] { return HasEvent("n1", "Synced"); }));
  EXPECT_EQ(cloud->CountCalls("InstanceMetadata plain"), 0);
}

TEST_F(NodeControllersTest, LifecycleDeletesGoneInstancesAndTaintsShutdownOnes) {
  // Starts out ready but with the shutdown taint, so the pass has something to remove.
  ASSERT_TRUE(sim->Create("nodes", NodeJson("ready", true, json::object(),
                                            json::parse(R"([{"key":"node.cloudprovider.kubernetes.io/shutdown","effect":"NoSchedule"}])"))));
  ASSERT_TRUE(sim->Create("nodes", NodeJson("gone", false)));
  ASSERT_TRUE(sim->Create("nodes", NodeJson("renamed", false, json::object(), json::array(), "fake://vm-7")));
  ASSERT_TRUE(sim->Create("nodes", NodeJson("error", false)));
  ASSERT_TRUE(sim->Create("nodes", NodeJson("off", false)));
  ASSERT_TRUE(sim->Create("nodes", NodeJson("running", false)));
  cloud->exists = [](const kube::Node& n) -> base::Result<bool> {
    if (n.meta.name == "error") return base::Fail("cloud unavailable");
    // True only if the controller passes on the stored provider ID; a lookup by name alone would
    // not find this instance.
    if (n.meta.name == "renamed") return n.providerID == "fake://vm-7";  // decided by provider ID
    return n.meta.name != "gone";
  };
  cloud->shutdown = [](const kube::Node& n) -> base::Result<bool> {
    if (n.meta.name == "off") return true;
    // For "running" the provider can't tell, and that must not be taken as shut down.
    return base::Fail(NotImplemented());
  };
  auto c = CloudNodeLifecycleController::New(cloud, client, *informers, recorder, {});
  ASSERT_TRUE(c);
  auto stop = StopAtExit();
  informers->Start(ctx);
  // The pass below runs just once, so the caches must hold the Nodes before it starts.
  informers->WaitForCacheSync(ctx);
  (*c)->MonitorNodes(ctx);

  EXPECT_FALSE(Get("nodes", "gone").has_value());
  EXPECT_TRUE(HasEvent("gone", "DeletingNode"));
  // A failed existence check must not delete the Node: "error" stays, just as the Nodes whose
  // instances exist.
  for (const char* kept : {"renamed", "error", "off", "running", "ready"}) EXPECT_TRUE(Get("nodes", kept)) << kept;
  EXPECT_TRUE(Tainted("off", kTaintNodeShutdown));
  EXPECT_FALSE(Tainted("running", kTaintNodeShutdown));
  EXPECT_FALSE(Tainted("ready", kTaintNodeShutdown));  // a ready Node loses the taint
  // A ready Node is handled without asking the provider whether its instance exists.
  EXPECT_EQ(cloud->CountCalls("InstanceExists ready"), 0);
  // Once the existence check has failed, the shutdown question is not asked for that Node.
  EXPECT_EQ(cloud->CountCalls("InstanceShutdown error"), 0);
}

}  // namespace
}  // namespace cloudprovider::testing
