/*
 * Follows whole lifetimes of snapshots through the controller, from creation and binding over
 * readiness to deletion, for dynamic and pre-provisioned ones under both deletion policies. The
 * tests seed a Harness, let Converge alternate controller passes with the sidecar, and inspect the
 * objects left in the fake cluster. Where the order of steps matters, the sidecar is held back or
 * a single key is synced instead. The last test runs many snapshots together while writes keep
 * failing.
 */
#include <gtest/gtest.h>

#include "harness.h"

namespace tarnwick::controller::testing {
namespace {

using utils::VolumeSnapshotAsSourceFinalizer;
using utils::VolumeSnapshotBoundFinalizer;
using Finalizers = std::vector<std::string>;

// One combination of how the content comes about and what happens to it on deletion; the name
// becomes part of the test's name.
struct Road {
  const char* name;
  bool dynamic;
  const char* policy;
};

// Found by GoogleTest through the namespace of Road, so a failure shows the road's name instead of
// the bytes of the struct.
void PrintTo(const Road& r, std::ostream* os) { *os << r.name; }

class RoadTest : public ::testing::TestWithParam<Road> {};

// Walks one road from end to end. The phases build on each other: the resync check needs converged
// objects, and the deletion starts from the ready snapshot, so a failed precondition stops the
// test.
TEST_P(RoadTest, CreateReadyResyncDelete) {
  const Road road = GetParam();
  const bool del = std::string(road.policy) == "Delete";
  Harness h;
  h.SeedClaim();
  h.cluster.AddClass(MakeClass("gold", road.policy, true));
  std::string contentName;
  if (road.dynamic) {
    h.cluster.AddSnapshot(MakeDynamicSnapshot("ns", "snap", "data"));
    contentName = "snapcontent-uid-ns-snap";
  } else {
    // The content names the snapshot but not its UID; the check of the reference's UID further
    // down shows that the controller completed the binding.
    h.cluster.AddContent(MakePreContent("pre", "ns", "snap", road.policy));
    h.cluster.AddSnapshot(MakePreSnapshot("ns", "snap", "pre"));
    contentName = "pre";
  }

  h.Converge();
  auto snap = h.cluster.Snapshot("ns/snap");
  ASSERT_TRUE(snap.has_value());
  ASSERT_TRUE(snap->status.has_value());
  EXPECT_EQ(snap->status->boundVolumeSnapshotContentName, contentName);
  EXPECT_EQ(snap->status->readyToUse, true);
  EXPECT_EQ(snap->status->creationTime, meta::Time::Unix(1'700'000'000));
  EXPECT_EQ(snap->status->restoreSize->String(), "10Gi");
  EXPECT_FALSE(snap->status->error.has_value());
  // Only "Delete" needs the bound finalizer, which holds the snapshot until its content has gone.
  // Under "Retain" the content stays, so there is nothing to wait for.
  const Finalizers wantFinalizers = del ? Finalizers{VolumeSnapshotAsSourceFinalizer, VolumeSnapshotBoundFinalizer}
                                       : Finalizers{VolumeSnapshotAsSourceFinalizer};
  EXPECT_EQ(snap->metadata.finalizers, wantFinalizers);
  auto content = h.cluster.Content(contentName);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->metadata.finalizers, Finalizers{utils::VolumeSnapshotContentFinalizer});
  EXPECT_EQ(content->spec.volumeSnapshotRef.uid, "uid-ns-snap");
  if (road.dynamic) {
    EXPECT_EQ(snap->spec.volumeSnapshotClassName, std::optional<std::string>("gold"));
    EXPECT_EQ(content->spec.volumeSnapshotRef.kind, "VolumeSnapshot");
    EXPECT_EQ(content->spec.volumeSnapshotRef.apiVersion, "snapshot.storage.k8s.io/v1");
    EXPECT_EQ(content->spec.deletionPolicy, road.policy);
    EXPECT_EQ(content->spec.driver, kDriver);
    EXPECT_EQ(content->spec.source.volumeHandle, std::optional<std::string>("vol-pv-ns-data"));
    // The harness was built without preventModeConversion, so the volume's mode is not recorded.
    EXPECT_FALSE(content->spec.sourceVolumeMode.has_value());
    EXPECT_TRUE(h.HasEvent("Normal CreatingSnapshot Waiting for a snapshot ns/snap to be created by the CSI driver."));
    // Ready, so the claim is no longer protected.
    EXPECT_TRUE(h.cluster.Claim("ns/data")->metadata.finalizers.empty());
  }
  EXPECT_TRUE(h.HasEvent("Normal SnapshotCreated Snapshot ns/snap was successfully created by the CSI driver."));
  EXPECT_TRUE(h.HasEvent("Normal SnapshotReady Snapshot ns/snap is ready to use."));

  // A resync of converged objects sends nothing.
  h.cluster.ClearRequests();
  h.SyncAll();
  h.SyncAll();
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(h.cluster.Requests().empty()) << h.cluster.Requests().front().verb << " "
                                            << h.cluster.Requests().front().kind;

  // Deletion: one pass of the snapshot.
  h.cluster.DeleteSnapshotAsUser("ns/snap");
  // A single sync, not Converge, so that the state between the request and the removal of the
  // content can be seen.
  ASSERT_TRUE(h.ctrl->syncSnapshotByKey("ns/snap").has_value());
  content = h.cluster.Content(contentName);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->metadata.annotations.at(utils::AnnVolumeSnapshotBeingDeleted), "yes");
  if (del) {
    EXPECT_TRUE(content->metadata.deletionTimestamp.has_value());
    // The source finalizer goes in this first pass; the bound one stays until the content has
    // really disappeared.
    EXPECT_EQ(h.cluster.Snapshot("ns/snap")->metadata.finalizers, Finalizers{VolumeSnapshotBoundFinalizer});
    h.Converge();
    EXPECT_FALSE(h.cluster.Content(contentName).has_value());
  } else {
    // A kept content is marked as belonging to a deleted snapshot, but its own deletion is not
    // requested.
    EXPECT_FALSE(content->metadata.deletionTimestamp.has_value());
    h.Converge();
    EXPECT_TRUE(h.cluster.Content(contentName).has_value());
  }
  EXPECT_FALSE(h.cluster.Snapshot("ns/snap").has_value());
  // The removal closed the deletion in the metrics.
  std::string text = h.metricsManager->GetRegistry().Gather();
  EXPECT_NE(text.find("operation_name=\"DeleteSnapshot\",operation_status=\"success\""), std::string::npos);
  // No operation may stay open in the metrics, or entries would pile up for snapshots that no
  // longer exist.
  EXPECT_EQ(h.metricsManager->InFlight(), 0);
}

// The last argument turns the road's name into the suffix, as in
// Roads/RoadTest.CreateReadyResyncDelete/DynamicDelete.
INSTANTIATE_TEST_SUITE_P(Roads, RoadTest,
                         ::testing::Values(Road{"DynamicDelete", true, "Delete"}, Road{"DynamicRetain", true, "Retain"},
                                           Road{"PreProvisionedDelete", false, "Delete"},
                                           Road{"PreProvisionedRetain", false, "Retain"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The claim's finalizer must hold it for as long as the driver may still read from it, even if a
// user deletes it midway.
TEST(RoadTest, ClaimDeletedDuringCreationStaysUntilReady) {
  Harness h;
  h.SeedClaim();
  h.cluster.AddClass(MakeClass("gold", "Delete", true));
  h.cluster.AddSnapshot(MakeDynamicSnapshot("ns", "snap", "data"));
  // With the sidecar held back the snapshot cannot become ready, which keeps the test in the
  // creation phase.
  h.Converge(/*sidecar=*/false);
  ASSERT_EQ(h.cluster.Claim("ns/data")->metadata.finalizers, Finalizers{utils::PVCFinalizer});
  h.cluster.DeleteClaimAsUser("ns/data");
  h.Converge(/*sidecar=*/false);
  ASSERT_TRUE(h.cluster.Claim("ns/data").has_value());
  // Now the snapshot gets ready, the controller takes its finalizer off the claim, and the
  // deletion requested earlier completes.
  h.Converge();
  EXPECT_TRUE(utils::IsSnapshotReady(*h.cluster.Snapshot("ns/snap")));
  EXPECT_FALSE(h.cluster.Claim("ns/data").has_value());
}

// A snapshot must not be deleted while a claim is still being filled from it. Only a pending claim
// in the snapshot's namespace whose data source names the snapshot's API group holds it; each
// further row changes one of these and deletion goes on.
TEST(RoadTest, PendingRestoreHoldsDeletion) {
  struct Case {
    const char* desc;
    std::string ns;
    std::optional<std::string> apiGroup;
    std::string phase;
    bool holds;
  };
  const Case cases[] = {
      {"pending restore", "ns", "snapshot.storage.k8s.io", core::ClaimPending, true},
      {"no api group", "ns", std::nullopt, core::ClaimPending, false},
      {"bound restore", "ns", "snapshot.storage.k8s.io", core::ClaimBound, false},
      {"other namespace", "other", "snapshot.storage.k8s.io", core::ClaimPending, false},
  };
  for (const auto& c : cases) {
    Harness h;
    h.SeedClaim();
    h.cluster.AddClass(MakeClass("gold", "Delete", true));
    h.cluster.AddSnapshot(MakeDynamicSnapshot("ns", "snap", "data"));
    h.Converge();
    // The restoring claim has no volume yet. It is added after convergence, so only the deletion
    // gets to see it.
    auto restore = MakeClaim(c.ns, "restore", "", c.phase);
    restore.spec.dataSource = core::TypedLocalObjectReference{c.apiGroup, "VolumeSnapshot", "snap"};
    h.cluster.AddClaim(restore);
    h.cluster.DeleteSnapshotAsUser("ns/snap");
    ASSERT_TRUE(h.ctrl->syncSnapshotByKey("ns/snap").has_value()) << c.desc;
    auto content = h.cluster.Content("snapcontent-uid-ns-snap");
    ASSERT_TRUE(content.has_value()) << c.desc;
    EXPECT_EQ(h.HasEvent("Warning SnapshotDeletePending Snapshot is being used to restore a PVC"), c.holds) << c.desc;
    // Held means that nothing has begun: no deletion request, no mark, and both finalizers still
    // on the snapshot. Otherwise the source finalizer has gone and one is left.
    EXPECT_EQ(content->metadata.deletionTimestamp.has_value(), !c.holds) << c.desc;
    EXPECT_EQ(content->metadata.annotations.contains(utils::AnnVolumeSnapshotBeingDeleted), !c.holds) << c.desc;
    EXPECT_EQ(h.cluster.Snapshot("ns/snap")->metadata.finalizers.size(), c.holds ? 2u : 1u) << c.desc;
  }
}

// Failing writes may delay the controller but must not make it lose or duplicate objects. The same
// load runs once with server errors and once with conflicts.
TEST(RoadTest, ManySnapshotsUnderFaultsConvergeAndLeaveNothing) {
  struct Case {
    const char* desc;
    base::Error fault;
  };
  const Case cases[] = {
      {"server errors", apierrors::New(apierrors::Reason::kInternalError, "an error on the server")},
      {"conflicts", apierrors::NewConflict(v1::Resource("volumesnapshots"), "x", "the object has been modified")},
  };
  for (const auto& c : cases) {
    Harness h;
    h.cluster.AddClass(MakeClass("gold", "Delete", true));
    h.cluster.AddClass(MakeClass("keep", "Retain", false));
    constexpr int kN = 12;
    for (int i = 0; i < kN; ++i) {
      std::string claim = "data" + std::to_string(i);
      h.SeedClaim("ns", claim);
      // Twelve snapshots give three of each kind: dynamic with the default "Delete" class, dynamic
      // with "keep", and pre-provisioned with either policy. Odd numbers are the ones whose
      // content is retained.
      switch (i % 4) {
        case 0: h.cluster.AddSnapshot(MakeDynamicSnapshot("ns", "s" + std::to_string(i), claim)); break;
        case 1: h.cluster.AddSnapshot(MakeDynamicSnapshot("ns", "s" + std::to_string(i), claim, "keep")); break;
        case 2:
          h.cluster.AddContent(MakePreContent("pre" + std::to_string(i), "ns", "s" + std::to_string(i), "Delete"));
          h.cluster.AddSnapshot(MakePreSnapshot("ns", "s" + std::to_string(i), "pre" + std::to_string(i)));
          break;
        default:
          h.cluster.AddContent(MakePreContent("pre" + std::to_string(i), "ns", "s" + std::to_string(i), "Retain"));
          h.cluster.AddSnapshot(MakePreSnapshot("ns", "s" + std::to_string(i), "pre" + std::to_string(i)));
      }
    }
    h.cluster.periodicFault = c.fault;
    // Stays in force to the end of the case, so deletion has to cope with the failures as well.
    h.cluster.failEveryNthWrite = 3;
    // A failed write is made up for in a later pass, so more rounds are allowed than the default.
    h.Converge(true, 200);
    for (int i = 0; i < kN; ++i) {
      auto s = h.cluster.Snapshot("ns/s" + std::to_string(i));
      ASSERT_TRUE(s.has_value());
      EXPECT_TRUE(utils::IsSnapshotReady(*s)) << c.desc << " s" << i;
    }
    // One content for each snapshot: retried creations made no extra ones.
    EXPECT_EQ(h.cluster.ContentNames().size(), static_cast<std::size_t>(kN)) << c.desc;
    for (int i = 0; i < kN; ++i) h.cluster.DeleteSnapshotAsUser("ns/s" + std::to_string(i));
    h.Converge(true, 200);
    EXPECT_TRUE(h.cluster.SnapshotKeys().empty()) << c.desc;
    // Only the contents kept by "Retain" stay.
    EXPECT_EQ(h.cluster.ContentNames().size(), static_cast<std::size_t>(kN / 2)) << c.desc;
    for (int i = 0; i < kN; ++i) {
      // The claims of pre-provisioned snapshots were never protected; those of the dynamic ones
      // must have been released despite the failures.
      EXPECT_TRUE(h.cluster.Claim("ns/data" + std::to_string(i))->metadata.finalizers.empty()) << c.desc;
    }
  }
}

}  // namespace
}  // namespace tarnwick::controller::testing
