// The controller frame against kube-sim in process: informers, listers, queues, workers and the
// REST clientset together. The test acts as the snapshot sidecar where a road needs it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "testsupport/eventually.h"
#include "testsupport/kube_sim.h"
#include "kube/client.h"
#include "kube/workqueue.h"
#include "kubesim/server.h"
#include "snapshot/client/informers.h"
#include "snapshot/client/register.h"
#include "snapshot/client/rest.h"
#include "snapshot/pkg/common-controller/frame.h"
#include "snapshot/pkg/metrics/metrics.h"
#include "snapshot/pkg/utils/util.h"

namespace tarnwick {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Shared by the seeded volume, both classes and the contents the tests make, so that objects meant
// to belong together agree on their driver.
constexpr const char* kDriver = "csi.ombrix.example";

using testsupport::Eventually;

// Finalizers that are absent arrive here as null, because operator[] on a mutable json object
// inserts null for a missing key. The array test turns that into false.
bool Has(const json& list, const std::string& v) {
  if (!list.is_array()) return false;
  for (const auto& e : list)
    if (e == v) return true;
  return false;
}

// Runs the real controller on a thread against a simulator that holds one bound claim and two
// classes. Tests create objects straight in the simulator, play the sidecar through CutSnapshot
// and ReleaseContent, and judge the outcome by the server's state, which Snap and Content read.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start());
    (void)v1::AddToScheme(v1::SharedScheme());
    kube::RestConfig cfg = testsupport::SimConfig(sim_);
    kubeClient_ = *kube::Clientset::NewForConfig(cfg);
    snapClient_ = *clientset::Clientset::NewForConfig(cfg);
    Seed();
  }
  void TearDown() override {
    // Run returns once this context is cancelled, so the join has to come after it. The thread may
    // have been joined already, as in StopBeforeTheCachesSyncStartsNoWorker, and joining it twice
    // would throw.
    stop_();
    if (runner_.joinable()) runner_.join();
    // The informers' handlers call into the controller: they end before it goes.
    if (factory_) factory_->Shutdown();
    if (coreFactory_) coreFactory_->Shutdown();
    ctrl_.reset();
    factory_.reset();
    coreFactory_.reset();
    // Closing the clients' connections first lets the server stop at once.
    kubeClient_.reset();
    snapClient_.reset();
    sim_.Stop();
  }

  // The volume and the claim name each other: pv-1 has claim-1 in its claimRef, and claim-1 has
  // pv-1 as its volumeName and is Bound. A snapshot of claim-1 is resolved through this pair to
  // the handle vol-1.
  void Seed() {
    ASSERT_TRUE(sim_.Create("persistentvolumes", json{{"apiVersion", "v1"}, {"kind", "PersistentVolume"},
                                                       {"metadata", {{"name", "pv-1"}}},
                                                       {"spec",
                                                        {{"capacity", {{"storage", "10Gi"}}},
                                                         {"csi", {{"driver", kDriver}, {"volumeHandle", "vol-1"}}},
                                                         {"claimRef", {{"namespace", "ns1"}, {"name", "claim-1"}}}}}}));
    ASSERT_TRUE(sim_.Create("persistentvolumeclaims",
                            json{{"apiVersion", "v1"}, {"kind", "PersistentVolumeClaim"},
                                 {"metadata", {{"name", "claim-1"}, {"namespace", "ns1"}}},
                                 {"spec", {{"volumeName", "pv-1"}, {"accessModes", {"ReadWriteOnce"}}}},
                                 {"status", {{"phase", "Bound"}}}}));
    for (const char* policy : {"Delete", "Retain"}) {
      json cls{{"apiVersion", "snapshot.storage.k8s.io/v1"}, {"kind", "VolumeSnapshotClass"},
               {"metadata", {{"name", std::string(policy) == "Delete" ? "class-delete" : "class-retain"}}},
               {"driver", kDriver}, {"deletionPolicy", policy}};
      // Only class-delete is marked as the default. A snapshot without a class therefore ends
      // under the Delete policy, and a test that wants Retain has to name class-retain.
      if (std::string(policy) == "Delete") cls["metadata"]["annotations"][utils::IsDefaultSnapshotClassAnnotation] = "true";
      auto r = sim_.Create("volumesnapshotclasses", cls);
      ASSERT_TRUE(r) << r.error().Message();
    }
  }

  // What a test may vary about one controller run. With a base of 5 ms and a cap of 100 ms, a key
  // that keeps failing waits 5, 10, 20, 40, 80 and then 100 ms each time, so convergence is not
  // slowed by long delays. A resync of ten minutes keeps periodic passes out of a test that does
  // not ask for them.
  struct Setup {
    std::chrono::nanoseconds resync = 10min;
    std::chrono::nanoseconds retryBase = 5ms, retryMax = 100ms;  // the queues' back-off
    int workers = 2;
    controller::FrameOptions frame;
  };
  // Builds the controller on both factories and only then starts them. The informers have to be
  // requested first, since a shared factory in the client-go manner starts those it already knows
  // of.
  void StartController(Setup s) {
    factory_ = std::make_shared<informers::SharedInformerFactory>(snapClient_, s.resync);
    coreFactory_ = std::make_shared<kube::SharedInformerFactory>(kubeClient_, s.resync);
    auto pvc = coreFactory_->InformerFor<kube::PersistentVolumeClaim>();
    metrics_ = metrics::NewMetricsManager();
    ctrl_ = controller::NewCSISnapshotCommonController(
        snapClient_, kubeClient_, factory_->Snapshot().V1().VolumeSnapshots(),
        factory_->Snapshot().V1().VolumeSnapshotContents(), factory_->Snapshot().V1().VolumeSnapshotClasses(), pvc,
        nullptr, metrics_.get(), s.resync,
        std::make_unique<kube::ItemExponentialFailureRateLimiter>(s.retryBase, s.retryMax),
        std::make_unique<kube::ItemExponentialFailureRateLimiter>(s.retryBase, s.retryMax), false, false,
        std::move(s.frame));
    factory_->Start(stopCtx_);
    coreFactory_->Start(stopCtx_);
    // Run blocks until the context ends and so gets its own thread. The worker count is copied
    // into the lambda because s is gone when this method returns.
    runner_ = std::thread([this, workers = s.workers] { ctrl_->Run(workers, stopCtx_); });
  }
  void StartController(std::chrono::nanoseconds resync = 10min) { StartController(Setup{.resync = resync}); }

  // Both readers ask the simulator's store and not an informer cache, so they show what was really
  // written. Contents belong to no namespace, hence the empty one.
  std::optional<json> Snap(const std::string& name) const { return sim_.Get("volumesnapshots", "ns1", name); }
  std::optional<json> Content(const std::string& name) const { return sim_.Get("volumesnapshotcontents", "", name); }

  // The sidecar's status write for a bound content; retried while the controller writes too.
  void CutSnapshot(const std::string& contentName) {
    EditContent(contentName, true, [](v1::VolumeSnapshotContent& c) {
      v1::VolumeSnapshotContentStatus st;
      st.snapshotHandle = "snap-handle-1";
      // Nanoseconds since the epoch: 1'700'000'000 seconds is 2023-11-14T22:13:20Z. The fraction
      // behind it lets a test show that the snapshot's status carries whole seconds.
      st.creationTime = 1'700'000'000'123'456'789;
      // 10 times 2^30 bytes, which the snapshot's status shows as "10Gi".
      st.restoreSize = 10737418240;
      st.readyToUse = true;
      c.status = st;
    });
  }
  // The sidecar's removal of the bound finalizer of a content being deleted.
  void ReleaseContent(const std::string& contentName) {
    // A deleted object stays in the store, only marked, until its last finalizer is gone. This
    // write is therefore what lets the content disappear.
    EditContent(contentName, false, [](v1::VolumeSnapshotContent& c) {
      std::erase(c.metadata.finalizers, std::string(utils::VolumeSnapshotContentFinalizer));
    });
  }
  // Reads, changes and writes under optimistic concurrency. Each attempt starts from a fresh Get,
  // so fn may run up to 50 times on different versions and must not depend on running once. A
  // conflict is retried; any other error fails the test. The status flag picks the subresource,
  // because a plain update does not carry status changes.
  void EditContent(const std::string& name, bool status, const std::function<void(v1::VolumeSnapshotContent&)>& fn) {
    auto contents = snapClient_->SnapshotV1().VolumeSnapshotContents();
    const auto ctx = base::Context::Background();
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto c = contents->Get(ctx, name, {});
      // A failed ASSERT in a helper leaves the helper only: the failure is recorded and the
      // calling test goes on.
      ASSERT_TRUE(c) << c.error().Message();
      fn(*c);
      auto w = status ? contents->UpdateStatus(ctx, *c, {}) : contents->Update(ctx, *c, {});
      if (w) return;
      ASSERT_TRUE(apierrors::IsConflict(w.error())) << w.error().Message();
    }
    FAIL() << "content " << name << " kept conflicting";
  }

  std::vector<std::string> EventReasons() const {
    std::vector<std::string> out;
    for (const auto& e : sim_.List("events", "ns1")) out.push_back(e.value("reason", ""));
    return out;
  }

  // Declared first and so destroyed last, after the clients, factories and controller that talk to
  // it.
  kubesim::Server sim_;
  std::shared_ptr<kube::Clientset> kubeClient_;
  std::shared_ptr<clientset::Clientset> snapClient_;
  std::shared_ptr<informers::SharedInformerFactory> factory_;
  std::shared_ptr<kube::SharedInformerFactory> coreFactory_;
  std::unique_ptr<metrics::operationMetricsManager> metrics_;
  std::unique_ptr<controller::CommonController> ctrl_;
  // Holds the context and its cancel function together. The next two members are references into
  // this pair, so it has to be declared before them.
  std::pair<base::Context, base::Context::CancelFunc> stopPair_ = base::Context::Background().WithCancel();
  base::Context& stopCtx_ = stopPair_.first;
  base::Context::CancelFunc& stop_ = stopPair_.second;
  std::thread runner_;
};

