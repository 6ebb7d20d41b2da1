// The stand-in against kube-sim and a fake CSI driver, both in process; passes are driven one
// by one, so nothing waits on time.
#include "csisidecars/sidecars.h"
#include "testsupport/kube_sim.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "csi.grpc.pb.h"
#include "kube/client.h"
#include "kubesim/server.h"

namespace csisidecars {
namespace {

using kube::Json;
using grpc::ServerContext;
using grpc::Status;

// Records every call; volumes and snapshots get ids derived from their names.
class FakeDriver final : public csi::v1::Identity::Service,
                         public csi::v1::Controller::Service,
                         public csi::v1::Node::Service {
 public:
  // Hands out a copy made under the lock, so a test can compare the list while gRPC threads are
  // still able to append to it.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu);
    calls.clear();
  }
  std::mutex mu;  // guards calls, fail_create, last_create, last_snapshot, node_expand_required
  std::vector<std::string> calls;
  // While set, CreateVolume still records the request and then refuses it, which lets a test count
  // the tries.
  bool fail_create = false;
  // Goes straight into the answer of ControllerExpandVolume. True asks for a second step on the
  // node, NodeExpandVolume, before the growth is complete.
  bool node_expand_required = true;
  // Holds just the latest request, each call overwriting the one before. Tests that make several
  // claims in one pass see the last of them.
  csi::v1::CreateVolumeRequest last_create;
  csi::v1::CreateSnapshotRequest last_snapshot;

