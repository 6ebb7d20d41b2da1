// A provider against an in-process management server and API server.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "ccm/provider.h"
#include "testsupport/kube_sim.h"
#include "kube/client.h"
#include "kubesim/server.h"
#include "ombrix_sim/cloud.h"
#include "ombrix_sim/server.h"

namespace ccm::testing {

using Json = nlohmann::json;

// Must equal the secretkey of the account in Seed, which is a raw string and cannot refer to this
// constant.
inline constexpr const char* kSecret = "s3cr3t-key-never-logged";
// The same text as an offering name in Seed. It has 70 characters, more than the 63 a Kubernetes
// label value may hold.
inline constexpr const char* kLongOffering =
    "ComputeOptimisedExtraLargeInstanceWithLocalNVMeStorageAndEightGPUs2026";

// Two networks cover both ways of opening a port: one has the Firewall service, the other is a VPC
// tier with NetworkACL. Of the six public addresses one is the source NAT address of the guest
// network and five are free. The VM "bare" has no network card at all. Tests depend on these
// names, ids and counts.
inline Json Seed(const std::string& version = "4.22.0.0") {
  Json seed = Json::parse(R"json({
    "accounts": [{"name": "admin", "domain": "ROOT", "apikey": "test-api-key", "secretkey": "s3cr3t-key-never-logged"}],
    "projects": [{"id": "0c7d8b57-1f6e-4c1a-9d6a-5b6f0a0c1001", "name": "kubernetes"}],
    "zones": [{"name": "zone-1"}],
    "serviceofferings": [
      {"name": "Medium Instance (2 vCPU, 4GB)", "cpunumber": 2, "memory": 4096},
      {"name": "ComputeOptimisedExtraLargeInstanceWithLocalNVMeStorageAndEightGPUs2026", "cpunumber": 64, "memory": 524288}],
    "vpcs": [{"name": "vpc-1", "zone": "zone-1", "cidr": "10.2.0.0/16"}],
    "acllists": [{"name": "web-tier-acl", "vpc": "vpc-1"}],
    "networks": [
      {"name": "k8s-guest", "zone": "zone-1", "cidr": "10.1.1.0/24", "gateway": "10.1.1.1",
       "services": ["Dhcp", "Firewall", "Lb", "SourceNat"]},
      {"name": "web-tier", "zone": "zone-1", "vpc": "vpc-1", "acl": "web-tier-acl", "cidr": "10.2.1.0/24",
       "gateway": "10.2.1.1", "services": ["Dhcp", "Lb", "NetworkACL"]}],
    "publicips": [
      {"ipaddress": "203.0.113.10", "sourcenat": "k8s-guest"},
      {"ipaddress": "203.0.113.11"}, {"ipaddress": "203.0.113.12"}, {"ipaddress": "203.0.113.13"},
      {"ipaddress": "203.0.113.14"}, {"ipaddress": "203.0.113.15"}],
    "vms": [
      {"id": "c2e4a6b8-1d3f-4a5c-9e7b-1a3c5e7b0001", "name": "node-1", "hostname": "kvm-host-1",
       "serviceoffering": "Medium Instance (2 vCPU, 4GB)", "nics": [{"network": "k8s-guest", "ipaddress": "10.1.1.11"}]},
      {"id": "c2e4a6b8-1d3f-4a5c-9e7b-1a3c5e7b0002", "name": "node-2", "hostname": "kvm-host-2",
       "serviceoffering": "Medium Instance (2 vCPU, 4GB)", "nics": [{"network": "k8s-guest", "ipaddress": "10.1.1.12"}]},
      {"id": "c2e4a6b8-1d3f-4a5c-9e7b-1a3c5e7b0003", "name": "big-1",
       "serviceoffering": "ComputeOptimisedExtraLargeInstanceWithLocalNVMeStorageAndEightGPUs2026",
       "nics": [{"network": "k8s-guest", "ipaddress": "10.1.1.13"}]},
      {"id": "c2e4a6b8-1d3f-4a5c-9e7b-1a3c5e7b0004", "name": "tier-1",
       "serviceoffering": "Medium Instance (2 vCPU, 4GB)", "nics": [{"network": "web-tier", "ipaddress": "10.2.1.11"}]},
      {"id": "c2e4a6b8-1d3f-4a5c-9e7b-1a3c5e7b0006", "name": "bare", "serviceoffering": "Medium Instance (2 vCPU, 4GB)"},
      {"id": "c2e4a6b8-1d3f-4a5c-9e7b-1a3c5e7b0005", "name": "tier-2",
       "serviceoffering": "Medium Instance (2 vCPU, 4GB)", "nics": [{"network": "web-tier", "ipaddress": "10.2.1.12"}]}]
  })json");
  // Set after parsing, because nothing can be substituted inside the raw string.
  seed["version"] = version;
  return seed;
}