// Follows one snapshot of the default class from its creation to its removal. The test does both
// sidecar steps itself, the cut and the release, so the controller stops before each and its state
// can be checked there.
TEST_F(ClusterTest, DynamicSnapshotUnderDeleteGoesTheWholeRoad) {
  StartController();
  auto created = sim_.Create("volumesnapshots",
                             json{{"apiVersion", "snapshot.storage.k8s.io/v1"}, {"kind", "VolumeSnapshot"},
                                  {"metadata", {{"name", "snap-1"}, {"namespace", "ns1"}}},
                                  {"spec", {{"source", {{"persistentVolumeClaimName", "claim-1"}}}}}});
  ASSERT_TRUE(created);
  // The content's name is built from the snapshot's UID, not from its name. The test can therefore
  // work it out before the content exists.
  const std::string uid = (*created)["metadata"]["uid"];
  const std::string contentName = "snapcontent-" + uid;

  // The default class is written, a content is made for the claim's volume and bound.
  ASSERT_TRUE(Eventually([&] { return Content(contentName).has_value(); }));
  auto content = *Content(contentName);
  EXPECT_EQ(content["spec"]["source"]["volumeHandle"], "vol-1");
  EXPECT_EQ(content["spec"]["driver"], kDriver);
  EXPECT_EQ(content["spec"]["deletionPolicy"], "Delete");
  EXPECT_EQ(content["spec"]["volumeSnapshotRef"]["uid"], uid);
  // The snapshot named no class, so the default one was written into its spec. No wait is needed:
  // by the time the content exists, that write must have been made.
  EXPECT_EQ((*Snap("snap-1"))["spec"]["volumeSnapshotClassName"], "class-delete");
  // Finalizers may come in later writes than the content itself, so each of them is waited for.
  ASSERT_TRUE(Eventually([&] {
    auto c = Content(contentName);
    return c && Has((*c)["metadata"]["finalizers"], utils::VolumeSnapshotContentFinalizer);
  }));
  // The claim is held as well while its snapshot is being cut, so that the source cannot go away
  // halfway.
  ASSERT_TRUE(Eventually([&] {
    auto claim = sim_.Get("persistentvolumeclaims", "ns1", "claim-1");
    return claim && Has((*claim)["metadata"]["finalizers"], utils::PVCFinalizer);
  }));

  CutSnapshot(contentName);
  ASSERT_TRUE(Eventually([&] {
    auto s = Snap("snap-1");
    return s && s->contains("status") && (*s)["status"].value("readyToUse", false);
  }));
  // Read again after the wait, since the copy the wait looked at is local to its lambda.
  auto snap = *Snap("snap-1");
  EXPECT_EQ(snap["status"]["boundVolumeSnapshotContentName"], contentName);
  EXPECT_EQ(snap["status"]["restoreSize"], "10Gi");
  EXPECT_EQ(snap["status"]["creationTime"], "2023-11-14T22:13:20Z");
  ASSERT_TRUE(Eventually([&] {
    auto s = Snap("snap-1");
    return Has((*s)["metadata"]["finalizers"], utils::VolumeSnapshotAsSourceFinalizer) &&
           Has((*s)["metadata"]["finalizers"], utils::VolumeSnapshotBoundFinalizer);
  }));
  // Ready: the claim is no longer held for the snapshot.
  ASSERT_TRUE(Eventually([&] {
    auto claim = sim_.Get("persistentvolumeclaims", "ns1", "claim-1");
    return !Has((*claim)["metadata"]["finalizers"], utils::PVCFinalizer);
  }));

  // Deletion: the content goes first; the bound finalizer stays until it is gone.
  ASSERT_TRUE(snapClient_->SnapshotV1().VolumeSnapshots("ns1")->Delete(base::Context::Background(), "snap-1", {}));
  // The content is only marked at this point, because its finalizer keeps it in the store until
  // ReleaseContent. That leaves time to look at both objects while the deletion is under way.
  ASSERT_TRUE(Eventually([&] {
    auto c = Content(contentName);
    return c && (*c)["metadata"].contains("deletionTimestamp");
  }));
  auto held = Snap("snap-1");
  ASSERT_TRUE(held);
  EXPECT_TRUE(Has((*held)["metadata"]["finalizers"], utils::VolumeSnapshotBoundFinalizer));
  EXPECT_EQ((*Content(contentName))["metadata"]["annotations"][utils::AnnVolumeSnapshotBeingDeleted], "yes");
  ReleaseContent(contentName);
  // The single write of ReleaseContent ends both: the content goes, and the controller then takes
  // its finalizers off the snapshot.
  ASSERT_TRUE(Eventually([&] { return !Content(contentName) && !Snap("snap-1"); }));
  auto reasons = EventReasons();
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "CreatingSnapshot"), reasons.end());
}

// Here the content comes first and names its snapshot without a UID, which the controller fills in
// when it binds the two. After the snapshot's deletion the Retain policy keeps the content: it
// gets the annotation but no deletion timestamp.
TEST_F(ClusterTest, PreProvisionedSnapshotUnderRetainKeepsItsContent) {
  ASSERT_TRUE(sim_.Create("volumesnapshotcontents",
                          json{{"apiVersion", "snapshot.storage.k8s.io/v1"}, {"kind", "VolumeSnapshotContent"},
                               {"metadata", {{"name", "pre-1"}}},
                               {"spec",
                                {{"driver", kDriver}, {"deletionPolicy", "Retain"},
                                 {"source", {{"snapshotHandle", "snap-handle-1"}}},
                                 {"volumeSnapshotRef", {{"namespace", "ns1"}, {"name", "snap-pre"}}}}}}));
  StartController();
  ASSERT_TRUE(sim_.Create("volumesnapshots",
                          json{{"apiVersion", "snapshot.storage.k8s.io/v1"}, {"kind", "VolumeSnapshot"},
                               {"metadata", {{"name", "snap-pre"}, {"namespace", "ns1"}}},
                               {"spec", {{"source", {{"volumeSnapshotContentName", "pre-1"}}}}}}));
  // A UID in the reference is the sign that the content is bound. The default given to value
  // covers a reference that has no such member yet.
  ASSERT_TRUE(Eventually([&] {
    auto c = Content("pre-1");
    return c && !(*c)["spec"]["volumeSnapshotRef"].value("uid", "").empty();
  }));
  CutSnapshot("pre-1");
  ASSERT_TRUE(Eventually([&] {
    auto s = Snap("snap-pre");
    return s && s->contains("status") && (*s)["status"].value("readyToUse", false) &&
           (*s)["status"].value("boundVolumeSnapshotContentName", "") == "pre-1";
  }));

  ASSERT_TRUE(snapClient_->SnapshotV1().VolumeSnapshots("ns1")->Delete(base::Context::Background(), "snap-pre", {}));
  ASSERT_TRUE(Eventually([&] { return !Snap("snap-pre").has_value(); }));
  auto kept = Content("pre-1");
  ASSERT_TRUE(kept);
  EXPECT_FALSE((*kept)["metadata"].contains("deletionTimestamp"));
  EXPECT_EQ((*kept)["metadata"]["annotations"][utils::AnnVolumeSnapshotBeingDeleted], "yes");
}

// The content bad-1 carries an error time that cannot be parsed. It must be left out of the cache,
// while an unrelated snapshot is still given a content and bound.
TEST_F(ClusterTest, MalformedContentStopsNeitherTheCacheNorOtherSnapshots) {
  ASSERT_TRUE(sim_.Create("volumesnapshotcontents",
                          json{{"apiVersion", "snapshot.storage.k8s.io/v1"}, {"kind", "VolumeSnapshotContent"},
                               {"metadata", {{"name", "bad-1"}}},
                               {"spec",
                                {{"driver", kDriver}, {"deletionPolicy", "Retain"},
                                 {"source", {{"snapshotHandle", "h"}}},
                                 {"volumeSnapshotRef", {{"namespace", "ns1"}, {"name", "x"}}}}},
                               {"status", {{"error", {{"time", "not a time"}}}}}}));
  StartController();
  ASSERT_TRUE(sim_.Create("volumesnapshots",
                          json{{"apiVersion", "snapshot.storage.k8s.io/v1"}, {"kind", "VolumeSnapshot"},
                               {"metadata", {{"name", "snap-2"}, {"namespace", "ns1"}}},
                               {"spec", {{"source", {{"persistentVolumeClaimName", "claim-1"}}}}}}));
  ASSERT_TRUE(Eventually([&] {
    auto s = Snap("snap-2");
    return s && s->contains("status") && !(*s)["status"].value("boundVolumeSnapshotContentName", "").empty();
  }));
  // The wait above could only end with the caches filled, so a miss here means that bad-1 was
  // dropped and not that it has yet to arrive.
  auto lister = factory_->Snapshot().V1().VolumeSnapshotContents().Lister();
  auto miss = lister.Get("bad-1");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Message(), "volumesnapshotcontent.snapshot.storage.k8s.io \"bad-1\" not found");
}

