// Node questions against the stand-in management server.
#include <cstdlib>

#include "fixture.h"

namespace ccm::testing {
namespace {

using Instances = ProviderFixture;

// With an empty provider ID the VM is looked up by the node's name.
kube::Node NodeNamed(const std::string& name, const std::string& providerID = "") {
  kube::Node n;
  n.meta.name = name;
  n.providerID = providerID;
  return n;
}

TEST_F(Instances, MetadataOfANode) {
  auto md = cloud_->InstanceMetadata(ctx_, NodeNamed("node-1"));
  ASSERT_TRUE(md) << md.error().Message();
  EXPECT_EQ(md->ProviderID, std::string("external-ombrix://") + kNode1);
  // The offering "Medium Instance (2 vCPU, 4GB)" without its spaces, brackets and comma, which a
  // label value may not contain in this form.
  EXPECT_EQ(md->InstanceType, "MediumInstance2vCPU4GB");
  // An ASSERT, because the next lines index the first two addresses.
  ASSERT_GE(md->NodeAddresses.size(), 2u);
  EXPECT_EQ(md->NodeAddresses[0], (kube::NodeAddress{"InternalIP", "10.1.1.11"}));
  // The hostname is the one the seed gives for the VM, not the VM's name.
  EXPECT_EQ(md->NodeAddresses[1], (kube::NodeAddress{"Hostname", "kvm-host-1"}));
  EXPECT_EQ(md->Zone, "zone-1");
  // No region is configured here, so the zone's name serves as the region.
  EXPECT_EQ(md->Region, "zone-1");

  // An offering name longer than a label value is cut to 63 bytes.
  md = cloud_->InstanceMetadata(ctx_, NodeNamed("big-1"));
  ASSERT_TRUE(md) << md.error().Message();
  EXPECT_EQ(md->InstanceType.size(), 63u);
  EXPECT_EQ(md->InstanceType, std::string(kLongOffering).substr(0, 63));

  auto bare = cloud_->InstanceMetadata(ctx_, NodeNamed("bare"));
  // The VM exists but has no network card, so the error differs from that of a VM that is not
  // found.
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Message(), "instance does not have an internal IP");

  auto missing = cloud_->InstanceMetadata(ctx_, NodeNamed("node-9"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(cloudprovider::InstanceNotFound()));
  // The whole node name is looked up: no first label, no case folding.
  missing = cloud_->InstanceMetadata(ctx_, NodeNamed("node-1.cluster.local"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(cloudprovider::InstanceNotFound()));
}

// The last two cases show that a provider ID decides alone: an unknown name with a known ID
// exists, and a known name with an unknown ID does not.
TEST_F(Instances, ExistenceByProviderIDWhenTheNodeHasOne) {
  const std::string pid = std::string("external-ombrix://") + kNode1;
  struct Case {
    kube::Node node;
    bool exists;
  } cases[] = {
      {NodeNamed("node-1"), true},
      {NodeNamed("node-9"), false},
      {NodeNamed("renamed.example.com", pid), true},
      {NodeNamed("node-1", "external-ombrix://0b6f2d1e-0000-4000-8000-000000000000"), false},
  };
  for (const auto& c : cases) {
    auto r = cloud_->InstanceExists(ctx_, c.node);
    // A VM that is not there is a valid answer of false, not an error.
    ASSERT_TRUE(r) << c.node.meta.name << ": " << r.error().Message();
    EXPECT_EQ(*r, c.exists) << c.node.meta.name << " " << c.node.providerID;
  }
  auto shut = cloud_->InstanceShutdown(ctx_, NodeNamed("node-1"));
  ASSERT_FALSE(shut);
  EXPECT_TRUE(shut.error().Is(cloudprovider::NotImplemented()));
  auto type = cloud_->InstanceTypeByProviderID(ctx_, pid);
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, "MediumInstance2vCPU4GB");
  auto zone = cloud_->GetZoneByProviderID(ctx_, "external-ombrix://0b6f2d1e-0000-4000-8000-000000000000");
  ASSERT_FALSE(zone);
  EXPECT_EQ(zone.error().Message(), "could not find node by ID: external-ombrix://0b6f2d1e-0000-4000-8000-000000000000");
}

TEST_F(Instances, FailedLookupIsNoMissingVM) {
  ombrix_sim::Fault f;
  f.command = "listVirtualMachines";
  // Not a single fault as elsewhere, because both lookups below have to fail.
  f.count = -1;
  sim_->AddFault(f);
  auto r = cloud_->InstanceExists(ctx_, NodeNamed("node-1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("error retrieving instance ID: ")) << r.error().Message();
  auto md = cloud_->InstanceMetadata(ctx_, NodeNamed("node-1"));
  ASSERT_FALSE(md);
  // Kubernetes may remove a Node whose instance is reported as not found, so a failed request must
  // stay distinguishable from a missing VM.
  EXPECT_FALSE(md.error().Is(cloudprovider::InstanceNotFound()));
}

TEST_F(Instances, ZoneOfTheControllersOwnNode) {
  Json pod = {{"apiVersion", "v1"},
              {"kind", "Pod"},
              {"metadata", {{"name", "ccm-0"}, {"namespace", "kube-system"}}},
              {"spec", {{"nodeName", "node-2"}}}};
  // The provider finds its own node through this pod: the two variables name the pod, the pod
  // names node-2, and that VM gives the zone.
  ASSERT_TRUE(kube_->Create("pods", pod));
  setenv("HOSTNAME", "ccm-0", 1);
  setenv("POD_NAMESPACE", "kube-system", 1);
  auto z = cloud_->GetZone(ctx_);
  ASSERT_TRUE(z) << z.error().Message();
  EXPECT_EQ(z->FailureDomain, "zone-1");
  // Learned once: later answers need no request.
  sim_->ClearRequests();
  kube_->ClearRequests();
  ASSERT_TRUE(cloud_->GetZone(ctx_));
  EXPECT_TRUE(sim_->Requests().empty());
  EXPECT_TRUE(kube_->Requests().empty());

  setenv("HOSTNAME", "no-such-pod", 1);
  // A new provider is needed, because the old one would answer from the zone it has already
  // learned.
  TearDown();
  Start(Seed());
  auto failed = cloud_->GetZone(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("failed to get node name for retrieving the zone: ")) << failed.error().Message();
  // The environment belongs to the whole process, so later tests would otherwise see these values.
  unsetenv("HOSTNAME");
  unsetenv("POD_NAMESPACE");
}

TEST_F(Instances, ConfiguredZoneAndRegion) {
  auto cfg = Config();
  cfg.Global.Zone = "fixed";
  cfg.Global.Region = "eu";
  // A second provider next to the fixture's, on the same server, since the settings are passed in
  // when it is created.
  auto cloud = OXCloud::newOXCloud(cfg);
  ASSERT_TRUE(cloud);
  sim_->ClearRequests();
  auto z = (*cloud)->GetZone(ctx_);
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, (cloudprovider::Zone{"fixed", "eu"}));
  EXPECT_TRUE(sim_->Requests().empty());
  auto byName = (*cloud)->GetZoneByNodeName(ctx_, "node-1");
  ASSERT_TRUE(byName);
  // For a named node the zone comes from its VM even though one is configured, while the region
  // still comes from the configuration.
  EXPECT_EQ(*byName, (cloudprovider::Zone{"zone-1", "eu"}));
}

}  // namespace
}  // namespace ccm::testing