  // Takes mu itself, and std::mutex is not recursive, so a method that already holds mu must push
  // to calls directly, as CreateVolume, ControllerExpandVolume and CreateSnapshot do.
  void Note(std::string s) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(std::move(s));
  }
  Status GetPluginInfo(ServerContext*, const csi::v1::GetPluginInfoRequest*, csi::v1::GetPluginInfoResponse* r) override {
    // The name has to equal the provisioner of the classes "fast" and "keep" and the driver of the
    // snapshot class, or their objects would be passed over like those of class "other".
    r->set_name("fake.csi.example");
    r->set_vendor_version("v1");
    return Status::OK;
  }
  Status ControllerGetCapabilities(ServerContext*, const csi::v1::ControllerGetCapabilitiesRequest*,
                                   csi::v1::ControllerGetCapabilitiesResponse* r) override {
    r->add_capabilities()->mutable_rpc()->set_type(csi::v1::ControllerServiceCapability::RPC::PUBLISH_UNPUBLISH_VOLUME);
    return Status::OK;
  }
  Status NodeGetInfo(ServerContext*, const csi::v1::NodeGetInfoRequest*, csi::v1::NodeGetInfoResponse* r) override {
    // The ID differs on purpose from the Kubernetes node name "node-1", so an expectation on
    // "vm-1" proves that the driver's own ID was sent.
    r->set_node_id("vm-1");
    (*r->mutable_accessible_topology()->mutable_segments())["topology.fake.csi.example/zone"] = "z1";
    return Status::OK;
  }
  Status CreateVolume(ServerContext*, const csi::v1::CreateVolumeRequest* q, csi::v1::CreateVolumeResponse* r) override {
    // Held for the whole method because the call list, last_create and fail_create are all touched
    // here, so a reader under mu sees the list and the request agree.
    std::lock_guard<std::mutex> g(mu);
    calls.push_back("CreateVolume " + q->name());
    last_create = *q;
    if (fail_create) return Status(grpc::StatusCode::INVALID_ARGUMENT, "no such disk offering");
    r->mutable_volume()->set_volume_id("vol-" + q->name());
    // Echoes the requested size, so a claim of 1Gi yields a volume, and later a PersistentVolume
    // capacity, of 1Gi.
    r->mutable_volume()->set_capacity_bytes(q->capacity_range().required_bytes());
    (*r->mutable_volume()->add_accessible_topology()->mutable_segments())["topology.fake.csi.example/zone"] = "z1";
    return Status::OK;
  }
  Status DeleteVolume(ServerContext*, const csi::v1::DeleteVolumeRequest* q, csi::v1::DeleteVolumeResponse*) override {
    Note("DeleteVolume " + q->volume_id());
    return Status::OK;
  }
  Status ControllerPublishVolume(ServerContext*, const csi::v1::ControllerPublishVolumeRequest* q,
                                 csi::v1::ControllerPublishVolumeResponse* r) override {
    // The node ID is part of the record, since the same volume may be attached to several nodes.
    // The deviceID put in the answer must come back in NodeStageVolume.
    Note("ControllerPublishVolume " + q->volume_id() + " " + q->node_id());
    (*r->mutable_publish_context())["deviceID"] = "1";
    return Status::OK;
  }
  Status ControllerUnpublishVolume(ServerContext*, const csi::v1::ControllerUnpublishVolumeRequest* q,
                                   csi::v1::ControllerUnpublishVolumeResponse*) override {
    Note("ControllerUnpublishVolume " + q->volume_id() + " " + q->node_id());
    return Status::OK;
  }
  Status ControllerExpandVolume(ServerContext*, const csi::v1::ControllerExpandVolumeRequest* q,
                                csi::v1::ControllerExpandVolumeResponse* r) override {
    // Locked by hand instead of through Note because node_expand_required is read under the same
    // lock.
    std::lock_guard<std::mutex> g(mu);
    calls.push_back("ControllerExpandVolume " + q->volume_id() + " " + std::to_string(q->capacity_range().required_bytes()));
    r->set_capacity_bytes(q->capacity_range().required_bytes());
    r->set_node_expansion_required(node_expand_required);
    return Status::OK;
  }
  Status CreateSnapshot(ServerContext*, const csi::v1::CreateSnapshotRequest* q, csi::v1::CreateSnapshotResponse* r) override {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back("CreateSnapshot " + q->name() + " " + q->source_volume_id());
    last_snapshot = *q;
    auto* s = r->mutable_snapshot();
    // The ID is built from the requested name: a snapshot asked for as "snapshot-u1" gets
    // "snap-snapshot-u1", and the tests look for that handle in the content's status.
    s->set_snapshot_id("snap-" + q->name());
    s->set_source_volume_id(q->source_volume_id());
    s->set_size_bytes(1 << 30);
    s->set_ready_to_use(true);
    // Seconds and nanoseconds are both set, so a conversion that dropped the nanoseconds would
    // show in the content's creationTime.
    s->mutable_creation_time()->set_seconds(1700000000);
    s->mutable_creation_time()->set_nanos(5);
    return Status::OK;
  }
  Status DeleteSnapshot(ServerContext*, const csi::v1::DeleteSnapshotRequest* q, csi::v1::DeleteSnapshotResponse*) override {
    Note("DeleteSnapshot " + q->snapshot_id());
    return Status::OK;
  }
  Status NodeStageVolume(ServerContext*, const csi::v1::NodeStageVolumeRequest* q, csi::v1::NodeStageVolumeResponse*) override {
    // The lookup with at() does not tolerate a missing key, so a stage call that lost the publish
    // context of ControllerPublishVolume cannot pass unnoticed.
    Note("NodeStageVolume " + q->volume_id() + " device " + q->publish_context().at("deviceID"));
    return Status::OK;
  }
  Status NodeUnstageVolume(ServerContext*, const csi::v1::NodeUnstageVolumeRequest* q, csi::v1::NodeUnstageVolumeResponse*) override {
    Note("NodeUnstageVolume " + q->volume_id());
    return Status::OK;
  }
  Status NodePublishVolume(ServerContext*, const csi::v1::NodePublishVolumeRequest* q, csi::v1::NodePublishVolumeResponse*) override {
    // The target path is recorded so that a test can compare it with what PublishPath computes for
    // the Pod's uid and the volume.
    Note("NodePublishVolume " + q->volume_id() + " " + q->target_path());
    return Status::OK;
  }
  Status NodeUnpublishVolume(ServerContext*, const csi::v1::NodeUnpublishVolumeRequest* q, csi::v1::NodeUnpublishVolumeResponse*) override {
    Note("NodeUnpublishVolume " + q->volume_id());
    return Status::OK;
  }
  Status NodeExpandVolume(ServerContext*, const csi::v1::NodeExpandVolumeRequest* q, csi::v1::NodeExpandVolumeResponse*) override {
    Note("NodeExpandVolume " + q->volume_id() + " " + q->volume_path());
    return Status::OK;
  }
};