// With a resync of one second the controller is handed the same objects again and again. Once they
// have converged, such a pass must find nothing to write.
TEST_F(ClusterTest, ResyncOfConvergedObjectsSendsNoWrites) {
  StartController(1s);
  ASSERT_TRUE(sim_.Create("volumesnapshots",
                          json{{"apiVersion", "snapshot.storage.k8s.io/v1"}, {"kind", "VolumeSnapshot"},
                               {"metadata", {{"name", "snap-3"}, {"namespace", "ns1"}}},
                               {"spec", {{"source", {{"persistentVolumeClaimName", "claim-1"}}}}}}));
  std::string contentName;
  ASSERT_TRUE(Eventually([&] {
    auto s = Snap("snap-3");
    if (!s || !s->contains("status")) return false;
    contentName = (*s)["status"].value("boundVolumeSnapshotContentName", "");
    return !contentName.empty();
  }));
  CutSnapshot(contentName);
  // Readiness alone would be too early a start for the quiet window: the claim's finalizer comes
  // off after it, and that write would be counted as a stray one.
  ASSERT_TRUE(Eventually([&] {
    auto s = Snap("snap-3");
    auto claim = sim_.Get("persistentvolumeclaims", "ns1", "claim-1");
    return (*s)["status"].value("readyToUse", false) && !Has((*claim)["metadata"]["finalizers"], utils::PVCFinalizer);
  }));
  // Let stragglers settle, then watch two resync periods.
  std::this_thread::sleep_for(300ms);
  sim_.ClearRequests();
  // A window of 2.5 s holds at least two resyncs of a one-second period.
  std::this_thread::sleep_for(2500ms);
  for (const auto& r : sim_.Requests()) {
    // Lists and watches are the informers' own traffic, and events are tolerated. Anything else is
    // reported, a plain get included.
    if (r.verb == "watch" || r.verb == "list") continue;
    if (r.resource == "events") continue;
    ADD_FAILURE() << r.method << " " << r.path << " " << r.body;
  }
}

// A snapshot of the seeded claim. Without cls the class member is left out altogether, which is
// what makes the default class apply; an empty string would be a different thing.
json DynamicSnapshot(const std::string& name, std::optional<std::string> cls = std::nullopt) {
  json spec{{"source", {{"persistentVolumeClaimName", "claim-1"}}}};
  if (cls) spec["volumeSnapshotClassName"] = *cls;
  return json{{"apiVersion", "snapshot.storage.k8s.io/v1"}, {"kind", "VolumeSnapshot"},
              {"metadata", {{"name", name}, {"namespace", "ns1"}}}, {"spec", spec}};
}

TEST_F(ClusterTest, ClaimDeletedDuringCreationStaysUntilReady) {
  StartController();
  ASSERT_TRUE(sim_.Create("volumesnapshots", DynamicSnapshot("snap-c")));
  // The finalizer has to be in place before the claim is deleted. Otherwise the server would
  // remove the claim at once and there would be nothing left to protect.
  ASSERT_TRUE(Eventually([&] {
    auto claim = sim_.Get("persistentvolumeclaims", "ns1", "claim-1");
    return Has((*claim)["metadata"]["finalizers"], utils::PVCFinalizer);
  }));
  ASSERT_TRUE(kubeClient_->PersistentVolumeClaims("ns1").Delete(base::Context::Background(), "claim-1"));
  std::string contentName;
  ASSERT_TRUE(Eventually([&] {
    auto s = Snap("snap-c");
    if (!s || !s->contains("status")) return false;
    contentName = (*s)["status"].value("boundVolumeSnapshotContentName", "");
    return !contentName.empty();
  }));
  auto held = sim_.Get("persistentvolumeclaims", "ns1", "claim-1");
  ASSERT_TRUE(held) << "the claim must stay while its snapshot is being cut";
  EXPECT_TRUE((*held)["metadata"].contains("deletionTimestamp"));
  CutSnapshot(contentName);
  // The claim has been marked for deletion all along, so it goes as soon as the controller takes
  // its finalizer off.
  ASSERT_TRUE(Eventually([&] { return !sim_.Get("persistentvolumeclaims", "ns1", "claim-1").has_value(); }));
  EXPECT_TRUE((*Snap("snap-c"))["status"].value("readyToUse", false));
}

// Two snapshots share one claim and are made ready one after the other. The claim's finalizer may
// go only when neither of them needs the claim any more.
TEST_F(ClusterTest, ClaimStaysProtectedUntilEverySnapshotOfItIsReady) {
  StartController();
  for (const char* n : {"snap-a", "snap-b"}) ASSERT_TRUE(sim_.Create("volumesnapshots", DynamicSnapshot(n)));
  // Filled by the wait below. A round that gives up halfway may leave one entry behind, which the
  // next round writes again.
  std::map<std::string, std::string> contents;
  ASSERT_TRUE(Eventually([&] {
    for (const char* n : {"snap-a", "snap-b"}) {
      auto s = Snap(n);
      if (!s || !s->contains("status")) return false;
      contents[n] = (*s)["status"].value("boundVolumeSnapshotContentName", "");
      if (contents[n].empty()) return false;
    }
    return true;
  }));
  auto protectedClaim = [&] {
    auto claim = sim_.Get("persistentvolumeclaims", "ns1", "claim-1");
    return claim && Has((*claim)["metadata"]["finalizers"], utils::PVCFinalizer);
  };
  ASSERT_TRUE(protectedClaim());
  CutSnapshot(contents["snap-a"]);
  ASSERT_TRUE(Eventually([&] { return (*Snap("snap-a"))["status"].value("readyToUse", false); }));
  CutSnapshot(contents["snap-b"]);
  ASSERT_TRUE(Eventually([&] { return !protectedClaim(); }));
  // The finalizer went only after the second cut: no claim update between the two cuts.
  int cutsSeen = 0, claimUpdatesBetween = 0;
  // The log is read in order, so cutsSeen is 1 from the first status write to the second. A claim
  // update in that stretch would be the finalizer going too early; updates made before the first
  // cut fall at 0 and are not counted.
  for (const auto& r : sim_.Requests()) {
    if (r.verb == "update" && r.subresource == "status" && r.resource == "volumesnapshotcontents") ++cutsSeen;
    if (cutsSeen == 1 && r.verb == "update" && r.resource == "persistentvolumeclaims") ++claimUpdatesBetween;
  }
  EXPECT_EQ(claimUpdatesBetween, 0);
}

// A claim that is Pending and has snap-r as its data source is a restore under way. As long as it
// lasts, deleting the snapshot must mark neither the content nor let the snapshot go.
TEST_F(ClusterTest, PendingRestoreHoldsTheSnapshotsDeletion) {
  // The held deletion is taken up again at a resync, so the period is one second; with the usual
  // ten minutes the last waits would be in vain.
  StartController(1s);
  ASSERT_TRUE(sim_.Create("volumesnapshots", DynamicSnapshot("snap-r")));
  std::string contentName;
  ASSERT_TRUE(Eventually([&] {
    auto s = Snap("snap-r");
    if (!s || !s->contains("status")) return false;
    contentName = (*s)["status"].value("boundVolumeSnapshotContentName", "");
    return !contentName.empty();
  }));
  CutSnapshot(contentName);
  ASSERT_TRUE(Eventually([&] { return (*Snap("snap-r"))["status"].value("readyToUse", false); }));
  auto restore = sim_.Create("persistentvolumeclaims",
                             json{{"apiVersion", "v1"}, {"kind", "PersistentVolumeClaim"},
                                  {"metadata", {{"name", "restore-1"}, {"namespace", "ns1"}}},
                                  {"spec",
                                   {{"accessModes", {"ReadWriteOnce"}},
                                    {"dataSource",
                                     {{"apiGroup", "snapshot.storage.k8s.io"}, {"kind", "VolumeSnapshot"}, {"name", "snap-r"}}}}},
                                  {"status", {{"phase", "Pending"}}}});
  ASSERT_TRUE(restore);
  // Let the claim cache see the restoring claim before the deletion.
  ASSERT_TRUE(Eventually([&] {
    auto l = coreFactory_->ListerFor<kube::PersistentVolumeClaim>().Namespace("ns1").Get("restore-1");
    return l.has_value();
  }));
  ASSERT_TRUE(snapClient_->SnapshotV1().VolumeSnapshots("ns1")->Delete(base::Context::Background(), "snap-r", {}));
  // The event shows that the deletion was tried and put off. The two checks after it therefore
  // look at a decision of the controller and not at a pass that has yet to run.
  ASSERT_TRUE(Eventually([&] {
    auto r = EventReasons();
    return std::find(r.begin(), r.end(), "SnapshotDeletePending") != r.end();
  }));
  EXPECT_TRUE(Snap("snap-r").has_value());
  EXPECT_FALSE((*Content(contentName))["metadata"].contains("deletionTimestamp"));

  // Bound: the restore is done and the next resync lets the deletion go on.
  auto claim = kubeClient_->PersistentVolumeClaims("ns1").Get(base::Context::Background(), "restore-1");
  ASSERT_TRUE(claim);
  // Only the phase changes. The data source still names the snapshot, so it is the phase that ends
  // the hold.
  claim->phase = "Bound";
  ASSERT_TRUE(kubeClient_->PersistentVolumeClaims("ns1").UpdateStatus(base::Context::Background(), *claim));
  ASSERT_TRUE(Eventually([&] {
    auto c = Content(contentName);
    return c && (*c)["metadata"].contains("deletionTimestamp");
  }));
  ReleaseContent(contentName);
  ASSERT_TRUE(Eventually([&] { return !Snap("snap-r").has_value(); }));
}

