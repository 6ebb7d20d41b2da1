/*
 * Pins down the controller's single rules: labels on invalid objects, the choice of source, the
 * lookup of contents, claims and classes, the shape of a created content and the matching of
 * nodes. Most tests are tables whose rows each get a new Harness, so neither events nor objects
 * leak from one row to the next. They sync one key or call one method directly, and compare
 * results, error texts and events literally. A changed message therefore fails here even when the
 * behaviour is the same.
 */
#include <gtest/gtest.h>

#include "harness.h"

namespace tarnwick::controller::testing {
namespace {

// The invalid label follows the object's current state: it is set when the object is invalid, left
// alone while it stays so, and removed once it is valid. Labelling does not end the sync, so
// finalizers and deletion are still handled.
TEST(InvalidLabelTest, LabelledUnlabelledAndSyncGoesOn) {
  Harness h;
  // A content whose reference lacks a namespace is labelled; its sync goes on (it gets the
  // bound finalizer).
  auto content = MakePreContent("pre", "", "snap", "Retain");
  content.spec.volumeSnapshotRef.uid = "u";
  h.cluster.AddContent(content);
  ASSERT_TRUE(h.ctrl->syncContentByKey("pre").has_value());
  auto got = h.cluster.Content("pre");
  // The label is a mere marker with an empty value; its presence is what counts.
  EXPECT_EQ(got->metadata.labels.at(utils::VolumeSnapshotContentInvalidLabel), "");
  EXPECT_EQ(got->metadata.finalizers, std::vector<std::string>{utils::VolumeSnapshotContentFinalizer});
  // Already labelled and still invalid: nothing written.
  h.cluster.ClearRequests();
  // A second sync of the same invalid content must not write again, otherwise each resync would
  // change the object and cause another event.
  ASSERT_TRUE(h.ctrl->syncContentByKey("pre").has_value());
  EXPECT_TRUE(h.cluster.Writes().empty());
  // Repaired: the label goes.
  h.cluster.EditContent("pre", [](auto& c) { c.spec.volumeSnapshotRef.namespace_ = "ns"; });
  ASSERT_TRUE(h.ctrl->syncContentByKey("pre").has_value());
  EXPECT_FALSE(h.cluster.Content("pre")->metadata.labels.contains(utils::VolumeSnapshotContentInvalidLabel));

  // A snapshot with an empty class name being deleted is labelled, then takes the deletion road.
  auto snap = MakePreSnapshot("ns", "bad", "none");
  // Present but empty, which is invalid and not the same as absent: an absent class is allowed.
  snap.spec.volumeSnapshotClassName = "";
  // With a finalizer the deletion only sets the timestamp, so the object is still there for the
  // controller to sync.
  snap.metadata.finalizers = {utils::VolumeSnapshotAsSourceFinalizer};
  h.cluster.AddSnapshot(snap);
  EXPECT_FALSE(h.ctrl->syncSnapshotByKey("ns/bad").has_value());  // live: the class lookup fails first
  EXPECT_TRUE(h.HasEvent("Warning GetSnapshotClassFailed Failed to get snapshot class with error"));
  h.cluster.DeleteSnapshotAsUser("ns/bad");
  ASSERT_TRUE(h.ctrl->syncSnapshotByKey("ns/bad").has_value());
  EXPECT_FALSE(h.cluster.Snapshot("ns/bad").has_value());  // labelled, then its finalizer removed

  // A user's label with a value on a valid snapshot is removed.
  Harness h2;
  // A second harness keeps this case apart from the objects and events above. The content "none"
  // does not exist, so the result of the sync is ignored and only the label is checked.
  auto valid = MakePreSnapshot("ns", "ok", "none");
  valid.metadata.labels[utils::VolumeSnapshotInvalidLabel] = "x";
  h2.cluster.AddSnapshot(valid);
  (void)h2.ctrl->syncSnapshotByKey("ns/ok");
  EXPECT_FALSE(h2.cluster.Snapshot("ns/ok")->metadata.labels.contains(utils::VolumeSnapshotInvalidLabel));
}

// Exactly one source has to be given, for contents as for snapshots. Presence decides, not the
// value: an empty but present volume handle passes as valid.
TEST(SourceRulesTest, HandlesAndSources) {
  struct Case {
    const char* desc;
    std::optional<std::string> volumeHandle, snapshotHandle;
    bool valid;
  };
  const Case cases[] = {{"both", "v", "s", false}, {"neither", std::nullopt, std::nullopt, false},
                        {"volume", "v", std::nullopt, true}, {"snapshot", std::nullopt, "s", true},
                        {"empty present", "", std::nullopt, true}};
  for (const auto& c : cases) {
    Harness h;
    auto content = MakePreContent("c", "ns", "snap", "Delete");
    content.spec.volumeSnapshotRef.uid = "u";
    // Replaces the snapshot handle that MakePreContent put there, so the row alone decides which
    // handles are present.
    content.spec.source = {c.volumeHandle, c.snapshotHandle};
    h.cluster.AddContent(content);
    EXPECT_EQ(h.ctrl->syncContentByKey("c").has_value(), c.valid) << c.desc;
    EXPECT_EQ(h.HasEvent("Warning ContentValidationError Exactly one of VolumeHandle and SnapshotHandle should be specified"),
              !c.valid)
        << c.desc;
    // A rejected content gets no finalizer: validation comes before the step that adds it, so a
    // broken object can still be deleted freely.
    EXPECT_EQ(h.cluster.Content("c")->metadata.finalizers.empty(), !c.valid) << c.desc;
  }
  // Snapshots with both or no sources.
  Harness h;
  auto both = MakePreSnapshot("ns", "both", "c");
  // MakePreSnapshot has already set a content name, so adding a claim name gives the snapshot both
  // sources.
  both.spec.source.persistentVolumeClaimName = "data";
  h.cluster.AddSnapshot(both);
  // Calls syncSnapshot directly to get at the validation error itself, without the steps that a
  // sync by key puts before it.
  auto st = h.ctrl->syncSnapshot(std::make_shared<v1::VolumeSnapshot>(*h.cluster.Snapshot("ns/both")));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Exactly one of PersistentVolumeClaimName and VolumeSnapshotContentName should be specified");
  EXPECT_EQ(h.cluster.Snapshot("ns/both")->status->readyToUse, false);
  EXPECT_TRUE(h.HasEvent("Warning SnapshotValidationError Exactly one of"));
}

// A stored content is accepted only if it refers to the snapshot and its source fits the kind of
// snapshot. An empty UID in the reference is fine for a pre-provisioned content that is still to
// be bound, but misbound for a dynamic one, which is created with the snapshot's UID.
TEST(LookupTest, MisboundAndMismatchedContents) {
  struct Case {
    const char* desc;
    bool dynamicSnapshot;
    bool contentHasVolumeHandle;
    std::string refName, refUID;
    const char* err;
    const char* event;
  };
  const Case cases[] = {
      {"pre-provisioned, empty reference UID accepted", false, false, "snap", "", nullptr, nullptr},
      {"pre-provisioned, other snapshot", false, false, "other", "", "VolumeSnapshotContent [c] is bound to a different snapshot",
       "Warning SnapshotContentMisbound"},
      {"pre-provisioned gets a dynamic content", false, true, "snap", "",
       "snapshot ns/snap expects a pre-provisioned VolumeSnapshotContent c but gets a dynamically provisioned one",
       "Warning SnapshotContentMismatch VolumeSnapshotContent is dynamically provisioned while expecting a pre-provisioned one"},
      {"dynamic, empty reference UID misbound", true, true, "snap", "",
       "VolumeSnapshotContent [snapcontent-uid-ns-snap] is bound to a different snapshot", "Warning SnapshotContentMisbound"},
      {"dynamic, matching", true, true, "snap", "uid-ns-snap", nullptr, nullptr},
      {"dynamic gets a pre-provisioned content", true, false, "snap", "uid-ns-snap",
       "snapshot ns/snap expects a dynamically provisioned VolumeSnapshotContent snapcontent-uid-ns-snap but gets a pre-provisioned one",
       "Warning SnapshotContentMismatch VolumeSnapshotContent snapcontent-uid-ns-snap is pre-provisioned while expecting a dynamically provisioned one"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto snap = c.dynamicSnapshot ? MakeDynamicSnapshot("ns", "snap", "data") : MakePreSnapshot("ns", "snap", "c");
    h.cluster.AddSnapshot(snap);
    v1::VolumeSnapshotContent content;
    // The dynamic lookup derives the name from the snapshot's UID, the other takes it from the
    // snapshot's spec, so the content has to be stored under the matching name.
    content.metadata.name = c.dynamicSnapshot ? "snapcontent-uid-ns-snap" : "c";
    // Set by hand because the content never passes through the cluster, which would otherwise
    // number it.
    content.metadata.resourceVersion = "1";
    content.spec.volumeSnapshotRef = {"", "ns", c.refName, c.refUID, "", "", ""};
    if (c.contentHasVolumeHandle) content.spec.source.volumeHandle = "v";
    else content.spec.source.snapshotHandle = "s";
    // Goes straight into the private store and not to the server, since both lookups read only
    // from the store.
    ASSERT_TRUE(h.ctrl->ContentStore().Add(std::make_shared<v1::VolumeSnapshotContent>(content)).has_value());
    auto ptr = std::make_shared<v1::VolumeSnapshot>(*h.cluster.Snapshot("ns/snap"));
    auto r = c.dynamicSnapshot ? h.ctrl->getDynamicallyProvisionedContentFromStore(ptr)
                               : h.ctrl->getPreprovisionedContentFromStore(ptr);
    if (c.err) {
      ASSERT_FALSE(r.has_value()) << c.desc;
      EXPECT_EQ(r.error().Message(), c.err) << c.desc;
      EXPECT_TRUE(h.HasEvent(c.event)) << c.desc;
      // The failure is not just returned: it is also written to the snapshot's status, which did
      // not exist before.
      EXPECT_EQ(h.cluster.Snapshot("ns/snap")->status->readyToUse, false) << c.desc;
    } else {
      ASSERT_TRUE(r.has_value() && *r) << c.desc;
      // An accepted content must be silent, so a lookup in every sync does not flood the user with
      // events.
      EXPECT_TRUE(h.cluster.recorder.Events().empty()) << c.desc;
    }
  }
  Harness h;
  // An empty content name is refused by the lookup itself; the snapshot is not even in the
  // cluster.
  auto empty = MakePreSnapshot("ns", "e", "");
  auto r = h.ctrl->getPreprovisionedContentFromStore(std::make_shared<v1::VolumeSnapshot>(empty));
  EXPECT_EQ(r.error().Message(), "empty VolumeSnapshotContentName for snapshot ns/e");
}

// Finding the driver goes from the snapshot to its claim, from there to the volume, and to the
// volume's CSI source. The rows break this chain one link at a time, and each break has its own
// message; an absent claim name and an empty one are told apart.
TEST(LookupTest, ClaimAndVolume) {
  struct Case {
    const char* desc;
    std::optional<std::string> claimName;
    std::string phase;
    bool brokenBinding;
    bool csi;
    const char* err;
  };
  const Case cases[] = {
      {"absent claim name", std::nullopt, "Bound", false, true, "the snapshot source PVC name is not specified"},
      {"empty claim name", "", "Bound", false, true, "the PVC name is not specified in snapshot ns/snap"},
      {"missing claim", "nope", "Bound", false, true,
       "failed to retrieve PVC nope from the lister: \"persistentvolumeclaim \\\"nope\\\" not found\""},
      {"pending claim", "data", "Pending", false, true,
       "the PVC data is not yet bound to a PV, will not attempt to take a snapshot"},
      {"broken binding", "data", "Bound", true, true, "claim in dataSource not bound or invalid"},
      {"non-CSI volume", "data", "Bound", false, false, "snapshotting non-CSI volumes is not supported, snapshot:ns/snap"},
      {"bound CSI volume", "data", "Bound", false, true, nullptr},
  };
  for (const auto& c : cases) {
    Harness h;
    h.cluster.AddClaim(MakeClaim("ns", "data", "pv1", c.phase));
    // For the broken binding the volume's reference names "someone-else", so claim and volume no
    // longer point at each other although the claim is marked bound.
    auto pv = MakeVolume("pv1", "ns", c.brokenBinding ? "someone-else" : "data");
    // A volume without a CSI source stands for one of another type, which has no driver to ask.
    if (!c.csi) pv.spec.csi.reset();
    h.cluster.AddVolume(pv);
    auto snap = MakeDynamicSnapshot("ns", "snap", "data");
    snap.spec.source.persistentVolumeClaimName = c.claimName;
    auto driver = h.ctrl->pvDriverFromSnapshot(snap);
    if (c.err) {
      ASSERT_FALSE(driver.has_value()) << c.desc;
      EXPECT_EQ(driver.error().Message(), c.err) << c.desc;
    } else {
      EXPECT_EQ(driver.value(), kDriver) << c.desc;
    }
  }
}

// A snapshot without a class gets the one default class whose driver is that of its volume. None
// or more than one is an error, and then the spec must stay unchanged.
TEST(DefaultClassTest, Choice) {
  struct Case {
    const char* desc;
    std::vector<v1::VolumeSnapshotClass> classes;
    const char* wantClass;  // nullptr: failure
    const char* err;
  };
  auto capitalTrue = MakeClass("cap", "Delete", false);
  // The annotation is compared exactly, so "True" does not make a class the default.
  capitalTrue.metadata.annotations[utils::IsDefaultSnapshotClassAnnotation] = "True";
  const std::vector<Case> cases = {
      {"one default", {MakeClass("gold", "Delete", true), MakeClass("silver", "Delete", false)}, "gold", nullptr},
      {"two defaults", {MakeClass("a", "Delete", true), MakeClass("b", "Retain", true)}, nullptr,
       "2 default snapshot classes were found"},
      {"default of another driver", {MakeClass("a", "Delete", true, "other.driver")}, nullptr,
       "cannot find default snapshot class"},
      {"capital True", {capitalTrue}, nullptr, "cannot find default snapshot class"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.SeedClaim();
    for (const auto& cls : c.classes) h.cluster.AddClass(cls);
    h.cluster.AddSnapshot(MakeDynamicSnapshot("ns", "snap", "data"));
    auto st = h.ctrl->syncSnapshotByKey("ns/snap");
    auto snap = h.cluster.Snapshot("ns/snap");
    if (c.wantClass) {
      EXPECT_TRUE(st.has_value()) << c.desc;
      // The chosen class is written to the spec, so later changes of the default do not affect
      // this snapshot.
      EXPECT_EQ(snap->spec.volumeSnapshotClassName, std::optional<std::string>(c.wantClass)) << c.desc;
      EXPECT_TRUE(h.cluster.Content("snapcontent-uid-ns-snap").has_value()) << c.desc;
    } else {
      ASSERT_FALSE(st.has_value()) << c.desc;
      EXPECT_EQ(st.error().Message(), c.err) << c.desc;
      EXPECT_FALSE(snap->spec.volumeSnapshotClassName.has_value()) << c.desc;
      EXPECT_TRUE(h.HasEvent(std::string("Warning SetDefaultSnapshotClassFailed Failed to set default snapshot class with error ") +
                             c.err))
          << c.desc;
      EXPECT_FALSE(snap->status->readyToUse.has_value()) << c.desc;  // not forced to false
    }
  }
  // A pre-provisioned snapshot needs no class and nothing is written.
  Harness h;
  // A pre-provisioned snapshot has no claim from which a driver could be found; the call succeeds
  // with a null class.
  h.cluster.AddSnapshot(MakePreSnapshot("ns", "pre", "c"));
  auto r = h.ctrl->SetDefaultSnapshotClass(std::make_shared<v1::VolumeSnapshot>(*h.cluster.Snapshot("ns/pre")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, nullptr);
  EXPECT_TRUE(h.cluster.Writes().empty());
}

// Each option of the controller or class may change only its own part of the new content; the
// first row shows the content with none of them set.
TEST(CreateContentTest, OptionsShapeTheContent) {
  struct Case {
    const char* desc;
    bool distributed, preventModeConversion, secret, affinity;
    std::map<std::string, std::string> wantLabels, wantAnnotations;
    std::optional<std::string> wantMode;
  };
  const std::vector<Case> cases = {
      {"plain", false, false, false, false, {}, {}, std::nullopt},
      {"volume mode kept", false, true, false, false, {}, {}, "Block"},
      {"secret annotations", false, false, true, false, {},
       {{utils::AnnDeletionSecretRefName, "snap-secret"}, {utils::AnnDeletionSecretRefNamespace, "ns"}}, std::nullopt},
      {"managed by the matching node", true, false, false, true, {{utils::VolumeSnapshotContentManagedByLabel, "node-b"}}, {},
       std::nullopt},
      {"no affinity, no label", true, false, false, false, {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    Harness h(c.distributed, c.preventModeConversion);
    h.cluster.AddClaim(MakeClaim("ns", "data", "pv1"));
    auto pv = MakeVolume("pv1", "ns", "data");
    // The volume has a mode in each row, yet the content records "Block" only if the controller
    // runs with preventModeConversion.
    pv.spec.volumeMode = "Block";
    if (c.affinity) {
      core::NodeSelector sel;
      // The first inner list holds label requirements, the second field requirements. Zone "b" is
      // the label of node-b alone, so that node's name is expected as the managing one.
      sel.nodeSelectorTerms.push_back({{{"zone", "In", {"b"}}}, {}});
      pv.spec.nodeAffinity = core::PersistentVolume::NodeAffinity{sel};
    }
    h.cluster.AddVolume(pv);
    core::Node a, b;
    a.metadata.name = "node-a";
    a.metadata.labels["zone"] = "a";
    b.metadata.name = "node-b";
    b.metadata.labels["zone"] = "b";
    h.cluster.AddNode(a);
    h.cluster.AddNode(b);
    auto cls = MakeClass("gold", "Delete", false);
    if (c.secret) {
      // The templates are filled in from the snapshot: "${volumesnapshot.name}-secret" becomes
      // "snap-secret" for "ns/snap", and the namespace becomes "ns". The results are stored as
      // annotations for use at deletion.
      cls.parameters = std::map<std::string, std::string>{
          {utils::PrefixedSnapshotterSecretNameKey, "${volumesnapshot.name}-secret"},
          {utils::PrefixedSnapshotterSecretNamespaceKey, "${volumesnapshot.namespace}"}};
    }
    h.cluster.AddClass(cls);
    // Names the class outright, because "gold" is not a default here and would otherwise not be
    // found.
    h.cluster.AddSnapshot(MakeDynamicSnapshot("ns", "snap", "data", "gold"));
    ASSERT_TRUE(h.ctrl->syncSnapshotByKey("ns/snap").has_value()) << c.desc;
    auto content = h.cluster.Content("snapcontent-uid-ns-snap");
    ASSERT_TRUE(content.has_value()) << c.desc;
    EXPECT_EQ(content->metadata.labels, c.wantLabels) << c.desc;
    EXPECT_EQ(content->metadata.annotations, c.wantAnnotations) << c.desc;
    EXPECT_EQ(content->spec.sourceVolumeMode, c.wantMode) << c.desc;
    EXPECT_EQ(content->spec.volumeSnapshotClassName, std::optional<std::string>("gold")) << c.desc;
    // The sidecar has not run, so the content has no status yet, and the snapshot is already bound
    // but not ready.
    EXPECT_FALSE(content->status.has_value()) << c.desc;
    auto snap = h.cluster.Snapshot("ns/snap");
    EXPECT_EQ(snap->status->boundVolumeSnapshotContentName, "snapcontent-uid-ns-snap") << c.desc;
    EXPECT_EQ(snap->status->readyToUse, false) << c.desc;
  }
}

// The claim is protected before its state is examined. A snapshot of a pending claim therefore
// fails without a content, but the claim already carries the finalizer.
TEST(CreateContentTest, PendingClaimGetsFinalizerButNoContent) {
  Harness h;
  h.cluster.AddClaim(MakeClaim("ns", "data", "pv1", core::ClaimPending));
  h.cluster.AddClass(MakeClass("gold", "Delete", false));
  h.cluster.AddSnapshot(MakeDynamicSnapshot("ns", "snap", "data", "gold"));
  auto st = h.ctrl->syncSnapshotByKey("ns/snap");
  ASSERT_FALSE(st.has_value());
  // The message nests the cause in quotes inside the outer error, so both texts are fixed here.
  EXPECT_EQ(st.error().Message(),
            "failed to get input parameters to create snapshot snap: \"the PVC data is not yet bound to a PV, will "
            "not attempt to take a snapshot\"");
  EXPECT_EQ(h.cluster.Claim("ns/data")->metadata.finalizers, std::vector<std::string>{utils::PVCFinalizer});
  EXPECT_TRUE(h.cluster.ContentNames().empty());
  EXPECT_TRUE(h.HasEvent("Warning SnapshotContentCreationFailed Failed to create snapshot content with error failed to get input parameters"));
}

// Checks the selector behind the managing node. Requirements within a term must all hold, and one
// matching term is enough.
TEST(NodeSelectorTest, Terms) {
  core::Node n;
  n.metadata.name = "n1";
  n.metadata.labels = {{"zone", "a"}, {"cpus", "8"}};
  struct Case {
    const char* desc;
    core::NodeSelector sel;
    bool want;
  };
  using R = core::NodeSelectorRequirement;
  // With cpus "8" the bound "4" satisfies Gt and fails Lt. The next to last row fails on zone "x"
  // but matches through its second term. A term without any requirement matches no node, rather
  // than all of them.
  const std::vector<Case> cases = {
      {"In", {{{{R{"zone", "In", {"a", "b"}}}, {}}}}, true},
      {"NotIn", {{{{R{"zone", "NotIn", {"a"}}}, {}}}}, false},
      {"Exists and Gt", {{{{R{"zone", "Exists", {}}, R{"cpus", "Gt", {"4"}}}, {}}}}, true},
      {"Lt fails", {{{{R{"cpus", "Lt", {"4"}}}, {}}}}, false},
      {"DoesNotExist", {{{{R{"gpu", "DoesNotExist", {}}}, {}}}}, true},
      {"field name", {{{{}, {R{"metadata.name", "In", {"n1"}}}}}}, true},
      {"second term matches", {{{{R{"zone", "In", {"x"}}}, {}}, {{R{"zone", "In", {"a"}}}, {}}}}, true},
      {"empty term", {{{{}, {}}}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(core::MatchNodeSelectorTerms(n, c.sel), c.want) << c.desc;
}

}  // namespace
}  // namespace tarnwick::controller::testing