// A port the sim keeps as text or number, as text.
inline std::string Text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Wall time that moves on by every sleep, so job waits pass without waiting.
class SteppingClock : public ombrix::Clock {
 public:
  // Real time plus all sleeps so far: after a Sleep of 2000 ms the answer is two seconds further
  // on, though hardly any time has passed.
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now() + std::chrono::milliseconds(offset_ms_.load());
  }
  // Returns at once. A loop that polls and sleeps until a deadline therefore reaches it after the
  // usual number of rounds.
  void Sleep(std::chrono::milliseconds d) const override { offset_ms_ += d.count(); }

 private:
  // Mutable because the clock's interface is const, and atomic so that threads sharing the clock
  // can sleep and read at the same time.
  mutable std::atomic<long long> offset_ms_{0};
};

// These four ids repeat those of the VMs in Seed and must change together with them.
inline constexpr const char* kNode1 = "c2e4a6b8-1d3f-4a5c-9e7b-1a3c5e7b0001";
inline constexpr const char* kNode2 = "c2e4a6b8-1d3f-4a5c-9e7b-1a3c5e7b0002";
inline constexpr const char* kTier1 = "c2e4a6b8-1d3f-4a5c-9e7b-1a3c5e7b0004";
inline constexpr const char* kTier2 = "c2e4a6b8-1d3f-4a5c-9e7b-1a3c5e7b0005";

// Tests act through cloud_ and check the result in sim_ and kube_, which hold the state of the
// cloud and the cluster. Start builds everything from the servers up to the provider, and TearDown
// takes it down from the other end. Both may be called again within a test to begin with an empty
// world.
class ProviderFixture : public ::testing::Test {
 protected:
  void SetUp() override { Start(Seed()); }
  // May run before any Start and more than once, hence the null checks; the server pointers are
  // not reset, so a repeated call stops the same servers again.
  void TearDown() override {
    // The provider goes first because its client source holds a reference to the clientset.
    // Otherwise the reset on the next line would not drop the last one, and the connections would
    // stay open.
    cloud_.reset();
    clientset_.reset();  // its open connections would hold the API server's stop
    if (server_) server_->Stop();
    if (kube_) kube_->Stop();
  }

  // When called a second time it needs a TearDown before it, since sim_ is replaced while the old
  // server still exists. A failed ASSERT leaves only this function, not the test that called it.
  void Start(const Json& seed, const std::string& project = "", ombrix_sim::ServerOptions options = {}) {
    auto c = ombrix_sim::Cloud::FromSeed(seed);
    ASSERT_TRUE(c) << c.error().Message();
    sim_ = std::move(*c);
    // The server works on the Cloud held by sim_, so faults and plans added to sim_ later affect
    // the requests it answers.
    server_ = std::make_unique<ombrix_sim::Server>(*sim_, options);
    ASSERT_TRUE(server_->Start());
    kube_ = std::make_unique<kubesim::Server>();
    ASSERT_TRUE(kube_->Start());
    kube::RestConfig rc = testsupport::SimConfig(*kube_);
    auto cs = kube::Clientset::NewForConfig(rc);
    ASSERT_TRUE(cs) << cs.error().Message();
    clientset_ = *cs;
    // Comes last because it needs the URL of the running management server and the clientset.
    RestartProvider(project);
  }