// The class is named but does not exist. The failure must show in two places, the snapshot's error
// status and an event, and must not be written over and over while the key is retried.
TEST_F(ClusterTest, MissingClassShowsAnErrorAndAnEvent) {
  StartController();
  ASSERT_TRUE(sim_.Create("volumesnapshots", DynamicSnapshot("snap-x", "no-such-class")));
  ASSERT_TRUE(Eventually([&] {
    auto s = Snap("snap-x");
    return s && s->contains("status") && (*s)["status"].contains("error");
  }));
  // A fixed beginning followed by the lister's own not-found text, which names the resource in the
  // singular.
  EXPECT_EQ((*Snap("snap-x"))["status"]["error"]["message"],
            "Failed to get snapshot class with error volumesnapshotclass.snapshot.storage.k8s.io \"no-such-class\" not found");
  ASSERT_TRUE(Eventually([&] {
    auto r = EventReasons();
    return std::find(r.begin(), r.end(), "GetSnapshotClassFailed") != r.end();
  }));
  // Retries with the same message write nothing more.
  std::this_thread::sleep_for(200ms);
  sim_.ClearRequests();
  // The back-off is capped at 100 ms in this setup, so a window of 300 ms holds several retries.
  std::this_thread::sleep_for(300ms);
  // Reads are allowed, as the failing key is still being retried. A repeated event would be a
  // write and fail the check too.
  for (const auto& r : sim_.Requests())
    EXPECT_TRUE(r.verb == "watch" || r.verb == "list" || r.verb == "get") << r.method << " " << r.path;
}