// Gives each test its own API server, driver, socket directory and Sidecars, since gtest builds a
// new fixture per test. A test seeds objects, runs passes by hand, then checks both the driver's
// call list and the objects left in the simulator.
class SidecarsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.Start());
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a string literal. The short path also helps the socket stay within the small length limit of
    // Unix socket addresses.
    char tmpl[] = "/tmp/csi-sidecars-XXXXXX";
    dir = mkdtemp(tmpl);
    grpc::ServerBuilder b;
    b.AddListeningPort("unix://" + dir + "/csi.sock", grpc::InsecureServerCredentials());
    // FakeDriver inherits from three generated services, each with its own grpc::Service base, so
    // a plain pointer to it would be ambiguous. The casts choose one base per registration.
    b.RegisterService(static_cast<csi::v1::Identity::Service*>(&driver));
    b.RegisterService(static_cast<csi::v1::Controller::Service*>(&driver));
    b.RegisterService(static_cast<csi::v1::Node::Service*>(&driver));
    server = b.BuildAndStart();
    ASSERT_TRUE(server);
    kube::RestConfig cfg = testsupport::SimConfig(sim);
    cs = *kube::Clientset::NewForConfig(cfg);
    auto ch = grpc::CreateChannel("unix://" + dir + "/csi.sock", grpc::InsecureChannelCredentials());
    Options o;
    o.node_name = "node-1";
    o.kubelet_dir = dir + "/kubelet";
    // Time moves only when a test calls Step on this clock, which is what makes the retry delays
    // exact.
    o.clock = clock;
    // One channel can serve for both arguments because the one server carries all three CSI
    // services.
    sc = std::make_unique<Sidecars>(o, cs, ch, ch);
    // Needs the driver to be listening already, since the driver's name and node ID are fetched
    // from it. It also comes before the first pass in each test.
    ASSERT_TRUE(sc->Init(bg));
    Seed(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"ns"}})");
    // No reclaimPolicy is given, and the tests expect Delete for its volumes. Of the two
    // parameters, one is meant for the driver and the other, with the csi.storage.k8s.io/ prefix,
    // for the sidecars.
    Seed(R"({"apiVersion":"storage.k8s.io/v1","kind":"StorageClass","metadata":{"name":"fast"},
             "provisioner":"fake.csi.example","allowVolumeExpansion":true,
             "parameters":{"fake.csi.example/disk-offering-id":"do-1","csi.storage.k8s.io/fstype":"xfs"}})");
    // Differs from "fast" in two ways that tests rely on: volumes outlive their claims, and claims
    // may not grow because allowVolumeExpansion is absent.
    Seed(R"({"apiVersion":"storage.k8s.io/v1","kind":"StorageClass","metadata":{"name":"keep"},
             "provisioner":"fake.csi.example","reclaimPolicy":"Retain"})");
    Seed(R"({"apiVersion":"storage.k8s.io/v1","kind":"StorageClass","metadata":{"name":"other"},
             "provisioner":"someone.else"})");
  }
  void TearDown() override {
    // The Sidecars go first because they use the clientset and the channels. The server stops
    // next, and the directory with its socket is removed last.
    sc.reset();
    cs.reset();
    server->Shutdown();
    std::filesystem::remove_all(dir);
  }
  void Seed(const std::string& text) { ASSERT_TRUE(sim.Seed(Json::parse(text))); }
  // Each round must succeed as a whole. A failed ASSERT leaves this helper but not the calling
  // test, and a test that expects provisioning to fail calls SyncOnce itself.
  void Pass(int n = 1) {
    for (int i = 0; i < n; ++i) {
      auto st = sc->SyncOnce(bg);
      ASSERT_TRUE(st) << st.error().Message();
    }
  }
  // The text in extra lands inside spec, right after resources, so it must begin with a comma, as
  // the dataSource of the "restored" claim does.
  void Claim(const std::string& name, const std::string& cls, const std::string& size, const std::string& extra = "") {
    Seed(R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"name":")" + name +
         R"(","namespace":"ns"},"spec":{"storageClassName":")" + cls +
         R"(","accessModes":["ReadWriteOnce"],"resources":{"requests":{"storage":")" + size + "\"}}" + extra + "}}");
  }
  // An object that does not exist comes back as JSON null. Indexing further into null gives null
  // again, so a missing field shows up as a failed comparison and not as a crash.
  nlohmann::json Get(const std::string& resource, const std::string& ns, const std::string& name) {
    return sim.Get(resource, ns, name).value_or(nullptr);
  }
  // The claim must still exist: turning the null of a missing one into a string throws. Tests
  // therefore fetch the uid before they delete the claim.
  std::string Uid(const std::string& name) { return Get("persistentvolumeclaims", "ns", name)["metadata"]["uid"]; }

  kubesim::Server sim;
  std::shared_ptr<kube::FakeClock> clock = std::make_shared<kube::FakeClock>();
  FakeDriver driver;
  std::unique_ptr<grpc::Server> server;
  std::string dir;
  std::shared_ptr<kube::Clientset> cs;
  std::unique_ptr<Sidecars> sc;
  base::Context bg = base::Context::Background();
};

TEST(Quantities, ParseAndFormat) {
  // Suffixes with an "i" count in powers of 1024 and the others in powers of 1000, so "1Gi" is
  // 1073741824 while "2G" is 2000000000. A bare number is bytes, and zero is valid.
  struct Case {
    const char* text;
    std::int64_t bytes;
  } cases[] = {{"1Gi", 1LL << 30}, {"500Mi", 500LL << 20}, {"2G", 2000000000}, {"1073741824", 1LL << 30}, {"0", 0}};
  for (const auto& c : cases) {
    auto v = ParseQuantity(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, c.bytes) << c.text;
  }
  // Refused are empty text, a suffix without digits, fractions, signs, unknown suffixes and
  // overflow: 99999999999 times 2^50 is about 1.1e26, far above the int64 limit of about 9.2e18.
  for (const char* bad : {"", "Gi", "1.5Gi", "-1", "1Xi", "99999999999Pi"}) EXPECT_FALSE(ParseQuantity(bad)) << bad;
  // Formatting uses a binary suffix where the value divides evenly, so 3 * 2^20 becomes "3Mi",
  // whereas 1000 is no multiple of 1024 and stays a plain number.
  EXPECT_EQ(FormatQuantity(1LL << 30), "1Gi");
  EXPECT_EQ(FormatQuantity(3LL << 20), "3Mi");
  EXPECT_EQ(FormatQuantity(1000), "1000");
}

TEST_F(SidecarsTest, InitRegistersTheNode) {
  EXPECT_EQ(sc->DriverName(), "fake.csi.example");
  EXPECT_EQ(sc->NodeID(), "vm-1");
  auto n = Get("csinodes", "", "node-1");
  ASSERT_FALSE(n.is_null());
  EXPECT_EQ(n["spec"]["drivers"][0]["nodeID"], "vm-1");
  // The CSINode lists the key of the topology segment; its value "z1" appears later, in the node
  // affinity of volumes.
  EXPECT_EQ(n["spec"]["drivers"][0]["topologyKeys"][0], "topology.fake.csi.example/zone");
}

TEST_F(SidecarsTest, ClaimsAreProvisionedBoundAndReclaimed) {
  Claim("data", "fast", "1Gi");
  Claim("kept", "keep", "2Gi");
  Claim("foreign", "other", "1Gi");
  Pass();
  std::string uid = Uid("data");
  // Names chain from the claim: uid U gives the PersistentVolume "pvc-U", which is also the name
  // sent to the driver, whose handle then reads "vol-pvc-U".
  std::string pv_name = "pvc-" + uid;
  {
    std::lock_guard<std::mutex> g(driver.mu);
    EXPECT_EQ(driver.last_create.capacity_range().required_bytes(), 2LL << 30);  // the last claim made
  }
  auto pv = Get("persistentvolumes", "", pv_name);
  ASSERT_FALSE(pv.is_null());
  EXPECT_EQ(pv["spec"]["csi"]["volumeHandle"], "vol-" + pv_name);
  EXPECT_EQ(pv["spec"]["csi"]["fsType"], "xfs");
  EXPECT_EQ(pv["spec"]["capacity"]["storage"], "1Gi");
  EXPECT_EQ(pv["spec"]["persistentVolumeReclaimPolicy"], "Delete");
  EXPECT_EQ(pv["spec"]["claimRef"]["uid"], uid);
  EXPECT_EQ(pv["status"]["phase"], "Bound");
  // The zone comes from the topology in the CreateVolume answer, so Pods are limited to nodes that
  // can reach the volume.
  EXPECT_EQ(pv["spec"]["nodeAffinity"]["required"]["nodeSelectorTerms"][0]["matchExpressions"][0]["values"][0], "z1");
  auto pvc = Get("persistentvolumeclaims", "ns", "data");
  EXPECT_EQ(pvc["spec"]["volumeName"], pv_name);
  EXPECT_EQ(pvc["status"]["phase"], "Bound");
  EXPECT_EQ(pvc["status"]["capacity"]["storage"], "1Gi");
  EXPECT_TRUE(Get("persistentvolumeclaims", "ns", "foreign")["spec"]["volumeName"].is_null());
  // One call each for "data" and "kept"; "foreign" belongs to another provisioner and adds none.
  EXPECT_EQ(driver.Calls().size(), 2u);

  // The driver gets the class parameters meant for it only.
  Claim("third", "fast", "1Gi");
  Pass();
  {
    std::lock_guard<std::mutex> g(driver.mu);
    EXPECT_EQ(driver.last_create.parameters().size(), 1u);
    EXPECT_EQ(driver.last_create.parameters().at("fake.csi.example/disk-offering-id"), "do-1");
    // The fstype parameter, withheld from the driver's parameters, arrives as the file system of
    // the mount capability instead.
    EXPECT_EQ(driver.last_create.volume_capabilities(0).mount().fs_type(), "xfs");
  }
  driver.Clear();
  Pass();
  EXPECT_TRUE(driver.Calls().empty()) << "a bound claim is left alone";

  // A volume bound by name (no claim uid) or not made here is never deleted.
  Seed(R"({"apiVersion":"v1","kind":"PersistentVolume","metadata":{"name":"static"},
           "spec":{"capacity":{"storage":"1Gi"},"persistentVolumeReclaimPolicy":"Delete",
                   "claimRef":{"namespace":"ns","name":"gone"},
                   "csi":{"driver":"fake.csi.example","volumeHandle":"vol-static"}}})");
  // Claims go: Delete deletes the volume, Retain releases it.
  std::string kept_pv = "pvc-" + Uid("kept");
  ASSERT_TRUE(cs->PersistentVolumeClaims("ns").Delete(bg, "data"));
  ASSERT_TRUE(cs->PersistentVolumeClaims("ns").Delete(bg, "kept"));
  Pass();
  // Exactly one deletion is expected, so this also proves that neither the retained volume nor the
  // static one reached the driver.
  EXPECT_EQ(driver.Calls(), std::vector<std::string>{"DeleteVolume vol-" + pv_name});
  EXPECT_TRUE(Get("persistentvolumes", "", pv_name).is_null());
  EXPECT_EQ(Get("persistentvolumes", "", kept_pv)["status"]["phase"], "Released");
  EXPECT_FALSE(Get("persistentvolumes", "", "static").is_null());
}