  // A new provider on the same cloud and cluster (as after a restart or a leader change).
  void RestartProvider(const std::string& project = "") {
    // The clock is new as well, so its offset starts at zero. What the provider had learned is
    // lost, while the state in sim_ and kube_ stays.
    auto cloud = OXCloud::newOXCloud(Config(project), {ombrix::WithClock(std::make_shared<SteppingClock>())});
    ASSERT_TRUE(cloud) << cloud.error().Message();
    cloud_ = *cloud;
    // Keeps the retries of annotation writes from slowing down the tests that inject conflicts.
    cloud_->SetAnnotationRetryPause(std::chrono::milliseconds(1));
    // A copy for the lambda to capture, so that the provider shares ownership of the clientset and
    // does not depend on the fixture object.
    auto cset = clientset_;
    // Whatever client name is asked for, the answer is the same clientset.
    cloud_->SetClientSource([cset](const std::string&) { return base::Result<std::shared_ptr<kube::Clientset>>(cset); });
  }

  // Gives an empty string for an unknown name, without failing the test.
  std::string NetworkID(const std::string& name) {
    for (const auto& n : Items("networks"))
      if (n["name"] == name) return n["id"];
    return "";
  }
  std::string IPID(const std::string& address) {
    for (const auto& ip : Items("publicips"))
      if (ip["ipaddress"] == address) return ip["id"];
    return "";
  }
  // An association made outside this program (by the user, an operator or an earlier
  // version), without tags; its id.
  std::string AssociateByHand(const std::string& address) {
    // Uses the provider's own client but none of its balancer logic, which is why the address gets
    // no tags.
    auto& addr = *cloud_->client().Address;
    auto p = addr.NewAssociateIpAddressParams();
    p.SetIpaddress(address);
    p.SetNetworkid(NetworkID("k8s-guest"));
    auto r = addr.AssociateIpAddress(p);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->Id.str() : "";
  }
  // A port-80 rule of the Service on the address, with node-1, as an earlier version made it
  // (no record of whose the address is); with its firewall opening when `opening`.
  void EarlierRule(const kube::Service& svc, const std::string& ipID, bool opening) {
    auto& lb = *cloud_->client().LoadBalancer;
    // The name is built by the provider's own RuleName, so the provider recognises the rule as
    // belonging to the Service. The node port 30080 comes before the public port 80.
    auto p = lb.NewCreateLoadBalancerRuleParams(
        "roundrobin", RuleName(LoadBalancerNameOf(svc), LoadBalancerProtocolTCP, 80), 30080, 80);
    p.SetNetworkid(NetworkID("k8s-guest"));
    p.SetPublicipid(ipID);
    p.SetProtocol("tcp");
    // Otherwise the server could open the firewall on its own, and the case without an opening
    // would not exist.
    p.SetOpenfirewall(false);
    p.SetCidrlist({"0.0.0.0/0"});
    auto r = lb.CreateLoadBalancerRule(p);
    ASSERT_TRUE(r.ok());
    auto a = lb.NewAssignToLoadBalancerRuleParams(r->Id);
    a.SetVirtualmachineids({kNode1});
    ASSERT_TRUE(lb.AssignToLoadBalancerRule(a).ok());
    if (!opening) return;
    auto& fw = *cloud_->client().Firewall;
    auto f = fw.NewCreateFirewallRuleParams(ipID, "tcp");
    f.SetCidrlist({"0.0.0.0/0"});
    f.SetStartport(80);
    f.SetEndport(80);
    ASSERT_TRUE(fw.CreateFirewallRule(f).ok());
  }

  // Needs a started server for the URL. The two keys must be those of the account in Seed, or
  // requests would not be accepted.
  OXConfig Config(const std::string& project = "") const {
    OXConfig cfg;
    cfg.Global.APIURL = server_->ApiUrl();
    cfg.Global.APIKey = "test-api-key";
    cfg.Global.SecretKey = kSecret;
    cfg.Global.ProjectID = project;
    return cfg;
  }