// A sync that fails with a new message on every pass writes each one as the snapshot's error;
// the update that its own write causes does not bring the key back before its back-off.
TEST_F(ClusterTest, ChangingErrorStatusKeepsTheBackOff) {
  // The back-off runs on this clock, which moves only with Step, while the sleeps in this test
  // take real time. The two can thus be told apart.
  auto clock = std::make_shared<kube::FakeClock>();
  // The default class needs the claim's volume; each read of it fails with its own message.
  for (int i = 1; i <= 40; ++i)
    sim_.InjectFault({.type = kubesim::FaultType::kInternalError, .verb = "get", .resource = "persistentvolumes",
                      .times = 1, .message = "volume read failed #" + std::to_string(i)});
  // The delays are 1 s, 2 s, 4 s and so on, up to a minute of the fake clock. Each of the 40
  // faults is used once, far more than the few passes this test lets through.
  StartController(Setup{.retryBase = 1s, .retryMax = 1min,
                        .frame = controller::FrameOptions{.clock = clock}});
  ASSERT_TRUE(sim_.Create("volumesnapshots", DynamicSnapshot("snap-e")));
  // Gives an empty text until there is an error, so that the first wait can simply look for a text
  // that is not empty.
  auto message = [&] {
    auto s = Snap("snap-e");
    if (!s || !s->contains("status") || !(*s)["status"].contains("error")) return std::string();
    return (*s)["status"]["error"].value("message", "");
  };
  std::string first;
  ASSERT_TRUE(Eventually([&] { return !(first = message()).empty(); }));
  EXPECT_NE(first.find("volume read failed #"), std::string::npos) << first;
  // The write's own update is in the cache long before this; the key still waits its delay.
  ASSERT_TRUE(Eventually([&] {
    auto l = factory_->Snapshot().V1().VolumeSnapshots().Lister().Namespace("ns1").Get("snap-e");
    return l && (*l)->status && (*l)->status->error;
  }));
  // Real time passes while the fake clock stands still. A key brought back by its own status write
  // would have been worked on by now and would show the next message.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(message(), first);
  // A key that sits out its back-off does not count towards the length, so zero means that nothing
  // is ready to be worked on.
  EXPECT_EQ(ctrl_->SnapshotQueue().Len(), 0);
  // Once the delay has passed, the next pass writes the next message, and waits twice as long.
  clock->Step(1s);
  std::string second;
  ASSERT_TRUE(Eventually([&] { return (second = message()) != first; })) << first;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(message(), second);
  // The second failure has doubled the delay to 2 s. One step of a second must change nothing, and
  // the next one, making 2 s in all, must bring the third message.
  clock->Step(1s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(message(), second) << "came back after one second instead of two";
  clock->Step(1s);
  EXPECT_TRUE(Eventually([&] { return message() != second; })) << second;
}

// A stand-in for the snapshot sidecar: cuts bound contents and releases deleted ones,
// retrying on the next round whatever fails.
class SidecarLoop {
 public:
  // The thread is started in the body, when c_ and stop_ are already set up, because it reads both
  // from its first round on.
  explicit SidecarLoop(std::shared_ptr<clientset::Clientset> c) : c_(std::move(c)) {
    t_ = std::thread([this] {
      while (!stop_) {
        Round();
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  // Sets the flag and waits for the thread, so no round can run on a destroyed object. This takes
  // at most the current round and one pause of 20 ms.
  ~SidecarLoop() {
    stop_ = true;
    t_.join();
  }

 private:
  // Works from a fresh list each time. A content being deleted is never cut, and one without a UID
  // in its reference is not bound yet and is passed over, as is one that is ready. The results of
  // the writes are dropped: a failed write leaves the content as it was, so the next list offers
  // it again.
  void Round() {
    const auto ctx = base::Context::Background();
    auto contents = c_->SnapshotV1().VolumeSnapshotContents();
    auto list = contents->List(ctx, {});
    if (!list || !list->items) return;
    for (auto& c : *list->items) {
      if (c.metadata.deletionTimestamp) {
        auto& f = c.metadata.finalizers;
        // The count of removed entries decides whether to write. Without that test, a content held
        // by some other finalizer would be updated every round.
        if (std::erase(f, std::string(utils::VolumeSnapshotContentFinalizer)) > 0) (void)contents->Update(ctx, c, {});
        continue;
      }
      if (c.spec.volumeSnapshotRef.uid.empty() || (c.status && c.status->readyToUse)) continue;
      v1::VolumeSnapshotContentStatus st;
      // A pre-provisioned content has its handle in its source already and keeps it. A dynamic one
      // has none there and gets "cut-" and its own name.
      st.snapshotHandle = c.spec.source.snapshotHandle ? *c.spec.source.snapshotHandle : "cut-" + c.metadata.name;
      st.creationTime = 1'700'000'000'000'000'000;
      st.restoreSize = 1073741824;
      st.readyToUse = true;
      c.status = st;
      (void)contents->UpdateStatus(ctx, c, {});
    }
  }

  std::shared_ptr<clientset::Clientset> c_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// Takes 32 snapshots, 24 dynamic and 8 pre-provisioned, through creation and deletion while
// requests fail and watches break. Half of each kind is under Retain, so both outcomes of a
// deletion are seen in the same run.
TEST_F(ClusterTest, ManySnapshotsConvergeThroughFaults) {
  constexpr int kDynamic = 24, kPre = 8;
  for (int i = 0; i < kPre; ++i) {
    ASSERT_TRUE(sim_.Create("volumesnapshotcontents",
                            json{{"apiVersion", "snapshot.storage.k8s.io/v1"}, {"kind", "VolumeSnapshotContent"},
                                 {"metadata", {{"name", "pre-" + std::to_string(i)}}},
                                 {"spec",
                                  {{"driver", kDriver}, {"deletionPolicy", i % 2 ? "Delete" : "Retain"},
                                   {"source", {{"snapshotHandle", "h-" + std::to_string(i)}}},
                                   {"volumeSnapshotRef", {{"namespace", "ns1"}, {"name", "pre-" + std::to_string(i)}}}}}}));
  }
  StartController();
  // A local of the test, so its thread has ended before TearDown starts to take the clients apart.
  SidecarLoop sidecar(snapClient_);
  using kubesim::FaultType;
  // Each fault is spent after the given number of hits, 18 in all, so retries get past them.
  // Together they strike patches, snapshot updates, the creation of contents and the claim's
  // updates.
  sim_.InjectFault({.type = FaultType::kConflict, .verb = "patch", .times = 6});
  sim_.InjectFault({.type = FaultType::kConflict, .verb = "update", .resource = "volumesnapshots", .times = 4});
  sim_.InjectFault({.type = FaultType::kInternalError, .verb = "create", .resource = "volumesnapshotcontents", .times = 5});
  sim_.InjectFault({.type = FaultType::kInternalError, .verb = "update", .resource = "persistentvolumeclaims", .times = 3});
  for (int i = 0; i < kDynamic; ++i) {
    json spec{{"source", {{"persistentVolumeClaimName", "claim-1"}}}};
    // Odd numbers name the Retain class and even ones take the default, which gives 12 dynamic
    // snapshots under each policy.
    if (i % 2) spec["volumeSnapshotClassName"] = "class-retain";
    ASSERT_TRUE(sim_.Create("volumesnapshots", json{{"apiVersion", "snapshot.storage.k8s.io/v1"}, {"kind", "VolumeSnapshot"},
                                                    {"metadata", {{"name", "dyn-" + std::to_string(i)}, {"namespace", "ns1"}}},
                                                    {"spec", spec}}));
    // The watches break twice while snapshots are still being made: after dyn-8 and again after
    // dyn-12.
    if (i == kDynamic / 3) sim_.DropWatches(false);
    if (i == kDynamic / 2) sim_.DropWatches(true);
  }
  // These snapshots have the names of their contents: the snapshot pre-3 asks for the content
  // pre-3, whose reference names it in turn.
  for (int i = 0; i < kPre; ++i) {
    ASSERT_TRUE(sim_.Create("volumesnapshots", json{{"apiVersion", "snapshot.storage.k8s.io/v1"}, {"kind", "VolumeSnapshot"},
                                                    {"metadata", {{"name", "pre-" + std::to_string(i)}, {"namespace", "ns1"}}},
                                                    {"spec", {{"source", {{"volumeSnapshotContentName", "pre-" + std::to_string(i)}}}}}}));
  }
  // The number is compared first, so that a shorter list in which everything happens to be ready
  // does not pass.
  auto allReady = [&] {
    auto snaps = sim_.List("volumesnapshots", "ns1");
    if (snaps.size() != kDynamic + kPre) return false;
    for (const auto& s : snaps)
      if (!s.contains("status") || !s["status"].value("readyToUse", false)) return false;
    return true;
  };
  ASSERT_TRUE(Eventually(allReady, 60s));
  // One content per dynamic snapshot, named after it.
  std::set<std::string> want;
  for (const auto& s : sim_.List("volumesnapshots", "ns1"))
    if (s["spec"]["source"].contains("persistentVolumeClaimName"))
      want.insert("snapcontent-" + s["metadata"]["uid"].get<std::string>());
  std::set<std::string> dynamicContents;
  for (const auto& c : sim_.List("volumesnapshotcontents"))
    if (c["metadata"]["name"].get<std::string>().starts_with("snapcontent-")) dynamicContents.insert(c["metadata"]["name"]);
  // Comparing whole sets works both ways: no snapshot is without its content, and no creation that
  // failed and was retried has left an extra one.
  EXPECT_EQ(dynamicContents, want);
  ASSERT_TRUE(Eventually([&] {
    auto claim = sim_.Get("persistentvolumeclaims", "ns1", "claim-1");
    return !Has((*claim)["metadata"]["finalizers"], utils::PVCFinalizer);
  }, 20s));

  // A second round of faults for the deletion, which relies on patches and on deleting contents.
  sim_.InjectFault({.type = FaultType::kConflict, .verb = "patch", .times = 6});
  sim_.InjectFault({.type = FaultType::kInternalError, .verb = "delete", .resource = "volumesnapshotcontents", .times = 3});
  for (const auto& s : sim_.List("volumesnapshots", "ns1"))
    ASSERT_TRUE(snapClient_->SnapshotV1().VolumeSnapshots("ns1")->Delete(base::Context::Background(), s["metadata"]["name"], {}));
  sim_.DropWatches(true);
  // The lambda behind the assertion runs only if it fails, since gtest evaluates streamed operands
  // only then. It lists whatever is still in the store.
  ASSERT_TRUE(Eventually([&] { return sim_.List("volumesnapshots", "ns1").empty(); }, 60s)) << [&] {
    std::string left;
    for (const auto& s : sim_.List("volumesnapshots", "ns1")) left += s.dump() + "\n";
    for (const auto& c : sim_.List("volumesnapshotcontents")) left += c.dump() + "\n";
    return left;
  }();
  // Retained contents stay, annotated; the others are gone.
  ASSERT_TRUE(Eventually([&] { return sim_.List("volumesnapshotcontents").size() == kDynamic / 2 + kPre / 2; }, 20s));
  // What stays is 12 dynamic and 4 pre-provisioned contents, 16 in all. Each must be one of the
  // Retain ones and must carry the mark that its snapshot was deleted.
  for (const auto& c : sim_.List("volumesnapshotcontents")) {
    EXPECT_EQ(c["spec"]["deletionPolicy"], "Retain") << c.dump();
    EXPECT_EQ(c["metadata"]["annotations"][utils::AnnVolumeSnapshotBeingDeleted], "yes") << c.dump();
  }
}

// The controller's watches are cut while an operator deletes contents by hand and users delete
// snapshots; the history is compacted meanwhile, so the informers see it all in one relist. Each
// snapshot then shows its missing content or is released at once, not at the next resync.
TEST_F(ClusterTest, RelistAfterACutShowsMissingContentsAndReleasesDeletedSnapshots) {
  // Every round of the loop makes four snapshots, 40 in all: a pre-provisioned and a dynamic one
  // that lose their contents, and one of each that is deleted.
  constexpr int kEach = 10;
  auto preContent = [](const std::string& name, const std::string& snap) {
    return json{{"apiVersion", "snapshot.storage.k8s.io/v1"}, {"kind", "VolumeSnapshotContent"},
                {"metadata", {{"name", name}}},
                {"spec",
                 {{"driver", kDriver}, {"deletionPolicy", "Retain"}, {"source", {{"snapshotHandle", "h-" + name}}},
                  {"volumeSnapshotRef", {{"namespace", "ns1"}, {"name", snap}}}}}};
  };
  auto preSnapshot = [](const std::string& name, const std::string& content) {
    return json{{"apiVersion", "snapshot.storage.k8s.io/v1"}, {"kind", "VolumeSnapshot"},
                {"metadata", {{"name", name}, {"namespace", "ns1"}}},
                {"spec", {{"source", {{"volumeSnapshotContentName", content}}}}}};
  };
  // Losing their contents: pre-provisioned and dynamic ones. Deleted: Retain ones of both kinds.
  std::vector<std::string> losing, deleted;
  for (int i = 0; i < kEach; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(sim_.Create("volumesnapshotcontents", preContent("lose-pre-" + n, "lose-pre-" + n)));
    ASSERT_TRUE(sim_.Create("volumesnapshotcontents", preContent("del-pre-" + n, "del-pre-" + n)));
    ASSERT_TRUE(sim_.Create("volumesnapshots", preSnapshot("lose-pre-" + n, "lose-pre-" + n)));
    ASSERT_TRUE(sim_.Create("volumesnapshots", preSnapshot("del-pre-" + n, "del-pre-" + n)));
    ASSERT_TRUE(sim_.Create("volumesnapshots", DynamicSnapshot("lose-dyn-" + n)));
    // The dynamic snapshots to be deleted name class-retain, because their contents are looked for
    // again after the snapshots are gone.
    ASSERT_TRUE(sim_.Create("volumesnapshots", DynamicSnapshot("del-dyn-" + n, "class-retain")));
    losing.insert(losing.end(), {"lose-pre-" + n, "lose-dyn-" + n});
    deleted.insert(deleted.end(), {"del-pre-" + n, "del-dyn-" + n});
  }
  StartController();
  std::map<std::string, std::string> contentOf;
  {
    // The sidecar lives in this block only. During the cut it would write to contents that the
    // test is editing, and its own lists of contents would be counted as relists at the end.
    SidecarLoop sidecar(snapClient_);
    // Readiness is not enough, the finalizers count as well: without them a snapshot deleted
    // during the cut would leave the store at once, with no part for the controller to play. The
    // map from snapshot to content is filled on the way and must reach 40 entries.
    ASSERT_TRUE(Eventually([&] {
      for (const auto& s : sim_.List("volumesnapshots", "ns1")) {
        if (!s.contains("status") || !s["status"].value("readyToUse", false)) return false;
        if (!Has(s["metadata"]["finalizers"], utils::VolumeSnapshotAsSourceFinalizer)) return false;
        contentOf[s["metadata"]["name"]] = s["status"]["boundVolumeSnapshotContentName"];
      }
      for (const auto& c : sim_.List("volumesnapshotcontents"))
        if (!Has(c["metadata"]["finalizers"], utils::VolumeSnapshotContentFinalizer)) return false;
      return contentOf.size() == 4 * kEach;
    }, 30s)) << [&] {
      std::string all;
      for (const auto& s : sim_.List("volumesnapshots", "ns1")) all += s.dump() + "\n";
      for (const auto& c : sim_.List("volumesnapshotcontents")) all += c.dump() + "\n";
      return all;
    }();
  }
  // Let the events of the road settle, then cut the snapshot watches and lists.
  std::this_thread::sleep_for(300ms);
  using kubesim::FaultType;
  // A count of -1 keeps a fault in force until ClearFaults. Only list and watch are refused, so
  // the test can still get, change and delete these objects while the informers see nothing of it.
  for (const char* resource : {"volumesnapshots", "volumesnapshotcontents"})
    for (const char* verb : {"list", "watch"})
      sim_.InjectFault({.type = FaultType::kInternalError, .verb = verb, .resource = resource, .times = -1});
  // Dropping comes after the faults are set, so that an informer that tries to watch again is
  // refused.
  sim_.DropWatches(false);

  const auto ctx = base::Context::Background();
  auto contents = snapClient_->SnapshotV1().VolumeSnapshotContents();
  // The finalizers are cleared first, so that the deletion removes the content outright and does
  // not merely mark it.
  for (const auto& name : losing) {
    const std::string& content = contentOf[name];
    EditContent(content, false, [](v1::VolumeSnapshotContent& c) { c.metadata.finalizers.clear(); });
    ASSERT_TRUE(contents->Delete(ctx, content, {}));
    ASSERT_FALSE(Content(content).has_value());
  }
  for (const auto& name : deleted) ASSERT_TRUE(snapClient_->SnapshotV1().VolumeSnapshots("ns1")->Delete(ctx, name, {}));
  ASSERT_TRUE(sim_.Create("volumesnapshots", DynamicSnapshot("made-in-cut")));
  // The history goes before the faults are lifted. An informer let in earlier could go on from its
  // last version and see the deletions one by one.
  sim_.CompactHistory();
  // The log is emptied while lists are still refused, so the relists counted at the end cannot be
  // lost from it.
  sim_.ClearRequests();
  sim_.ClearFaults();

  // The resync period is 10 minutes: all of this comes from the relist.
  auto warned = [&](const std::string& name) {
    for (const auto& e : sim_.List("events", "ns1"))
      if (e.value("reason", "") == "SnapshotContentMissing" && e["involvedObject"].value("name", "") == name) return true;
    return false;
  };
  for (const auto& name : losing) {
    EXPECT_TRUE(Eventually([&] { return warned(name); }, 30s)) << name << " never showed its missing content";
  }
  // Only the pre-provisioned ones are looked at beyond their event.
  for (int i = 0; i < kEach; ++i) {
    // A pre-provisioned snapshot stays unready with the error.
    auto s = Snap("lose-pre-" + std::to_string(i));
    ASSERT_TRUE(s);
    // The default of true makes a missing readyToUse fail the check: the status has to say false
    // outright.
    EXPECT_FALSE((*s)["status"].value("readyToUse", true)) << s->dump();
    EXPECT_EQ((*s)["status"]["error"].value("message", ""), "VolumeSnapshotContent is missing") << s->dump();
  }
  for (const auto& name : deleted) {
    EXPECT_TRUE(Eventually([&] { return !Snap(name).has_value(); }, 30s)) << name << " was not released";
    // The snapshot is gone but its Retain content must still be there, with the annotation. This
    // shows that the release was the controller's doing and not just a lost finalizer.
    auto kept = Content(contentOf[name]);
    ASSERT_TRUE(kept) << contentOf[name];
    EXPECT_EQ((*kept)["metadata"]["annotations"][utils::AnnVolumeSnapshotBeingDeleted], "yes") << kept->dump();
  }
  // A snapshot the informers had never seen before the relist must be picked up by it like the
  // changed ones.
  EXPECT_TRUE(Eventually([&] {
    auto s = Snap("made-in-cut");
    return s && s->contains("status") && !(*s)["status"].value("boundVolumeSnapshotContentName", "").empty();
  }, 30s)) << "the snapshot made during the cut was not bound";
  // Refused lists do not count, only those answered with 200. Two is the least that can do: one
  // for snapshots and one for contents.
  int lists = 0;
  for (const auto& r : sim_.Requests())
    if (r.verb == "list" && r.status == 200 && (r.resource == "volumesnapshots" || r.resource == "volumesnapshotcontents")) ++lists;
  EXPECT_GE(lists, 2) << "the informers did not relist";
}

// Cuts the controller's snapshot and content watches and lists: what happens until Relist is
// seen by the informers in one relist (the history is compacted meanwhile).
class Cut {
 public:
  // Notes for each resource how many requests were refused before the faults are set, so that
  // earlier failures are not taken for the cut. It then waits up to 30 s for every count to move,
  // the sign that each informer has lost its watch.
  Cut(kubesim::Server& sim, std::vector<std::string> resources) : sim_(sim) {
    std::map<std::string, int> before;
    for (const auto& resource : resources) {
      before[resource] = Refused(resource);
      for (const char* verb : {"list", "watch"})
        sim_.InjectFault(
            {.type = kubesim::FaultType::kInternalError, .verb = verb, .resource = resource, .times = -1});
    }
    // A watch opened just before the faults stays open until it is dropped: drop until every
    // informer has been refused once.
    EXPECT_TRUE(Eventually(
        [&] {
          sim_.DropWatches(false);
          for (const auto& [resource, n] : before)
            if (Refused(resource) == n) return false;
          return true;
        },
        30s));
  }
  // Compaction comes first here too: once the faults are gone, the informers have only a new list
  // to start from.
  void Relist() {
    sim_.CompactHistory();
    sim_.ClearFaults();
  }

 private:
  // Counts over the whole request log, so the log must not be cleared while a cut is being set up:
  // a count that dropped would also differ from the one noted before.
  int Refused(const std::string& resource) const {
    int n = 0;
    for (const auto& r : sim_.Requests())
      if (r.resource == resource && (r.verb == "list" || r.verb == "watch") && r.status == 500) ++n;
    return n;
  }

  kubesim::Server& sim_;
};

// A Retain content for a snapshot in ns1, with a handle made from its own name: pre-c gets
// h-pre-c. With an empty snapUID the reference has no uid member at all, which is how a content
// looks before it is bound.
json PreContent(const std::string& name, const std::string& snap, const std::string& snapUID = "") {
  json c{{"apiVersion", "snapshot.storage.k8s.io/v1"},
         {"kind", "VolumeSnapshotContent"},
         {"metadata", {{"name", name}}},
         {"spec",
          {{"driver", kDriver},
           {"deletionPolicy", "Retain"},
           {"source", {{"snapshotHandle", "h-" + name}}},
           {"volumeSnapshotRef", {{"namespace", "ns1"}, {"name", snap}}}}}};
  if (!snapUID.empty()) c["spec"]["volumeSnapshotRef"]["uid"] = snapUID;
  return c;
}

// The counterpart of PreContent. It has to name the content and be named by it, or the two are not
// a pair.
json PreSnapshot(const std::string& name, const std::string& content) {
  return json{{"apiVersion", "snapshot.storage.k8s.io/v1"},
              {"kind", "VolumeSnapshot"},
              {"metadata", {{"name", name}, {"namespace", "ns1"}}},
              {"spec", {{"source", {{"volumeSnapshotContentName", content}}}}}};
}

// While the watches are cut, an operator deletes a bound content and makes it again under its
// name: the relist shows its deletion and a new object. The snapshot the old content named is
// synchronised at once (not at the next resync): it ends bound only to a content that names it.
struct RemadeContent {
  // Ends up in the name of the test, where gtest allows only letters, digits and underscores.
  const char* name;
  std::string newRef;  // the snapshot the new content names, without a UID
};
// Found by gtest through the argument's namespace, so that a failure shows the case's name and not
// the bytes of the struct.
void PrintTo(const RemadeContent& c, std::ostream* os) { *os << c.name; }
class ContentMadeAgainTest : public ClusterTest,
                             public ::testing::WithParamInterface<RemadeContent> {};

// In the first case the new content names snap-p again, which must be bound to it and ready. In
// the second it names snap-q: that one becomes ready, and snap-p must stop being ready although a
// content of the name it asks for exists.
TEST_P(ContentMadeAgainTest, DuringACutBringsItsOldSnapshotBack) {
  const RemadeContent& c = GetParam();
  ASSERT_TRUE(sim_.Create("volumesnapshotcontents", PreContent("pre-c", "snap-p")));
  auto created = sim_.Create("volumesnapshots", PreSnapshot("snap-p", "pre-c"));
  ASSERT_TRUE(created);
  const std::string uidP = (*created)["metadata"]["uid"];
  StartController();
  // The finalizer and the UID are both waited for, so the first binding is complete before the
  // test plays the sidecar.
  ASSERT_TRUE(Eventually([&] {
    auto v = Content("pre-c");
    return v && Has((*v)["metadata"]["finalizers"], utils::VolumeSnapshotContentFinalizer) &&
           (*v)["spec"]["volumeSnapshotRef"].value("uid", "") == uidP;
  }));
  CutSnapshot("pre-c");
  auto ready = [&](const std::string& name) {
    auto s = Snap(name);
    return s && s->contains("status") && (*s)["status"].value("readyToUse", false) &&
           (*s)["status"].value("boundVolumeSnapshotContentName", "") == "pre-c";
  };
  ASSERT_TRUE(Eventually([&] { return ready("snap-p"); }));
  std::this_thread::sleep_for(200ms);  // the road's own updates settle before the cut

  Cut cut(sim_, {"volumesnapshots", "volumesnapshotcontents"});
  EditContent("pre-c", false, [](v1::VolumeSnapshotContent& v) { v.metadata.finalizers.clear(); });
  ASSERT_TRUE(snapClient_->SnapshotV1().VolumeSnapshotContents()->Delete(
      base::Context::Background(), "pre-c", {}));
  ASSERT_FALSE(Content("pre-c").has_value());
  json again = PreContent("pre-c", c.newRef);
  // The new content brings its status with it. No sidecar acts on it in this test, so binding it
  // is all that its snapshot needs to become ready.
  again["status"] = {{"snapshotHandle", "h-pre-c"}, {"readyToUse", true}};
  ASSERT_TRUE(sim_.Create("volumesnapshotcontents", again));
  std::string uidQ;
  // Only the second case needs another snapshot. It is made during the cut too, so it arrives in
  // the same relist as the new content.
  if (c.newRef == "snap-q") {
    auto q = sim_.Create("volumesnapshots", PreSnapshot("snap-q", "pre-c"));
    ASSERT_TRUE(q);
    uidQ = (*q)["metadata"]["uid"];
  }
  cut.Relist();

  // The resync period is 10 minutes: all of this comes from the relist.
  const std::string want = c.newRef == "snap-p" ? uidP : uidQ;
  EXPECT_TRUE(Eventually(
      [&] {
        auto v = Content("pre-c");
        return v && (*v)["spec"]["volumeSnapshotRef"].value("uid", "") == want;
      },
      30s))
      << Content("pre-c").value_or(json()).dump();
  if (c.newRef == "snap-p") {
    EXPECT_TRUE(Eventually([&] { return ready("snap-p"); }, 30s))
        << Snap("snap-p").value_or(json()).dump();
  } else {
    EXPECT_TRUE(Eventually([&] { return ready("snap-q"); }, 30s))
        << Snap("snap-q").value_or(json()).dump();
    // The spec of snap-p still asks for pre-c, so it is the content's reference that has to
    // decide. A missing readyToUse counts as true and keeps the wait going.
    EXPECT_TRUE(Eventually(
        [&] {
          auto s = Snap("snap-p");
          return s && !(*s)["status"].value("readyToUse", true);
        },
        30s))
        << "two snapshots ready on one content: " << Snap("snap-p").value_or(json()).dump();
  }
}

// The last argument takes the case's name as the suffix of the test's name, in place of a running
// number.
INSTANTIATE_TEST_SUITE_P(Cases, ContentMadeAgainTest,
                         ::testing::Values(RemadeContent{"ForTheSameSnapshot", "snap-p"},
                                           RemadeContent{"ForAnotherSnapshot", "snap-q"}),
                         [](const auto& info) { return std::string(info.param.name); });

// tarnwick writes a snapshot's error status while its watches are cut; in the same cut another
// party changes the snapshot. The relist brings both in one update, which is acted on at once
// and does not wait out the back-off of the failing pass; an update of nothing but the status
// the pass wrote does wait.
struct ChangeInTheCut {
  const char* name;
  // Left empty in the case where the error status is all that the relist brings.
  std::function<void(v1::VolumeSnapshot&)> change;  // by another party, during the cut
  std::string policy;                               // of the content made once synchronised
  // If true, the content must appear while the clock stands still; if false, only after the
  // back-off has been stepped over.
  bool atOnce;
};
void PrintTo(const ChangeInTheCut& c, std::ostream* os) { *os << c.name; }
class OwnErrorStatusTest : public ClusterTest,
                           public ::testing::WithParamInterface<ChangeInTheCut> {};

// The class "gold" does not exist at first, so every pass fails until the test creates it during
// the cut. From then on a pass succeeds and makes the content, which thus shows whether the
// snapshot was synchronised.
TEST_P(OwnErrorStatusTest, AnotherPartysChangeInTheSameUpdateIsNotHeldBack) {
  const ChangeInTheCut& c = GetParam();
  auto clock = std::make_shared<kube::FakeClock>();
  // The first error status write fails, so the pass that writes one comes after a back-off.
  sim_.InjectFault({.type = kubesim::FaultType::kInternalError,
                    .verb = "update",
                    .resource = "volumesnapshots",
                    .subresource = "status",
                    .times = 1});
  // The first delay is 30 s of a clock that only the test moves, which gives it time to set up the
  // cut between two passes.
  StartController(
      Setup{.retryBase = 30s, .retryMax = 5min, .frame = controller::FrameOptions{.clock = clock}});
  auto created = sim_.Create("volumesnapshots", DynamicSnapshot("snap-g", "gold"));
  ASSERT_TRUE(created);
  const std::string contentName = "snapcontent-" + (*created)["metadata"]["uid"].get<std::string>();
  // One failure on record means that the first pass is over and its status write was refused. The
  // cut can now begin before any error status is stored.
  ASSERT_TRUE(Eventually([&] { return ctrl_->SnapshotQueue().NumRequeues("ns1/snap-g") == 1; }));

  Cut cut(sim_, {"volumesnapshots"});
  auto errored = [&] {
    auto s = Snap("snap-g");
    return s && s->contains("status") && (*s)["status"].contains("error");
  };
  // The back-off passes; the next pass writes the error status, unseen by the informers.
  ASSERT_TRUE(Eventually([&] {
    if (errored()) return true;
    // Stepping is part of the poll, because a single step could fall between the failure being
    // counted and the key starting to wait.
    clock->Step(30s);
    return false;
  }));
  ASSERT_TRUE(
      sim_.Create("volumesnapshotclasses", json{{"apiVersion", "snapshot.storage.k8s.io/v1"},
                                                {"kind", "VolumeSnapshotClass"},
                                                {"metadata", {{"name", "gold"}}},
                                                {"driver", kDriver},
                                                {"deletionPolicy", "Delete"}}));
  // The class informer is not cut, so the new class gets through to its lister. Without this wait
  // a pass could still miss it and fail again.
  ASSERT_TRUE(Eventually([&] {
    return factory_->Snapshot().V1().VolumeSnapshotClasses().Lister().Get("gold").has_value();
  }));
  if (c.change) {
    auto snaps = snapClient_->SnapshotV1().VolumeSnapshots("ns1");
    // The other party starts from a fresh read, so its update is not refused as stale and keeps
    // the error status that the controller wrote.
    auto s = snaps->Get(base::Context::Background(), "snap-g", {});
    ASSERT_TRUE(s);
    c.change(*s);
    ASSERT_TRUE(snaps->Update(base::Context::Background(), *s, {}));
  }
  cut.Relist();

  // The clock stands still: only an update queued at once synchronises the snapshot now.
  if (c.atOnce) {
    ASSERT_TRUE(Eventually([&] { return Content(contentName).has_value(); }, 30s))
        << "held back until the back-off ends: " << Snap("snap-g").value_or(json()).dump();
  } else {
    // The relist has brought the error status: nothing else comes until the back-off ends.
    ASSERT_TRUE(Eventually(
        [&] {
          auto l = factory_->Snapshot().V1().VolumeSnapshots().Lister().Namespace("ns1").Get("snap-g");
          return l && (*l)->status && (*l)->status->error;
        },
        30s));
    // Gives a key that was wrongly queued the real time it needs to be worked on.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(Content(contentName).has_value()) << "its own error status brought the key back";
    // Five minutes is the cap of the back-off, so this one step ends the delay however many
    // failures have added up.
    clock->Step(5min);
    ASSERT_TRUE(Eventually([&] { return Content(contentName).has_value(); }));
  }
  // In the NewClass case the policy must be Retain, which shows that the pass worked with the
  // changed spec. In the others it comes from "gold".
  EXPECT_EQ((*Content(contentName))["spec"]["deletionPolicy"], c.policy);
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnErrorStatusTest,
                         ::testing::Values(ChangeInTheCut{"Label",
                                                          [](v1::VolumeSnapshot& s) {
                                                            // The label has no bearing on the content that is
                                                            // made. It still counts as another party's change
                                                            // and must bring the snapshot back at once.
                                                            s.metadata.labels["team"] = "a";
                                                          },
                                                          "Delete", true},
                                           ChangeInTheCut{"NewClass",
                                                          [](v1::VolumeSnapshot& s) {
                                                            s.spec.volumeSnapshotClassName =
                                                                "class-retain";
                                                          },
                                                          "Retain", true},
                                           ChangeInTheCut{"NothingElse", nullptr, "Delete", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// With the snapshot group switched off, Run is left waiting for its caches. Cancelling has to end
// that wait, with both queues shut down and nothing in the snapshot store.
TEST_F(ClusterTest, StopBeforeTheCachesSyncStartsNoWorker) {
  sim_.SetSnapshotGroupEnabled(false);  // the snapshot caches never fill
  StartController();
  std::this_thread::sleep_for(100ms);
  stop_();
  // A Run that missed the cancellation would hang here. Once the join is through, the checks below
  // read a controller at rest.
  runner_.join();
  EXPECT_TRUE(ctrl_->SnapshotQueue().ShuttingDown());
  EXPECT_TRUE(ctrl_->ContentQueue().ShuttingDown());
  EXPECT_TRUE(ctrl_->Sync().SnapshotStore().List().empty());
}

// With no workers the informers still queue the key, but nothing takes it off again, so the length
// reaches 1.
TEST_F(ClusterTest, NoWorkersSyncNothing) {
  StartController(Setup{.workers = 0});
  ASSERT_TRUE(sim_.Create("volumesnapshots", DynamicSnapshot("snap-idle")));
  ASSERT_TRUE(Eventually([&] { return ctrl_->SnapshotQueue().Len() == 1; }));
  std::this_thread::sleep_for(200ms);
  // Writing the default class is an early step of a pass on such a snapshot, so a spec without one
  // shows that no pass has run.
  EXPECT_FALSE((*Snap("snap-idle"))["spec"].contains("volumeSnapshotClassName"));
}

// The core records of a claim or volume read from its text in place are those of the tree path;
// where that path fails (or could read otherwise) the reader declines, so its error stands.
TEST(FrameTest, ClaimsAndVolumesReadFromTextAsFromTheTree) {
  // With fast set to false the reader is free to decline but is not made to. If it does return a
  // record, that record is compared like the others.
  struct Case {
    std::string text;
    bool fast;  // the reader must take it
  };
  // Metadata with its timestamps, maps and lists filled in, shared by the first claim and the
  // first volume.
  const std::string meta = R"("metadata":{"name":"data","namespace":"ns","uid":"u","resourceVersion":"7",
      "generation":2,"creationTimestamp":"2024-05-01T10:00:00Z","deletionTimestamp":"2024-05-02T10:00:00Z",
      "labels":{"a":"b"},"annotations":{"x":"y"},"finalizers":["f"],"ownerReferences":[{"name":"o"}],
      "managedFields":[{"manager":"m"}]})";
  // The generation 18446744073709551615 is 2^64 - 1 and does not fit a signed 64-bit integer. An
  // empty object is a valid input and must be read, while an array or plain text is no object at
  // all.
  const Case claims[] = {
      {"{" + meta + R"(,"spec":{"volumeName":"pv-0","dataSource":{"apiGroup":"snapshot.storage.k8s.io",
          "kind":"VolumeSnapshot","name":"s"}},"status":{"phase":"Pending"}})", true},
      {R"({"metadata":{"name":"data","deletionTimestamp":"0001-01-01T00:00:00Z"},"spec":{"dataSource":{"name":"s"}}})", true},
      {R"({})", true},
      // The platform record reads these, the core record does not.
      {R"({"metadata":{"creationTimestamp":"yesterday"}})", false},
      {R"({"metadata":{"generation":18446744073709551615}})", false},
      {R"({"metadata":{"managedFields":{"a":1}}})", true},
      {R"({"metadata":{"labels":{"a":1}}})", false},
      {R"({"spec":{"volumeName":7}})", false},
      {R"([1])", false},
      {"not json", false},
  };
  for (const auto& c : claims) {
    auto got = controller::ClaimFromText(c.text);
    if (c.fast) {
      EXPECT_TRUE(got.has_value()) << c.text;
    }
    if (!got) continue;
    // The record to compare with comes from the same text, decoded as a reply with status 200 and
    // then converted. It has to succeed whenever the text reader did: the shortcut must not accept
    // what the longer path refuses.
    auto platform = kube::ResourceClient<kube::PersistentVolumeClaim>::DecodeReply(kube::Response{200, c.text, {}});
    ASSERT_TRUE(platform.has_value()) << c.text;
    auto want = controller::ClaimFromPlatform(*platform);
    ASSERT_TRUE(want.has_value()) << c.text;
    EXPECT_EQ(got->metadata, want->metadata) << c.text;
    EXPECT_EQ(got->spec.volumeName, want->spec.volumeName) << c.text;
    // Presence is asserted before the members are read, as reading an empty optional would be
    // undefined.
    ASSERT_EQ(got->spec.dataSource.has_value(), want->spec.dataSource.has_value()) << c.text;
    if (want->spec.dataSource) {
      EXPECT_EQ(got->spec.dataSource->apiGroup, want->spec.dataSource->apiGroup) << c.text;
      EXPECT_EQ(got->spec.dataSource->kind, want->spec.dataSource->kind) << c.text;
      EXPECT_EQ(got->spec.dataSource->name, want->spec.dataSource->name) << c.text;
    }
    EXPECT_EQ(got->status.phase, want->status.phase) << c.text;
  }
  // Node selector terms with odd parts among good ones: a number between the values, a bare 7 as a
  // requirement, a string as a term, and expressions given as an object. What becomes of them is
  // not spelled out here; both paths just have to agree.
  const std::string terms = R"("nodeAffinity":{"required":{"nodeSelectorTerms":[
      {"matchExpressions":[{"key":"zone","operator":"In","values":["a",1,"b"]},{"key":"rack"},7],
       "matchFields":[{"key":"metadata.name","operator":"NotIn","values":"x"}]},
      "term",{"matchExpressions":{"key":"k"}}]}})";
  // A node affinity of the wrong shape, such as a string, must still be taken by the text reader.
  // A number as a requirement's key or as the driver's name is a case it may leave to the longer
  // path.
  const Case volumes[] = {
      {"{" + meta + R"(,"spec":{"csi":{"driver":"d","volumeHandle":"h","fsType":"ext4"},"claimRef":{"kind":"PersistentVolumeClaim",
          "namespace":"ns","name":"data","uid":"u"},"volumeMode":"Block",)" + terms + "}}", true},
      {R"({"spec":{"nodeAffinity":"any"}})", true},
      {R"({"spec":{"nodeAffinity":{"required":"any"}}})", true},
      {R"({"spec":{"nodeAffinity":{"required":{"nodeSelectorTerms":{}}}}})", true},
      {R"({"spec":{"nodeAffinity":null,"csi":null}})", true},
      {R"({"spec":{"nodeAffinity":{"required":{"nodeSelectorTerms":[{"matchExpressions":[{"key":1}]}]}}}})", false},
      {R"({"spec":{"csi":{"driver":1}}})", false},
      {R"({"metadata":{"creationTimestamp":"yesterday"}})", false},
  };
  for (const auto& c : volumes) {
    auto got = controller::VolumeFromText(c.text);
    if (c.fast) {
      EXPECT_TRUE(got.has_value()) << c.text;
    }
    if (!got) continue;
    auto platform = kube::ResourceClient<kube::PersistentVolume>::DecodeReply(kube::Response{200, c.text, {}});
    ASSERT_TRUE(platform.has_value()) << c.text;
    auto want = controller::VolumeFromPlatform(*platform);
    ASSERT_TRUE(want.has_value()) << c.text;
    EXPECT_EQ(got->metadata, want->metadata) << c.text;
    EXPECT_EQ(got->spec.claimRef, want->spec.claimRef) << c.text;
    ASSERT_EQ(got->spec.csi.has_value(), want->spec.csi.has_value()) << c.text;
    if (want->spec.csi) {
      EXPECT_EQ(got->spec.csi->driver, want->spec.csi->driver) << c.text;
      EXPECT_EQ(got->spec.csi->volumeHandle, want->spec.csi->volumeHandle) << c.text;
    }
    EXPECT_EQ(got->spec.volumeMode, want->spec.volumeMode) << c.text;
    ASSERT_EQ(got->spec.nodeAffinity.has_value(), want->spec.nodeAffinity.has_value()) << c.text;
    if (!want->spec.nodeAffinity) continue;
    const auto& gotReq = got->spec.nodeAffinity->required;
    const auto& wantReq = want->spec.nodeAffinity->required;
    ASSERT_EQ(gotReq.has_value(), wantReq.has_value()) << c.text;
    if (!wantReq) continue;
    // Turns a selector into a list of texts, so that one comparison covers order and grouping. A
    // term with key zone, operator In and values a and b becomes "term", "|", "zone In", "=a",
    // "=b", "|". The bars keep expressions and fields apart, so a requirement under the wrong one
    // shows up.
    auto flat = [](const core::NodeSelector& s) {
      std::vector<std::string> out;
      for (const auto& t : s.nodeSelectorTerms) {
        out.push_back("term");
        for (const auto* reqs : {&t.matchExpressions, &t.matchFields}) {
          out.push_back("|");
          for (const auto& r : *reqs) {
            out.push_back(r.key + " " + r.op);
            for (const auto& v : r.values) out.push_back("=" + v);
          }
        }
      }
      return out;
    };
    EXPECT_EQ(flat(*gotReq), flat(*wantReq)) << c.text;
  }
}

// The index is empty, so the lookup must miss. The message names the resource in the singular,
// unlike the request paths, and the error must still be recognised as not found.
TEST(ListerTest, MissNamesTheSingularResource) {
  auto idx = std::make_shared<kube::Indexer<informers::CachedSnapshot>>(
      kube::Indexers<informers::CachedSnapshot>{{kube::kNamespaceIndex, kube::MetaNamespaceIndexFunc<informers::CachedSnapshot>}});
  informers::VolumeSnapshotLister l(idx);
  auto miss = l.Namespace("ns1").Get("snap-1");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Message(), "volumesnapshot.snapshot.storage.k8s.io \"snap-1\" not found");
  EXPECT_TRUE(apierrors::IsNotFound(miss.error()));
}

}  // namespace
}  // namespace tarnwick
