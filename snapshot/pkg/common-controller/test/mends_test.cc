/*
 * Checks that the controller stays correct when its view of the cluster is stale or a request
 * fails: contents that already exist, concurrent annotations and finalizers, vanished or recreated
 * objects, failing listers. The tests build a Harness, bring it to a starting state, and then
 * change the fake cluster behind the controller's private store or make a lister or write fail.
 * They then sync single keys or call one controller method, because a full Converge would sync the
 * gap away before it could be tested. The results are read from the cluster, the private store,
 * the events and the work queues.
 */
#include <gtest/gtest.h>

#include <thread>

#include "harness.h"

namespace tarnwick::controller::testing {
namespace {

using Finalizers = std::vector<std::string>;

// Prepares, without syncing, a snapshot "ns/snap" of claim "ns/data" that names no class, so the
// controller must pick the default "gold". Its content will be called "snapcontent-uid-ns-snap",
// the name the tests below use.
Harness& DynamicSetup(Harness& h, const std::string& policy = "Delete") {
  h.SeedClaim();
  h.cluster.AddClass(MakeClass("gold", policy, true));
  h.cluster.AddSnapshot(MakeDynamicSnapshot("ns", "snap", "data"));
  return h;
}

// The name the controller would create is already taken on the server, but by a content that
// refers to this very snapshot. The failed creation must end in adopting that content, not in an
// error.
TEST(AlreadyExistsTest, ContentPreCreatedUnderDynamicNameConverges) {
  Harness h;
  DynamicSetup(h);
  v1::VolumeSnapshotContent c;
  c.metadata.name = "snapcontent-uid-ns-snap";
  // The UID equals the one MakeDynamicSnapshot derives, which is what tells this content from the
  // foreign one in the next test.
  c.spec.volumeSnapshotRef = {"VolumeSnapshot", "ns", "snap", "uid-ns-snap", "snapshot.storage.k8s.io/v1", "", ""};
  c.spec.deletionPolicy = "Delete";
  c.spec.driver = kDriver;
  c.spec.volumeSnapshotClassName = "gold";
  // The handle SeedClaim leads to: "vol-" before the volume name "pv-ns-data".
  c.spec.source.volumeHandle = "vol-pv-ns-data";
  h.cluster.AddContent(c);  // on the server, not yet in the controller's store
  (void)h.ctrl->syncSnapshotByKey("ns/snap");
  // The stored copy is the server's, with its resource version, so later events are accepted.
  auto stored = h.ctrl->getContentFromStore("snapcontent-uid-ns-snap");
  // The outer value says that the lookup worked, the inner pointer that something was found; both
  // are needed before dereferencing.
  ASSERT_TRUE(stored.has_value() && *stored);
  EXPECT_EQ((*stored)->metadata.resourceVersion, h.cluster.Content("snapcontent-uid-ns-snap")->metadata.resourceVersion);
  h.Converge();
  EXPECT_TRUE(utils::IsSnapshotReady(*h.cluster.Snapshot("ns/snap")));
  // Still one content: the existing one was taken over and no second one was made.
  EXPECT_EQ(h.cluster.ContentNames().size(), 1u);
}

// Same name clash, but the content refers to another snapshot's UID. The sync must fail with
// events, leave the content as it is and keep it out of the private store.
TEST(AlreadyExistsTest, ForeignContentIsRefused) {
  Harness h;
  DynamicSetup(h);
  v1::VolumeSnapshotContent c;
  c.metadata.name = "snapcontent-uid-ns-snap";
  c.spec.volumeSnapshotRef = {"VolumeSnapshot", "ns", "intruder", "uid-other", "", "", ""};
  c.spec.deletionPolicy = "Delete";
  c.spec.driver = kDriver;
  c.spec.source.volumeHandle = "vol-x";
  h.cluster.AddContent(c);
  auto st = h.ctrl->syncSnapshotByKey("ns/snap");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(h.HasEvent("Warning CreateSnapshotContentFailed Error creating volume snapshot content object for snapshot ns/snap:"));
  EXPECT_TRUE(h.HasEvent("Warning SnapshotContentCreationFailed Failed to create snapshot content with error"));
  auto content = h.cluster.Content("snapcontent-uid-ns-snap");
  EXPECT_EQ(content->spec.volumeSnapshotRef.name, "intruder");  // untouched
  // The lookup itself succeeds and yields a null pointer, meaning that nothing is stored under the
  // name.
  EXPECT_FALSE(h.ctrl->getContentFromStore("snapcontent-uid-ns-snap").value());
}

// The controller marks the content as being deleted from a cached copy that lacks the newest
// annotation. Writing back the whole cached map would drop "backup", so the mark has to be added
// to what the server holds.
TEST(AnnotationTest, ConcurrentAnnotationSurvivesDeletion) {
  Harness h;
  DynamicSetup(h);
  h.Converge();
  const std::string name = "snapcontent-uid-ns-snap";
  // Gives the cached copy a map that is not empty. With an empty one the same race makes the
  // marking fail, as CreatingTheMapOnlyAppliesToTheCachedVersion shows.
  h.cluster.EditContent(name, [](auto& c) { c.metadata.annotations["team"] = "a"; });
  ASSERT_TRUE(h.ctrl->syncContentByKey(name).has_value());  // the store now has "team"
  // Another client annotates after the controller's copy was taken.
  h.cluster.EditContent(name, [](auto& c) { c.metadata.annotations["backup"] = "done"; });
  // The snapshot is synced next without a content sync, so the store still has "team" but not
  // "backup" when the mark is written.
  h.cluster.DeleteSnapshotAsUser("ns/snap");
  ASSERT_TRUE(h.ctrl->syncSnapshotByKey("ns/snap").has_value());
  auto content = h.cluster.Content(name);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->metadata.annotations.at("backup"), "done");
  EXPECT_EQ(content->metadata.annotations.at("team"), "a");
  EXPECT_EQ(content->metadata.annotations.at(utils::AnnVolumeSnapshotBeingDeleted), "yes");
}

// The content disappears from the server while the controller still has it stored. Deleting the
// snapshot must treat that as done, or its finalizer would never be released.
TEST(DeletionTest, ContentGoneBehindTheStoreReleasesTheSnapshot) {
  Harness h;
  DynamicSetup(h);
  h.Converge();
  const std::string name = "snapcontent-uid-ns-snap";
  h.cluster.DeleteSnapshotAsUser("ns/snap");
  // The first pass only marks the content and asks for its deletion; the snapshot stays until the
  // content has gone.
  ASSERT_TRUE(h.ctrl->syncSnapshotByKey("ns/snap").has_value());
  h.cluster.RunSidecar();  // removes the bound finalizer: the content is gone
  ASSERT_FALSE(h.cluster.Content(name).has_value());
  // No content sync ran, so the private store still holds the content; the deletion's
  // NotFound must not keep the snapshot for ever.
  ASSERT_TRUE(h.ctrl->getContentFromStore(name).value());
  EXPECT_TRUE(h.ctrl->syncSnapshotByKey("ns/snap").has_value());
  EXPECT_FALSE(h.cluster.Snapshot("ns/snap").has_value());
  // The stale entry is dropped too, although no sync of the content's own key ran.
  EXPECT_FALSE(h.ctrl->getContentFromStore(name).value());
}

// With no annotations in the cached copy the map itself has to be created, which would replace
// annotations added meanwhile. Such a write may therefore succeed only against the version that
// was cached.
TEST(AnnotationTest, CreatingTheMapOnlyAppliesToTheCachedVersion) {
  Harness h;
  DynamicSetup(h);
  h.Converge();
  const std::string name = "snapcontent-uid-ns-snap";
  // Taken before the edit below, so it is one version behind the server when it is used.
  auto cached = h.ctrl->getContentFromStore(name).value();
  // Guards the premise: with an entry in the cached map the call would merely add a key, and
  // nothing would be tested here.
  ASSERT_TRUE(cached->metadata.annotations.empty());
  h.cluster.EditContent(name, [](auto& c) { c.metadata.annotations["backup"] = "done"; });
  auto r = h.ctrl->setAnnVolumeSnapshotBeingDeleted(cached);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(h.cluster.Content(name)->metadata.annotations.at("backup"), "done");
  // With the fresh copy it succeeds and keeps both.
  auto fresh = std::make_shared<v1::VolumeSnapshotContent>(*h.cluster.Content(name));
  r = h.ctrl->setAnnVolumeSnapshotBeingDeleted(fresh);
  ASSERT_TRUE(r.ok());
  // Two entries: "backup" from the other client and the mark just written.
  EXPECT_EQ(h.cluster.Content(name)->metadata.annotations.size(), 2u);
}

// The finalizer is added from a cached copy that may be older than the server's. With {"other"}
// cached and {"other", "late"} on the server, appending gives {"other", "late", f}. With an empty
// cached list and {"late"} on the server, creating the list would drop "late", so the call must
// fail and leave {"late"}.
TEST(ContentFinalizerTest, AddedWithoutDroppingOthers) {
  struct Case {
    const char* desc;
    Finalizers cached;
    bool serverGainsOne;
    bool ok;
    Finalizers want;
  };
  const std::string f = utils::VolumeSnapshotContentFinalizer;
  const Case cases[] = {
      {"empty list created", {}, false, true, {f}},
      {"appended", {"other"}, false, true, {"other", f}},
      {"appended after a concurrent add", {"other"}, true, true, {"other", "late", f}},
      {"no stale list creation", {}, true, false, {"late"}},
  };
  for (const auto& c : cases) {
    Harness h;
    auto content = MakePreContent("pre", "ns", "snap", "Delete");
    content.spec.volumeSnapshotRef.uid = "uid-ns-snap";
    content.metadata.finalizers = c.cached;
    h.cluster.AddContent(content);
    // The copy must be taken before "late" is added, otherwise it would not be stale.
    auto cached = std::make_shared<v1::VolumeSnapshotContent>(*h.cluster.Content("pre"));
    if (c.serverGainsOne) h.cluster.EditContent("pre", [](auto& x) { x.metadata.finalizers.push_back("late"); });
    EXPECT_EQ(h.ctrl->addContentFinalizer(cached).has_value(), c.ok) << c.desc;
    EXPECT_EQ(h.cluster.Content("pre")->metadata.finalizers, c.want) << c.desc;
  }
}

// The content is bound to the snapshot by UID, but the snapshot never got a status naming the
// content. Deletion must find the content without the status and still apply its "Delete" policy.
TEST(DeletionFallbackTest, PreProvisionedDeletedBeforeStatusWriteTakesContentAlong) {
  Harness h;
  h.cluster.AddContent(MakePreContent("pre", "ns", "snap", "Delete"));
  h.cluster.AddSnapshot(MakePreSnapshot("ns", "snap", "pre"));
  // The binding patch lands; every status write fails.
  h.cluster.FailNext("updatestatus", "snapshot", apierrors::New(apierrors::Reason::kInternalError, "down"), 10);
  h.SyncAll();
  h.SyncAll();
  // The two assertions fix the half-finished state: the reference has its UID while the snapshot
  // has no status at all.
  ASSERT_EQ(h.cluster.Content("pre")->spec.volumeSnapshotRef.uid, "uid-ns-snap");
  ASSERT_FALSE(h.cluster.Snapshot("ns/snap")->status.has_value());
  // Drops the failures not yet used up, so the deletion below runs against a healthy server.
  h.cluster.faults.clear();
  h.cluster.DeleteSnapshotAsUser("ns/snap");
  h.Converge();
  EXPECT_FALSE(h.cluster.Snapshot("ns/snap").has_value());
  EXPECT_FALSE(h.cluster.Content("pre").has_value());
}

TEST(ClaimProtectionTest, FailingListersKeepProtection) {
  // The snapshot lister fails: the claim's finalizer stays and the failure is reported.
  {
    Harness h;
    DynamicSetup(h);
    // Without the sidecar the snapshot stays unready and its claim protected. Running the sidecar
    // once afterwards makes the content ready with no sync following, so the lister is already
    // failing when the snapshot turns ready and the claim could be released.
    h.Converge(/*sidecar=*/false);
    h.cluster.RunSidecar();
    h.cluster.snapshotListOverride = [](const std::string&) -> base::Result<std::vector<Ptr<v1::VolumeSnapshot>>> {
      return base::Fail("cache unavailable");
    };
    h.Converge();
    // If the snapshots cannot be listed, nobody can tell whether another one still needs the
    // claim, so the finalizer has to stay.
    EXPECT_EQ(h.cluster.Claim("ns/data")->metadata.finalizers, Finalizers{utils::PVCFinalizer});
    EXPECT_TRUE(h.HasEvent("Warning ErrorPVCFinalizer Error check and remove PVC Finalizer for VolumeSnapshot"));
  }
  // The claim lister fails during deletion: nothing is deleted, the pass is retried.
  {
    Harness h;
    DynamicSetup(h);
    h.Converge();
    h.cluster.claimListOverride = [](const std::string&) -> base::Result<std::vector<Ptr<core::PersistentVolumeClaim>>> {
      return base::Fail("cache unavailable");
    };
    h.cluster.DeleteSnapshotAsUser("ns/snap");
    // Without the claims the controller cannot rule out a pending restore from this snapshot, so
    // it returns an error before touching the content or either of the snapshot's finalizers.
    EXPECT_FALSE(h.ctrl->syncSnapshotByKey("ns/snap").has_value());
    auto content = h.cluster.Content("snapcontent-uid-ns-snap");
    EXPECT_FALSE(content->metadata.deletionTimestamp.has_value());
    EXPECT_EQ(h.cluster.Snapshot("ns/snap")->metadata.finalizers.size(), 2u);
    // With the lister working again the retried passes finish the deletion, so the earlier failure
    // left nothing behind that blocks it.
    h.cluster.claimListOverride = nullptr;
    h.Converge();
    EXPECT_FALSE(h.cluster.Snapshot("ns/snap").has_value());
  }
}

// Calls isPVCBeingUsed directly. A claim is in use while a snapshot in its own namespace names it
// as source and is not ready; a missing status counts as not ready. In the last row "a" and "b"
// are ready and "c" has no status, so the answer is true and the search must not stop at a ready
// one.
TEST(ClaimProtectionTest, OnlyUnreadySnapshotsOfTheClaimKeepIt) {
  auto ready = [](v1::VolumeSnapshot s) {
    v1::VolumeSnapshotStatus st;
    st.readyToUse = true;
    s.status = st;
    return s;
  };
  auto notReady = [](v1::VolumeSnapshot s) {
    v1::VolumeSnapshotStatus st;
    st.readyToUse = false;
    s.status = st;
    return s;
  };
  struct Case {
    const char* name;
    std::vector<v1::VolumeSnapshot> others;  // besides ns/current, unready and of claim "data"
    bool skipCurrent;
    bool used;
  };
  const std::vector<Case> cases{
      {"the current snapshot alone", {}, false, true},
      {"the current snapshot skipped", {}, true, false},
      {"a ready one", {ready(MakeDynamicSnapshot("ns", "a", "data"))}, true, false},
      {"an unready one", {notReady(MakeDynamicSnapshot("ns", "a", "data"))}, true, true},
      {"one without status", {MakeDynamicSnapshot("ns", "z", "data")}, true, true},
      {"another claim", {MakeDynamicSnapshot("ns", "a", "other")}, true, false},
      {"the claim's name in another namespace", {MakeDynamicSnapshot("ns2", "a", "data")}, true, false},
      {"a pre-provisioned one", {MakePreSnapshot("ns", "a", "pre")}, true, false},
      {"ready ones before an unready one",
       {ready(MakeDynamicSnapshot("ns", "a", "data")), ready(MakeDynamicSnapshot("ns", "b", "data")),
        MakeDynamicSnapshot("ns", "c", "data")},
       true, true},
  };
  for (const auto& c : cases) {
    Harness h;
    // Has no status and so counts as unready: it alone keeps the claim in use, unless skipCurrent
    // leaves it out.
    const auto current = MakeDynamicSnapshot("ns", "current", "data");
    h.cluster.AddSnapshot(current);
    for (const auto& o : c.others) h.cluster.AddSnapshot(o);
    auto used = h.ctrl->isPVCBeingUsed(MakeClaim("ns", "data", "pv"), current, c.skipCurrent);
    ASSERT_TRUE(used.has_value()) << c.name;
    EXPECT_EQ(*used, c.used) << c.name;
  }
}

// One worker removes the claim's finalizer while another starts a snapshot of the same claim.
// Whatever the interleaving, the claim must end up protected, or it could be deleted under the
// second snapshot.
TEST(ClaimProtectionTest, RemovalRacingANewSnapshotKeepsTheFinalizer) {
  Harness h;
  DynamicSetup(h);
  h.Converge(/*sidecar=*/false);
  h.cluster.RunSidecar();
  // The content goes first, so that the store holds its ready status when the snapshot sync copies
  // it.
  ASSERT_TRUE(h.ctrl->syncContentByKey("snapcontent-uid-ns-snap").has_value());
  ASSERT_TRUE(h.ctrl->syncSnapshotByKey("ns/snap").has_value());  // copies ready; claim still protected
  ASSERT_TRUE(utils::IsSnapshotReady(*h.cluster.Snapshot("ns/snap")));
  auto claim = h.cluster.Claim("ns/data");
  ASSERT_EQ(claim->metadata.finalizers, Finalizers{utils::PVCFinalizer});
  // A second snapshot of the claim appears after the remover listed the snapshots; the claim
  // cache still shows the finalizer to the second worker.
  auto second = MakeDynamicSnapshot("ns", "snap2", "data", "gold");
  // Listed before "snap2" exists and returned from then on, so the remover decides on a list in
  // which no unready snapshot uses the claim.
  auto listed = h.cluster.snapshotLister.VolumeSnapshots("ns")->List().value();
  h.cluster.snapshotListOverride = [&](const std::string&) -> base::Result<std::vector<Ptr<v1::VolumeSnapshot>>> {
    return listed;
  };
  // Shows the finalizer still present even after the remover has taken it off, so an ensurer
  // trusting this copy alone would wrongly do nothing.
  auto staleClaim = std::make_shared<const core::PersistentVolumeClaim>(*claim);
  h.cluster.claimGetOverride = [&](const std::string&) -> std::optional<Ptr<core::PersistentVolumeClaim>> {
    return staleClaim;
  };
  std::thread ensurer;
  // Runs after the remover has judged the claim unused and before the finalizer is removed. The
  // ensurer gets its own thread: if it must wait for the remover, calling or joining it inside the
  // hook would never return.
  h.afterPVCUsageCheck = [&] {
    h.cluster.AddSnapshot(second);
    ensurer = std::thread([&] { EXPECT_TRUE(h.ctrl->ensurePVCFinalizer(second).has_value()); });
  };
  ASSERT_TRUE(h.ctrl->checkandRemovePVCFinalizer(*h.cluster.Snapshot("ns/snap"), false).has_value());
  h.afterPVCUsageCheck = nullptr;
  // Joined before the check, so both workers are done and the final state does not depend on which
  // one was faster.
  ensurer.join();
  EXPECT_EQ(h.cluster.Claim("ns/data")->metadata.finalizers, Finalizers{utils::PVCFinalizer});
}

// A name that comes back as another object (another UID) while its events were missed: the old
// object's deletion road queues its partner, whichever store write first meets the new object.
TEST(RecreatedTest, AnotherObjectUnderAStoredNameRunsTheOldOnesDeletion) {
  // The content takes the "Retain" policy and is bound to "ns/snap", so each of the two is the
  // partner whose key the other's disappearance must queue.
  const std::string content = "pre-c";
  struct Case {
    const char* desc;
    bool snapshotSide;  // the snapshot is made again, else its content
    bool sameUID;       // a newer version of the same object instead
    bool viaKey;        // met by the sync of its own key, else by a store write of another path
  };
  const Case cases[] = {
      {"content by its key", false, false, true},
      {"content by another write", false, false, false},
      {"content, same object", false, true, false},
      {"snapshot by its key", true, false, true},
      {"snapshot by another write", true, false, false},
      {"snapshot, same object", true, true, false},
  };
  for (const auto& c : cases) {
    Harness h;
    h.cluster.AddContent(MakePreContent(content, "ns", "snap", "Retain"));
    h.cluster.AddSnapshot(MakePreSnapshot("ns", "snap", content));
    h.Converge();
    ASSERT_TRUE(utils::IsSnapshotReady(*h.cluster.Snapshot("ns/snap"))) << c.desc;
    if (c.snapshotSide) {
      // The label makes the edit a real change even when the UID stays; only a changed UID turns
      // it into another object.
      h.cluster.EditSnapshot("ns/snap", [&](v1::VolumeSnapshot& s) {
        s.metadata.labels["made"] = "again";
        if (!c.sameUID) s.metadata.uid = "uid-again";
      });
    } else {
      h.cluster.EditContent(content, [&](v1::VolumeSnapshotContent& v) {
        v.metadata.labels["made"] = "again";
        // A newly made pre-provisioned content is unbound, so the snapshot's UID is cleared along
        // with the change of its own UID.
        if (!c.sameUID) v.metadata.uid = "uid-again", v.spec.volumeSnapshotRef.uid.clear();
      });
    }
    (void)h.snapshotQueue.Take();
    (void)h.contentQueue.Take();
    // The queues were emptied just above, so the count below covers only what meeting the new
    // object has queued.
    if (c.viaKey) {
      (void)(c.snapshotSide ? h.ctrl->syncSnapshotByKey("ns/snap")
                            : h.ctrl->syncContentByKey(content));
    } else if (c.snapshotSide) {
      auto s = std::make_shared<const v1::VolumeSnapshot>(*h.cluster.Snapshot("ns/snap"));
      // Writes to the store as another code path would, without a sync of the object's key. True
      // means that the newer version was accepted.
      ASSERT_TRUE(utils::StoreObjectUpdate(h.ctrl->SnapshotStore(), s, "snapshot").value_or(false))
          << c.desc;
    } else {
      auto v = std::make_shared<const v1::VolumeSnapshotContent>(*h.cluster.Content(content));
      ASSERT_TRUE(utils::StoreObjectUpdate(h.ctrl->ContentStore(), v, "content").value_or(false))
          << c.desc;
    }
    // The partner of the old object: the content of a snapshot, the snapshot of a content.
    const auto queued = c.snapshotSide ? h.contentQueue.Take() : h.snapshotQueue.Take();
    const std::string partner = c.snapshotSide ? content : "ns/snap";
    // Exactly one entry for the partner when the object was replaced, and none when it was only
    // updated: a new version of the same object is no deletion.
    EXPECT_EQ(std::count(queued.begin(), queued.end(), partner), c.sameUID ? 0 : 1)
        << c.desc << ": " << ::testing::PrintToString(queued);
  }
}
}  // namespace
}  // namespace tarnwick::controller::testing
