// A controller wired to the fake cluster, with builders for the objects of a test.
#pragma once

#include <algorithm>
#include <set>

#include "base/log.h"
#include "fake_cluster.h"

namespace tarnwick::controller::testing {

// Default driver of MakeClass and MakeVolume, and the fixed one of MakePreContent, so the objects
// of a test agree on the driver unless it passes another.
inline const char* kDriver = "csi.example.com";

inline v1::VolumeSnapshotClass MakeClass(const std::string& name, const std::string& policy, bool isDefault,
                                         const std::string& driver = kDriver) {
  v1::VolumeSnapshotClass c;
  c.metadata.name = name;
  c.driver = driver;
  c.deletionPolicy = policy;
  // A class that is not the default carries no annotation at all, rather than one set to "false".
  if (isDefault) c.metadata.annotations[utils::IsDefaultSnapshotClassAnnotation] = "true";
  return c;
}

inline core::PersistentVolumeClaim MakeClaim(const std::string& ns, const std::string& name, const std::string& pv,
                                             const std::string& phase = core::ClaimBound) {
  core::PersistentVolumeClaim c;
  c.metadata.namespace_ = ns;
  c.metadata.name = name;
  // Must stay in step with the claim reference in MakeVolume: claim "data" gets "uid-claim-data"
  // in both, which is what makes the pair a valid binding.
  c.metadata.uid = "uid-claim-" + name;
  c.spec.volumeName = pv;
  c.status.phase = phase;
  return c;
}

inline core::PersistentVolume MakeVolume(const std::string& name, const std::string& ns, const std::string& claim,
                                         const std::string& driver = kDriver) {
  core::PersistentVolume v;
  v.metadata.name = name;
  // Repeats the UID that MakeClaim derives from the claim's name. Passing another claim name here
  // gives a volume whose binding does not match.
  v.spec.claimRef = meta::ObjectReference{"PersistentVolumeClaim", ns, claim, "uid-claim-" + claim, "v1", "", ""};
  v.spec.csi = core::PersistentVolume::CSISource{driver, "vol-" + name};
  return v;
}

inline v1::VolumeSnapshot MakeDynamicSnapshot(const std::string& ns, const std::string& name, const std::string& claim,
                                              std::optional<std::string> cls = std::nullopt) {
  v1::VolumeSnapshot s;
  s.metadata.namespace_ = ns;
  s.metadata.name = name;
  // Tests spell out names derived from this UID: "ns" and "snap" give "uid-ns-snap", and the
  // controller names the dynamic content "snapcontent-uid-ns-snap".
  s.metadata.uid = "uid-" + ns + "-" + name;
  s.spec.source.persistentVolumeClaimName = claim;
  // Left absent, the class has to be chosen by the controller from the default classes.
  s.spec.volumeSnapshotClassName = cls;
  return s;
}

inline v1::VolumeSnapshot MakePreSnapshot(const std::string& ns, const std::string& name, const std::string& content) {
  v1::VolumeSnapshot s;
  s.metadata.namespace_ = ns;
  s.metadata.name = name;
  s.metadata.uid = "uid-" + ns + "-" + name;
  s.spec.source.volumeSnapshotContentName = content;
  return s;
}

inline v1::VolumeSnapshotContent MakePreContent(const std::string& name, const std::string& ns, const std::string& snap,
                                                const std::string& policy) {
  v1::VolumeSnapshotContent c;
  c.metadata.name = name;
  // The UID of the reference stays empty, as for a content that is not yet bound; the controller
  // fills it in when it binds the snapshot.
  c.spec.volumeSnapshotRef.name = snap;
  c.spec.volumeSnapshotRef.namespace_ = ns;
  c.spec.deletionPolicy = policy;
  c.spec.driver = kDriver;
  c.spec.source.snapshotHandle = "handle-" + name;
  return c;
}

// Keeps test output readable; the controller logs every step.
class NullSink : public base::log::Sink {
 public:
  void Write(base::log::Severity, std::string_view) override {}
};

// Owns the fake cluster, the queues and the controller, and drives the syncs by hand in place of
// workers. The controller gets raw pointers to members and lambdas holding this, so a Harness must
// stay where it was built.
class Harness {
 public:
  explicit Harness(bool distributed = false, bool preventModeConversion = false) {
    // A static local runs once per process, so later harnesses do not replace the sink again.
    static const auto previous = base::log::SetSink(std::make_shared<NullSink>());
    (void)previous;
    (void)v1::AddToScheme(scheme);
    metricsManager = metrics::NewMetricsManager(metrics::MetricsOptions{[this] { return steady; }, std::chrono::hours(24)});
    ControllerDeps d;
    d.clientset = &cluster;
    d.client = &cluster.core;
    d.eventRecorder = &cluster.recorder;
    d.snapshotQueue = &snapshotQueue;
    d.contentQueue = &contentQueue;
    d.snapshotLister = &cluster.snapshotLister;
    d.contentLister = &cluster.contentLister;
    d.classLister = &cluster.classLister;
    d.pvcLister = &cluster.claimLister;
    d.nodeLister = &cluster.nodeLister;
    d.metricsManager = metricsManager.get();
    d.scheme = &scheme;
    d.enableDistributedSnapshotting = distributed;
    d.preventVolumeModeConversion = preventModeConversion;
    d.now = [this] { return cluster.now; };
    // Calls through the member, so a test can set or clear the hook long after the controller was
    // built.
    d.syncPoints.afterPVCUsageCheck = [this] {
      if (afterPVCUsageCheck) afterPVCUsageCheck();
    };
    ctrl = std::make_unique<csiSnapshotCommonController>(std::move(d));
  }

