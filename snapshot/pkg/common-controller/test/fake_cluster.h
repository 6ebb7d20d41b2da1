// An in-memory cluster for the controller tests: a snapshot clientset and core client with
// resource versions, conflicts, finalizer-held deletion, JSON patch and injected faults; listers
// over the same state (optionally overridden); an event recorder; and a stand-in for the
// snapshot sidecar.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "snapshot/client/codec.h"
#include "snapshot/client/errors.h"
#include "snapshot/client/register.h"
#include "snapshot/pkg/common-controller/controller.h"

namespace tarnwick::controller::testing {

struct Request {
  std::string verb;  // get, list, create, update, updatestatus, patch, delete
  std::string kind;  // snapshot, content, class, pvc, pv
  std::string name;  // "ns/name" or "name"
  std::string body;  // patch data
};

class FakeCluster;

class FakeSnapshotLister : public VolumeSnapshotLister {
 public:
  explicit FakeSnapshotLister(FakeCluster* c) : c_(c) {}
  base::Result<std::vector<Ptr<v1::VolumeSnapshot>>> List() override;
  std::unique_ptr<VolumeSnapshotNamespaceLister> VolumeSnapshots(const std::string& ns) override;

 private:
  FakeCluster* c_;
};

class FakeContentLister : public VolumeSnapshotContentLister {
 public:
  explicit FakeContentLister(FakeCluster* c) : c_(c) {}
  base::Result<Ptr<v1::VolumeSnapshotContent>> Get(const std::string& name) override;
  base::Result<std::vector<Ptr<v1::VolumeSnapshotContent>>> List() override;

 private:
  FakeCluster* c_;
};

class FakeClassLister : public VolumeSnapshotClassLister {
 public:
  explicit FakeClassLister(FakeCluster* c) : c_(c) {}
  base::Result<Ptr<v1::VolumeSnapshotClass>> Get(const std::string& name) override;
  base::Result<std::vector<Ptr<v1::VolumeSnapshotClass>>> List() override;

 private:
  FakeCluster* c_;
};

class FakeClaimLister : public PersistentVolumeClaimLister {
 public:
  explicit FakeClaimLister(FakeCluster* c) : c_(c) {}
  base::Result<Ptr<core::PersistentVolumeClaim>> Get(const std::string& ns, const std::string& name) override;
  base::Result<std::vector<Ptr<core::PersistentVolumeClaim>>> List(const std::string& ns) override;

 private:
  FakeCluster* c_;
};

class FakeNodeLister : public NodeLister {
 public:
  explicit FakeNodeLister(FakeCluster* c) : c_(c) {}
  base::Result<std::vector<Ptr<core::Node>>> List() override;

 private:
  FakeCluster* c_;
};

class FakeCoreClient : public CoreClient {
 public:
  explicit FakeCoreClient(FakeCluster* c) : c_(c) {}
  base::Result<core::PersistentVolume> GetPersistentVolume(const std::string& name) override;
  base::Result<core::PersistentVolumeClaim> GetPersistentVolumeClaim(const std::string& ns,
                                                                     const std::string& name) override;
  base::Result<core::PersistentVolumeClaim> UpdatePersistentVolumeClaim(const core::PersistentVolumeClaim& c) override;

 private:
  FakeCluster* c_;
};

class FakeRecorder : public EventRecorder {
 public:
  void Event(const meta::Object& obj, const std::string& type, const std::string& reason,
             const std::string& message) override;
  std::vector<std::string> Events() const;  // "Type Reason Message"
  void Clear();

 private:
  mutable std::mutex mu_;  // guards events_
  std::vector<std::string> events_;
};

class RecordingQueue : public WorkQueue {
 public:
  void Add(const std::string& key) override;
  std::vector<std::string> Take();

 private:
  std::mutex mu_;  // guards keys_
  std::vector<std::string> keys_;
};

class FakeCluster : public clientset::Interface, public clientset::SnapshotV1Interface {
 public:
  FakeCluster();