TEST_F(SidecarsTest, FailedProvisioningIsAnEventAndRetriedWithBackoff) {
  driver.fail_create = true;
  Claim("data", "fast", "1Gi");
  auto creates = [&] {
    int n = 0;
    // rfind with position 0 is a starts-with test, and its bool result adds 0 or 1.
    for (const auto& c : driver.Calls()) n += c.rfind("CreateVolume", 0) == 0;
    return n;
  };
  // Tries at 0 s, 1 s, 3 s, 7 s: the delay doubles.
  std::vector<int> tries;
  // SyncOnce is called directly because Pass would assert success. Counting comes before the clock
  // step, so entry t holds the tries made up to second t: after the try at 3 s the delay is 4 s,
  // hence the count stays 3 until 7 s.
  for (int t = 0; t <= 7; ++t) {
    (void)sc->SyncOnce(bg);
    tries.push_back(creates());
    clock->Step(std::chrono::seconds(1));
  }
  EXPECT_EQ(tries, (std::vector<int>{1, 2, 2, 3, 3, 3, 3, 4}));
  EXPECT_TRUE(sim.List("persistentvolumes").empty());
  bool seen = false;
  // Events are awaited in real time, unlike the rest: up to 200 rounds of 10 ms, about two
  // seconds, and the loop ends as soon as the event is found.
  for (int i = 0; i < 200 && !seen; ++i) {
    for (const auto& e : sim.List("events", "ns"))
      seen = seen || (e["reason"] == "ProvisioningFailed" &&
                      e["message"].get<std::string>().find("no such disk offering") != std::string::npos &&
                      e["involvedObject"]["name"] == "data");
    if (!seen) usleep(10000);
  }
  EXPECT_TRUE(seen);
  driver.fail_create = false;
  // The fourth try was at 7 s, so the next delay of 8 s ends at 15 s. The loop left the clock at 8
  // s, and this step takes it to 16 s, just past that point.
  clock->Step(std::chrono::seconds(8));
  Pass();
  EXPECT_EQ(Get("persistentvolumeclaims", "ns", "data")["status"]["phase"], "Bound");
}

