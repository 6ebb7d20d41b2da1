// What the binding controller needs of the cluster: listers over the informer caches, the
// core client, an event recorder and the snapshot work queue.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "snapshot/client/types.h"
#include "snapshot/pkg/common-controller/core.h"

namespace tarnwick::controller {

template <class T>
using Ptr = std::shared_ptr<const T>;

class VolumeSnapshotNamespaceLister {
 public:
  virtual ~VolumeSnapshotNamespaceLister() = default;
  // The cached object, or a NotFound error for volumesnapshot.snapshot.storage.k8s.io.
  virtual base::Result<Ptr<v1::VolumeSnapshot>> Get(const std::string& name) = 0;
  // All cached snapshots of the namespace.
  virtual base::Result<std::vector<Ptr<v1::VolumeSnapshot>>> List() = 0;
  // The cached snapshots of the namespace taken from the claim `claim` that are not ready, in
  // the order of List(); at most `limit` of them.
  virtual base::Result<std::vector<Ptr<v1::VolumeSnapshot>>> ListUnreadyFromClaim(const std::string& claim,
                                                                                  size_t limit) = 0;
};

class VolumeSnapshotLister {
 public:
  virtual ~VolumeSnapshotLister() = default;
  virtual base::Result<std::vector<Ptr<v1::VolumeSnapshot>>> List() = 0;
  virtual std::unique_ptr<VolumeSnapshotNamespaceLister> VolumeSnapshots(const std::string& ns) = 0;
};

class VolumeSnapshotContentLister {
 public:
  virtual ~VolumeSnapshotContentLister() = default;
  virtual base::Result<Ptr<v1::VolumeSnapshotContent>> Get(const std::string& name) = 0;
  virtual base::Result<std::vector<Ptr<v1::VolumeSnapshotContent>>> List() = 0;
};

class VolumeSnapshotClassLister {
 public:
  virtual ~VolumeSnapshotClassLister() = default;
  virtual base::Result<Ptr<v1::VolumeSnapshotClass>> Get(const std::string& name) = 0;
  virtual base::Result<std::vector<Ptr<v1::VolumeSnapshotClass>>> List() = 0;
};

class PersistentVolumeClaimLister {
 public:
  virtual ~PersistentVolumeClaimLister() = default;
  virtual base::Result<Ptr<core::PersistentVolumeClaim>> Get(const std::string& ns,
                                                             const std::string& name) = 0;
  virtual base::Result<std::vector<Ptr<core::PersistentVolumeClaim>>> List(const std::string& ns) = 0;
};

class NodeLister {
 public:
  virtual ~NodeLister() = default;
  virtual base::Result<std::vector<Ptr<core::Node>>> List() = 0;
};

// The platform's core client, for the calls the controller makes.
class CoreClient {
 public:
  virtual ~CoreClient() = default;
  virtual base::Result<core::PersistentVolume> GetPersistentVolume(const std::string& name) = 0;
  virtual base::Result<core::PersistentVolumeClaim> GetPersistentVolumeClaim(const std::string& ns,
                                                                             const std::string& name) = 0;
  // A full update carrying the claim's resource version.
  virtual base::Result<core::PersistentVolumeClaim> UpdatePersistentVolumeClaim(
      const core::PersistentVolumeClaim& claim) = 0;
};

inline constexpr const char* EventTypeNormal = "Normal";
inline constexpr const char* EventTypeWarning = "Warning";

class EventRecorder {
 public:
  virtual ~EventRecorder() = default;
  virtual void Event(const meta::Object& obj, const std::string& type, const std::string& reason,
                     const std::string& message) = 0;
};

class WorkQueue {
 public:
  virtual ~WorkQueue() = default;
  virtual void Add(const std::string& key) = 0;
};

}  // namespace tarnwick::controller