  // A Service of type LoadBalancer stored in the API server, as the framework hands it over.
  kube::Service MakeService(const std::string& name, const Json& spec, const Json& annotations = Json::object()) {
    Json obj = {{"apiVersion", "v1"},
                {"kind", "Service"},
                {"metadata", {{"name", name}, {"namespace", "default"}, {"annotations", annotations}}},
                {"spec", spec}};
    // Set here so that callers pass only the parts of the spec they care about.
    obj["spec"]["type"] = "LoadBalancer";
    if (!obj["spec"].contains("sessionAffinity")) obj["spec"]["sessionAffinity"] = "None";
    auto stored = kube_->Create("services", obj);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().Message());
    // Decoded from the stored object, so it includes whatever the API server filled in.
    return kube::Service::Decode(*stored);
  }

  // The Service as the API server holds it now (annotations written by the provider).
  kube::Service Fresh(const kube::Service& svc) {
    auto j = kube_->Get("services", svc.meta.namespace_, svc.meta.name);
    EXPECT_TRUE(j.has_value());
    // If the read fails, the failure is recorded and the caller gets its own copy back.
    return j ? kube::Service::Decode(*j) : svc;
  }


 public:
  // Sets nothing but the names, so the provider has to find the VMs by name. Public because free
  // functions in the tests use it too.
  static cloudprovider::NodeList Nodes(std::initializer_list<const char*> names) {
    cloudprovider::NodeList out;
    for (const char* n : names) {
      auto node = std::make_shared<kube::Node>();
      node->meta.name = n;
      out.push_back(node);
    }
    return out;
  }
 protected:


  // Ensure as the framework does it: the status lands on the Service.
  base::Result<cloudprovider::LoadBalancerStatus> Ensure(kube::Service& svc, const cloudprovider::NodeList& nodes) {
    // Picks up annotations written by an earlier call, even a failed one, as the provider may rely
    // on them.
    svc = Fresh(svc);
    auto st = cloud_->EnsureLoadBalancer(ctx_, "kubernetes", svc, nodes);
    if (st) svc.loadBalancerIngress = st->Ingress;
    return st;
  }
  base::Status Delete(kube::Service& svc) {
    // Ensure puts the status only into the caller's object, not into the API server, so reading
    // the Service again would lose it.
    auto keep = svc.loadBalancerIngress;
    svc = Fresh(svc);
    svc.loadBalancerIngress = keep;
    // As the framework does it: only a balancer that exists is deleted.
    auto got = cloud_->GetLoadBalancer(ctx_, "kubernetes", svc);
    // A failed existence check is a failure of the deletion; taking it for absence would hide
    // resources that are still there.
    if (!got) return base::Fail(got.error());
    if (!got->exists) return base::Ok();
    return cloud_->EnsureLoadBalancerDeleted(ctx_, "kubernetes", svc);
  }

  // Read from the sim directly rather than by an API command, so faults on commands do not affect
  // it.
  Json State() { return sim_->State(); }

  // A kind the state does not have gives null, which counts as empty. A misspelt kind would thus
  // make a check for emptiness pass.
  Json Items(const char* kind) { return State()[kind]; }
  // Matches by prefix, since rule names begin with the balancer's name.
  std::vector<Json> RulesOf(const std::string& balancer) {
    std::vector<Json> out;
    for (const auto& r : Items("lbrules"))
      if (r.value("name", "").starts_with(balancer)) out.push_back(r);
    return out;
  }
  std::string IPState(const std::string& address) {
    for (const auto& ip : Items("publicips"))
      if (ip.value("ipaddress", "") == address) return ip.value("state", "");
    return "";
  }
  // Counts every state other than "Free" and leaves out source NAT addresses, so a fresh Seed
  // gives 0 although one address is in use by its network.
  int AllocatedIPs() {
    int n = 0;
    for (const auto& ip : Items("publicips"))
      if (ip.value("state", "") != "Free" && !ip.value("issourcenat", false)) ++n;
    return n;
  }
  // Unlike Items this sends a request, so it can meet an injected fault; it then records a failure
  // and returns an empty list. The ids are sorted for comparison.
  std::vector<std::string> Members(const std::string& ruleId) {
    auto& lb = *cloud_->client().LoadBalancer;
    auto r = lb.ListLoadBalancerRuleInstances(lb.NewListLoadBalancerRuleInstancesParams(ruleId));
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    if (r)
      for (const auto& vm : r->LoadBalancerRuleInstances) out.push_back(vm.Id);
    std::sort(out.begin(), out.end());
    return out;
  }

  base::Context ctx_ = base::Context::Background();
  // Members are destroyed in reverse order, so the server goes before the Cloud it works on, and
  // the provider goes before everything else.
  std::unique_ptr<ombrix_sim::Cloud> sim_;
  std::unique_ptr<ombrix_sim::Server> server_;
  std::unique_ptr<kubesim::Server> kube_;
  std::shared_ptr<kube::Clientset> clientset_;
  std::shared_ptr<OXCloud> cloud_;
};


}  // namespace ccm::testing