TEST_F(SidecarsTest, PodsGetVolumesAttachedStagedPublishedAndBackInOrder) {
  Claim("data", "fast", "1Gi");
  Pass();
  std::string pv = "pvc-" + Uid("data");
  std::string vol = "vol-" + pv;
  Seed(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"app","namespace":"ns","uid":"pod-uid-1"},
           "spec":{"nodeName":"node-1","volumes":[{"name":"d","persistentVolumeClaim":{"claimName":"data"}}]},
           "status":{"phase":"Pending"}})");
  Seed(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"elsewhere","namespace":"ns","uid":"pod-uid-2"},
           "spec":{"nodeName":"node-2","volumes":[{"name":"d","persistentVolumeClaim":{"claimName":"data"}}]},
           "status":{"phase":"Pending"}})");
  Seed(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"far","namespace":"ns","uid":"pod-uid-3"},
           "spec":{"nodeName":"node-3","volumes":[{"name":"d","persistentVolumeClaim":{"claimName":"data"}}]}})");
  // A uid that would lead out of the kubelet directory is never used in a path.
  Seed(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"sly","namespace":"ns","uid":"../../x"},
           "spec":{"nodeName":"node-1","volumes":[{"name":"d","persistentVolumeClaim":{"claimName":"data"}}]}})");
  // node-2 has no node agent of the driver but a provider ID; node-3 has neither.
  Seed(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"node-2"},"spec":{"providerID":"external-ombrix://vm-2"}})");
  Seed(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"node-3"},"spec":{}})");
  driver.Clear();
  // A single pass has to carry the volume through attach, stage and publish, and each step needs
  // the one before it.
  Pass();
  std::string target = sc->PublishPath("pod-uid-1", pv);
  // "vm-1" comes from the driver's registration of node-1, "vm-2" from the end of node-2's
  // provider ID. The Pod "sly" adds no publish call of its own.
  EXPECT_EQ(driver.Calls(), (std::vector<std::string>{"ControllerPublishVolume " + vol + " vm-1",
                                                      "NodeStageVolume " + vol + " device 1",
                                                      "NodePublishVolume " + vol + " " + target,
                                                      "ControllerPublishVolume " + vol + " vm-2"}))
      << "only the node agent's own node is staged; node-3 cannot be reached";
  EXPECT_TRUE(std::filesystem::is_directory(sc->StagingPath(pv)));
  EXPECT_EQ(Get("pods", "ns", "app")["status"]["phase"], "Running");
  EXPECT_EQ(Get("pods", "ns", "elsewhere")["status"]["phase"], "Pending");
  auto vas = sim.List("volumeattachments");
  // One attachment per pair of volume and node: node-1 and node-2 have one each, and node-3 has
  // none.
  ASSERT_EQ(vas.size(), 2u);
  for (const auto& va : vas) {
    EXPECT_EQ(va["spec"]["attacher"], "fake.csi.example");
    EXPECT_EQ(va["spec"]["source"]["persistentVolumeName"], pv);
    EXPECT_EQ(va["status"]["attached"], true);
  }
  // A restarted stand-in knows again what is attached, staged and published.
  Options o;
  o.node_name = "node-1";
  o.kubelet_dir = dir + "/kubelet";
  // The new object starts with empty memory and shares the API server and the kubelet directory
  // with the old one, so what it knows about earlier work must be read back from outside itself.
  sc = std::make_unique<Sidecars>(o, cs, grpc::CreateChannel("unix://" + dir + "/csi.sock", grpc::InsecureChannelCredentials()),
                                  grpc::CreateChannel("unix://" + dir + "/csi.sock", grpc::InsecureChannelCredentials()));
  ASSERT_TRUE(sc->Init(bg));
  driver.Clear();
  Pass();
  EXPECT_TRUE(driver.Calls().empty());

  ASSERT_TRUE(cs->Pods("ns").Delete(bg, "app"));
  Pass();
  // Teardown runs in the reverse order of setup, since a volume must not be detached while it is
  // still staged. "sly" still names node-1 but does not hold the volume there.
  EXPECT_EQ(driver.Calls(), (std::vector<std::string>{"NodeUnpublishVolume " + vol, "NodeUnstageVolume " + vol,
                                                      "ControllerUnpublishVolume " + vol + " vm-1"}));
  EXPECT_EQ(sim.List("volumeattachments").size(), 1u) << "node-2's Pod still uses the volume";
  // The parent is checked, not just the target, so the per-volume directory above the mount point
  // must be gone too.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(sc->PublishPath("pod-uid-1", pv)).parent_path()));
}