  // --- seeding, editing as another client, inspection (no requests recorded) ---
  void AddSnapshot(v1::VolumeSnapshot s);
  void AddContent(v1::VolumeSnapshotContent c);
  void AddClass(v1::VolumeSnapshotClass c);
  void AddClaim(core::PersistentVolumeClaim c);
  void AddVolume(core::PersistentVolume v);
  void AddNode(core::Node n);
  std::optional<v1::VolumeSnapshot> Snapshot(const std::string& key) const;
  std::optional<v1::VolumeSnapshotContent> Content(const std::string& name) const;
  std::optional<core::PersistentVolumeClaim> Claim(const std::string& key) const;
  void EditSnapshot(const std::string& key, const std::function<void(v1::VolumeSnapshot&)>& fn);
  void EditContent(const std::string& name, const std::function<void(v1::VolumeSnapshotContent&)>& fn);
  void EditClaim(const std::string& key, const std::function<void(core::PersistentVolumeClaim&)>& fn);
  // A user's delete: held while finalizers remain.
  void DeleteSnapshotAsUser(const std::string& key);
  void DeleteClaimAsUser(const std::string& key);
  std::vector<std::string> SnapshotKeys() const;
  std::vector<std::string> ContentNames() const;

  // The snapshot sidecar: fills the status of bound contents that are not being deleted, and
  // removes the bound finalizer of contents being deleted. Returns whether it wrote anything.
  bool RunSidecar(std::int64_t restoreSize = 10737418240);

  // --- faults ---
  // The next `times` requests of `verb` on `kind` fail with `err`.
  void FailNext(const std::string& verb, const std::string& kind, base::Error err, int times = 1);
  std::function<base::Result<std::vector<Ptr<v1::VolumeSnapshot>>>(const std::string& ns)> snapshotListOverride;
  std::function<base::Result<std::vector<Ptr<core::PersistentVolumeClaim>>>(const std::string& ns)> claimListOverride;
  // Answers of the claim cache, when set (a stale cache).
  std::function<std::optional<Ptr<core::PersistentVolumeClaim>>(const std::string& key)> claimGetOverride;
  // Answers of the content cache/lister, when set.
  std::function<std::optional<Ptr<v1::VolumeSnapshotContent>>(const std::string& name)> contentGetOverride;

  std::vector<Request> Requests() const;
  // Requests other than reads.
  std::vector<Request> Writes() const;
  void ClearRequests();

  // --- clientset::Interface ---
  clientset::SnapshotV1Interface& SnapshotV1() override { return *this; }
  std::unique_ptr<clientset::VolumeSnapshotInterface> VolumeSnapshots(const std::string& ns) override;
  std::unique_ptr<clientset::VolumeSnapshotContentInterface> VolumeSnapshotContents() override;
  std::unique_ptr<clientset::VolumeSnapshotClassInterface> VolumeSnapshotClasses() override;

  // Records the request and returns the injected fault, if any. Caller holds `mu`.
  std::optional<base::Error> Record(const std::string& verb, const std::string& kind, const std::string& name,
                                    const std::string& body = "");
  std::string NextRV() { return std::to_string(++rv); }

  FakeSnapshotLister snapshotLister{this};
  FakeContentLister contentLister{this};
  FakeClassLister classLister{this};
  FakeClaimLister claimLister{this};
  FakeNodeLister nodeLister{this};
  FakeCoreClient core{this};
  FakeRecorder recorder;

  mutable std::recursive_mutex mu;  // guards everything below
  std::int64_t rv = 100;
  std::map<std::string, v1::VolumeSnapshot> snapshots;  // by ns/name
  std::map<std::string, v1::VolumeSnapshotContent> contents;
  std::map<std::string, v1::VolumeSnapshotClass> classes;
  std::map<std::string, core::PersistentVolumeClaim> claims;  // by ns/name
  std::map<std::string, core::PersistentVolume> volumes;
  std::map<std::string, core::Node> nodes;
  std::vector<Request> requests;
  struct Fault {
    std::string verb, kind;
    base::Error err;
    int times;
  };
  std::vector<Fault> faults;
  // When positive, every n-th write (create, update, updatestatus, patch, delete) fails with
  // `periodicFault`.
  int failEveryNthWrite = 0;
  base::Error periodicFault = apierrors::New(apierrors::Reason::kInternalError, "an error on the server");
  int writeCount = 0;
  meta::Time now = meta::Time::Unix(1'700'000'000);
};

// Applies a JSON patch as the API server does ("replace" of a missing member adds it).
base::Result<meta::Json> ApplyJSONPatch(const meta::Json& doc, const std::string& patch);

}  // namespace tarnwick::controller::testing