  // One pass over every snapshot and content the cluster has or had.
  void SyncAll() {
    // Keys are kept for the harness's lifetime, so an object that has gone is still synced and the
    // controller gets to notice its absence.
    for (const auto& k : cluster.SnapshotKeys()) seenSnapshots.insert(k);
    for (const auto& n : cluster.ContentNames()) seenContents.insert(n);
    // The queues are emptied before the syncs: a key queued during this pass waits for the next
    // one, and a key queued twice is synced once.
    for (const auto& k : snapshotQueue.Take()) seenSnapshots.insert(k);
    for (const auto& n : contentQueue.Take()) seenContents.insert(n);
    // Errors are dropped on purpose, since a failed key is simply tried again in the next pass.
    for (const auto& k : seenSnapshots) (void)ctrl->syncSnapshotByKey(k);
    for (const auto& n : seenContents) (void)ctrl->syncContentByKey(n);
  }

  // Passes (with the sidecar between them) until nothing changes.
  void Converge(bool sidecar = true, int maxRounds = 60) {
    for (int i = 0; i < maxRounds; ++i) {
      // An unchanged cluster.rv after a whole round counts as converged. Running out of rounds is
      // not reported, so callers must check the state they expect.
      std::int64_t before = cluster.rv;
      SyncAll();
      if (sidecar) cluster.RunSidecar();
      // The second pass lets the controller pick up in the same round what the sidecar has just
      // written.
      SyncAll();
      if (cluster.rv == before) return;
    }
  }

  bool HasEvent(const std::string& prefix) const {
    auto ev = cluster.recorder.Events();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and the variable tail of a message may be left out.
    return std::any_of(ev.begin(), ev.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  }

  // A bound claim "data" with volume "pv-data" in namespace "ns", and the classes given.
  void SeedClaim(const std::string& ns = "ns", const std::string& claim = "data") {
    // The defaults give volume "pv-ns-data", and so the handle "vol-pv-ns-data" from MakeVolume.
    // Tests add their classes themselves.
    cluster.AddClaim(MakeClaim(ns, claim, "pv-" + ns + "-" + claim));
    cluster.AddVolume(MakeVolume("pv-" + ns + "-" + claim, ns, claim));
  }

  meta::Scheme scheme;
  FakeCluster cluster;
  RecordingQueue snapshotQueue, contentQueue;
  // Clock of the metrics manager; it stands still unless a test moves it.
  std::chrono::steady_clock::time_point steady{std::chrono::hours(1)};
  std::unique_ptr<metrics::operationMetricsManager> metricsManager;
  // Declared after the cluster, queues, scheme and metrics manager it points to, so it is
  // destroyed before them.
  std::unique_ptr<csiSnapshotCommonController> ctrl;
  std::function<void()> afterPVCUsageCheck;
  std::set<std::string> seenSnapshots, seenContents;
};

}  // namespace tarnwick::controller::testing