TEST_F(SidecarsTest, ConflictingWritesAreSentAgain) {
  // Three patches are refused with a conflict. The single pass below must resend them itself,
  // because Pass fails on any error from SyncOnce.
  sim.InjectFault({.type = kubesim::FaultType::kConflict, .verb = "patch", .times = 3});
  Claim("data", "fast", "1Gi");
  Pass();
  EXPECT_EQ(Get("persistentvolumeclaims", "ns", "data")["status"]["phase"], "Bound");
  EXPECT_EQ(Get("persistentvolumes", "", "pvc-" + Uid("data"))["status"]["phase"], "Bound");
}

TEST_F(SidecarsTest, ClaimsOfMissingClassesAreToldOnce) {
  Claim("lost", "missing-class", "1Gi");
  // Three passes over the same missing class must all succeed, so an unknown class counts as a
  // state of the claim and not as an error of the pass.
  Pass(3);
  EXPECT_TRUE(driver.Calls().empty());
  std::vector<nlohmann::json> found;
  for (int i = 0; i < 200 && found.empty(); ++i) {
    for (const auto& e : sim.List("events", "ns"))
      if (e["reason"] == "ProvisioningFailed") found.push_back(e);
    if (found.empty()) usleep(10000);
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["message"], "storageclass.storage.k8s.io \"missing-class\" not found");
  // Repeats of an event can be folded into one object with a higher count, so the count is checked
  // as well as the number of objects.
  EXPECT_EQ(found[0]["count"], 1);
  EXPECT_EQ(found[0]["type"], "Warning");
}

TEST_F(SidecarsTest, GrowingClaimsExpandVolumeThenFileSystem) {
  Claim("data", "fast", "1Gi");
  Pass();
  std::string pv = "pvc-" + Uid("data");
  std::string vol = "vol-" + pv;
  Seed(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"app","namespace":"ns","uid":"pod-uid-1"},
           "spec":{"nodeName":"node-1","volumes":[{"name":"d","persistentVolumeClaim":{"claimName":"data"}}]}})");
  // Publishes the volume for the Pod first, because the later NodeExpandVolume call needs a
  // published path to work on.
  Pass();
  driver.Clear();
  ASSERT_TRUE(cs->PersistentVolumeClaims("ns").Patch(
      bg, "data", kube::PatchType::kMergePatch, R"({"spec":{"resources":{"requests":{"storage":"2Gi"}}}})"));
  // The first pass grows the volume at the driver and updates the PersistentVolume. The claim's
  // status keeps the old size and gains a condition, as the file system is still 1Gi.
  Pass();
  EXPECT_EQ(Get("persistentvolumes", "", pv)["spec"]["capacity"]["storage"], "2Gi");
  auto pvc = Get("persistentvolumeclaims", "ns", "data");
  EXPECT_EQ(pvc["status"]["capacity"]["storage"], "1Gi") << "the file system has not grown yet";
  EXPECT_EQ(pvc["status"]["conditions"][0]["type"], "FileSystemResizePending");
  // The second pass does the node's half; only then does the claim report 2Gi and lose its
  // conditions.
  Pass();
  EXPECT_EQ(driver.Calls(), (std::vector<std::string>{"ControllerExpandVolume " + vol + " " + std::to_string(2LL << 30),
                                                      "NodeExpandVolume " + vol + " " + sc->PublishPath("pod-uid-1", pv)}));
  pvc = Get("persistentvolumeclaims", "ns", "data");
  EXPECT_EQ(pvc["status"]["capacity"]["storage"], "2Gi");
  EXPECT_FALSE(pvc["status"].contains("conditions"));
  // A class without expansion: the API server refuses the growth.
  Claim("fixed", "keep", "1Gi");
  Pass();
  auto grown = cs->PersistentVolumeClaims("ns").Patch(
      bg, "fixed", kube::PatchType::kMergePatch, R"({"spec":{"resources":{"requests":{"storage":"5Gi"}}}})");
  ASSERT_FALSE(grown);
  EXPECT_TRUE(kube::IsInvalid(grown.error())) << grown.error().Message();
}

TEST_F(SidecarsTest, ContentsGetSnapshotsRestoresAndDeletion) {
  Claim("data", "fast", "1Gi");
  Pass();
  std::string vol = "vol-pvc-" + Uid("data");
  Seed(R"({"apiVersion":"snapshot.storage.k8s.io/v1","kind":"VolumeSnapshotClass","metadata":{"name":"snaps"},
           "driver":"fake.csi.example","deletionPolicy":"Delete",
           "parameters":{"k":"v","csi.storage.k8s.io/snapshotter-secret-name":"s"}})");
  auto content = [&](const std::string& name, const std::string& policy, const std::string& snap_uid) {
    Seed(R"({"apiVersion":"snapshot.storage.k8s.io/v1","kind":"VolumeSnapshotContent","metadata":{"name":")" + name +
         R"(","finalizers":["snapshot.storage.kubernetes.io/volumesnapshotcontent-bound-protection"]},
           "spec":{"driver":"fake.csi.example","deletionPolicy":")" + policy +
         R"(","volumeSnapshotClassName":"snaps","source":{"volumeHandle":")" + vol +
         R"("},"volumeSnapshotRef":{"name":"s-)" + name + R"(","namespace":"ns","uid":")" + snap_uid + R"("}}})");
  };
  content("c-del", "Delete", "u1");
  content("c-keep", "Retain", "u2");
  driver.Clear();
  Pass();
  EXPECT_EQ(driver.Calls(), (std::vector<std::string>{"CreateSnapshot snapshot-u1 " + vol, "CreateSnapshot snapshot-u2 " + vol}));
  {
    std::lock_guard<std::mutex> g(driver.mu);
    // Of the class's two parameters just "k" is passed on; the one naming a secret is held back.
    EXPECT_EQ(driver.last_snapshot.parameters().size(), 1u);
  }
  auto st = Get("volumesnapshotcontents", "", "c-del")["status"];
  EXPECT_EQ(st["snapshotHandle"], "snap-snapshot-u1");
  EXPECT_EQ(st["readyToUse"], true);
  EXPECT_EQ(st["restoreSize"], 1 << 30);
  // 1700000000 seconds times 10^9, plus the 5 nanoseconds from the fake driver.
  EXPECT_EQ(st["creationTime"], 1700000000000000005LL);
  driver.Clear();
  Pass();
  EXPECT_TRUE(driver.Calls().empty()) << "a ready content is left alone";

  // A claim restores from a ready snapshot, and waits while it is not.
  Seed(R"({"apiVersion":"snapshot.storage.k8s.io/v1","kind":"VolumeSnapshot","metadata":{"name":"s1","namespace":"ns"},
           "spec":{"source":{"persistentVolumeClaimName":"data"}},
           "status":{"boundVolumeSnapshotContentName":"c-del","readyToUse":false}})");
  Claim("restored", "fast", "1Gi",
        R"(,"dataSource":{"apiGroup":"snapshot.storage.k8s.io","kind":"VolumeSnapshot","name":"s1"})");
  Pass();
  EXPECT_TRUE(driver.Calls().empty());
  // The flag is set by hand through the status subresource. The pass that follows provisions
  // without any clock step, so waiting for a snapshot starts no retry delay.
  ASSERT_TRUE(cs->Resource<VolumeSnapshot>("ns").Patch(bg, "s1", kube::PatchType::kMergePatch,
                                                        R"({"status":{"readyToUse":true}})", {}, {"status"}));
  Pass();
  {
    std::lock_guard<std::mutex> g(driver.mu);
    // The ID is found through two objects: claim "restored" names snapshot "s1", whose status
    // names content "c-del", whose status holds the handle.
    EXPECT_EQ(driver.last_create.volume_content_source().snapshot().snapshot_id(), "snap-snapshot-u1");
  }
  EXPECT_EQ(Get("persistentvolumeclaims", "ns", "restored")["status"]["phase"], "Bound");

  // Deletion: a bound content waits until it is marked as deleted with its snapshot; then the
  // snapshot goes under Delete only, and the finalizer under both.
  ASSERT_TRUE(cs->Resource<VolumeSnapshotContent>().Delete(bg, "c-del"));
  ASSERT_TRUE(cs->Resource<VolumeSnapshotContent>().Delete(bg, "c-keep"));
  driver.Clear();
  Pass();
  EXPECT_TRUE(driver.Calls().empty());
  EXPECT_FALSE(Get("volumesnapshotcontents", "", "c-del").is_null());
  for (const char* name : {"c-del", "c-keep"})
    ASSERT_TRUE(cs->Resource<VolumeSnapshotContent>().Patch(
        bg, name, kube::PatchType::kMergePatch,
        R"({"metadata":{"annotations":{"snapshot.storage.kubernetes.io/volumesnapshot-being-deleted":"yes"}}})"));
  Pass();
  // "c-keep" has the policy Retain, so its snapshot stays with the driver although the content
  // object itself disappears.
  EXPECT_EQ(driver.Calls(), std::vector<std::string>{"DeleteSnapshot snap-snapshot-u1"});
  EXPECT_TRUE(Get("volumesnapshotcontents", "", "c-del").is_null());
  EXPECT_TRUE(Get("volumesnapshotcontents", "", "c-keep").is_null());
}

}  // namespace
}  // namespace csisidecars
