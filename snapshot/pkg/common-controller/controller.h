// The binding controller's synchronisation logic: snapshots and contents, status mirroring,
// finalizers and ordered deletion, claim protection, invalid labels and content creation.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "base/error.h"
#include "snapshot/client/clientset.h"
#include "snapshot/client/register.h"
#include "snapshot/client/types.h"
#include "snapshot/pkg/common-controller/interfaces.h"
#include "snapshot/pkg/metrics/metrics.h"
#include "snapshot/pkg/utils/util.h"

namespace tarnwick::controller {

using SnapshotPtr = Ptr<v1::VolumeSnapshot>;
using ContentPtr = Ptr<v1::VolumeSnapshotContent>;
using ClassPtr = Ptr<v1::VolumeSnapshotClass>;
using ClaimPtr = Ptr<core::PersistentVolumeClaim>;

// Points in a sync where a test can interleave other work; unset in production.
struct SyncPoints {
  // In checkandRemovePVCFinalizer, after the snapshots of the namespace were listed and before
  // the claim's finalizer is removed.
  std::function<void()> afterPVCUsageCheck;
};

struct ControllerDeps {
  clientset::Interface* clientset = nullptr;
  CoreClient* client = nullptr;
  EventRecorder* eventRecorder = nullptr;
  WorkQueue* snapshotQueue = nullptr;
  WorkQueue* contentQueue = nullptr;
  VolumeSnapshotLister* snapshotLister = nullptr;
  VolumeSnapshotContentLister* contentLister = nullptr;
  VolumeSnapshotClassLister* classLister = nullptr;
  PersistentVolumeClaimLister* pvcLister = nullptr;
  NodeLister* nodeLister = nullptr;  // only with distributed snapshotting
  metrics::MetricsManager* metricsManager = nullptr;
  // The scheme that names snapshot kinds in references (the shared client scheme).
  const meta::Scheme* scheme = nullptr;
  bool enableDistributedSnapshotting = false;
  bool preventVolumeModeConversion = false;
  // Wall clock for error times.
  std::function<meta::Time()> now;
  // Told of each error status about to be written, with the snapshot it is written onto, and
  // of the write's failure.
  std::function<void(const v1::VolumeSnapshot&)> errorStatusWriting;
  std::function<void(const v1::VolumeSnapshot&)> errorStatusNotWritten;
  SyncPoints syncPoints;
};

class csiSnapshotCommonController {
 public:
  explicit csiSnapshotCommonController(ControllerDeps deps);

  utils::Store& SnapshotStore() { return snapshotStore; }
  utils::Store& ContentStore() { return contentStore; }

  // --- Per-key handling (the worker side) ------------------------------------------------
  base::Status syncSnapshotByKey(const std::string& key);
  base::Status syncContentByKey(const std::string& key);
  base::Result<SnapshotPtr> checkAndUpdateSnapshotClass(const SnapshotPtr& snapshot);
  base::Status updateSnapshot(const SnapshotPtr& snapshot);
  void deleteSnapshot(const SnapshotPtr& snapshot);
  base::Status updateContent(const ContentPtr& content);
  void deleteContent(const ContentPtr& content);
  // The deletion road of an object that is gone, past its store entry: a store entry that
  // another object (another UID) took over is not removed.
  void snapshotGone(const SnapshotPtr& snapshot);
  void contentGone(const ContentPtr& content);
  void initializeCaches();

  // --- Snapshots -------------------------------------------------------------------------
  base::Status syncSnapshot(SnapshotPtr snapshot);
  base::Status syncReadySnapshot(const SnapshotPtr& snapshot);
  base::Status syncUnreadySnapshot(const SnapshotPtr& snapshot);
  base::Result<ContentPtr> checkandBindSnapshotContent(const SnapshotPtr& snapshot,
                                                       const ContentPtr& content);
  base::Result<SnapshotPtr> bindandUpdateVolumeSnapshot(const ContentPtr& content,
                                                        const SnapshotPtr& snapshot);

  // --- Status ----------------------------------------------------------------------------
  base::Result<SnapshotPtr> updateSnapshotStatus(const SnapshotPtr& snapshot, const ContentPtr& content);
  bool needsUpdateSnapshotStatus(const v1::VolumeSnapshot& snapshot,
                                 const v1::VolumeSnapshotContent& content) const;
  base::Status updateSnapshotErrorStatusWithEvent(const SnapshotPtr& snapshot, bool setReadyToFalse,
                                                  const std::string& eventtype,
                                                  const std::string& reason, const std::string& message);

  // --- Classes ---------------------------------------------------------------------------
  base::Result<ClassPtr> getSnapshotClass(const std::string& className);
  std::string getSnapshotDriverName(const v1::VolumeSnapshot& snapshot);
  // On success: the chosen class (none when no class is needed) and the snapshot to go on with.
  base::Result<std::pair<ClassPtr, SnapshotPtr>> SetDefaultSnapshotClass(const SnapshotPtr& snapshot);

  // --- Contents, finalizers, deletion ----------------------------------------------------
  base::Status syncContent(ContentPtr content);
  base::Status processSnapshotWithDeletionTimestamp(const SnapshotPtr& snapshot);
  base::Status checkandRemoveSnapshotFinalizersAndCheckandDeleteContent(const SnapshotPtr& snapshot,
                                                                        ContentPtr content,
                                                                        bool deleteContent);
  base::Status checkandAddSnapshotFinalizers(const SnapshotPtr& snapshot);
  base::Status addSnapshotFinalizer(const SnapshotPtr& snapshot, bool addSourceFinalizer,
                                    bool addBoundFinalizer);
  base::Status removeSnapshotFinalizer(const SnapshotPtr& snapshot, bool removeSourceFinalizer,
                                       bool removeBoundFinalizer);
  base::Status addContentFinalizer(const ContentPtr& content);
  // On failure the error comes with the content to go on with (the one handed in, or the
  // patched one when only the store update failed).
  base::ValueAndError<ContentPtr> setAnnVolumeSnapshotBeingDeleted(const ContentPtr& content);
  base::Result<SnapshotPtr> getSnapshotFromStore(const std::string& key);

  // --- Claims ----------------------------------------------------------------------------
  base::Status ensurePVCFinalizer(const v1::VolumeSnapshot& snapshot);
  base::Status checkandRemovePVCFinalizer(const v1::VolumeSnapshot& snapshot, bool skipCurrentSnapshot);
  base::Result<bool> isPVCBeingUsed(const core::PersistentVolumeClaim& pvc,
                                    const v1::VolumeSnapshot& snapshot, bool skipCurrentSnapshot);
  base::Status removePVCFinalizer(const core::PersistentVolumeClaim& pvc);
  base::Result<bool> isVolumeBeingCreatedFromSnapshot(const v1::VolumeSnapshot& snapshot);

  // --- Invalid labels --------------------------------------------------------------------
  base::ValueAndError<SnapshotPtr> checkAndSetInvalidSnapshotLabel(const SnapshotPtr& snapshot);
  base::ValueAndError<ContentPtr> checkAndSetInvalidContentLabel(const ContentPtr& content);

  // --- Content creation ------------------------------------------------------------------
  base::Result<ContentPtr> createSnapshotContent(const SnapshotPtr& snapshot);
  struct CreateSnapshotInput {
    ClassPtr snapshotClass;
    core::PersistentVolume volume;
    std::string contentName;
    std::optional<utils::SecretReference> snapshotterSecretRef;
  };
  base::Result<CreateSnapshotInput> getCreateSnapshotInput(const SnapshotPtr& snapshot);
  base::Result<std::string> getManagedByNode(const core::PersistentVolume& pv);

  // --- Lookups ---------------------------------------------------------------------------
  base::Result<ContentPtr> getContentFromStore(const std::string& contentName);
  base::Result<ContentPtr> getPreprovisionedContentFromStore(const SnapshotPtr& snapshot);
  base::Result<ContentPtr> getDynamicallyProvisionedContentFromStore(const SnapshotPtr& snapshot);
  base::Result<ClaimPtr> getClaimFromVolumeSnapshot(const v1::VolumeSnapshot& snapshot);
  base::Result<core::PersistentVolume> getVolumeFromVolumeSnapshot(const v1::VolumeSnapshot& snapshot);
  base::Result<std::string> pvDriverFromSnapshot(const v1::VolumeSnapshot& snapshot);

 private:
  std::unique_ptr<clientset::VolumeSnapshotInterface> SnapshotsClient(const std::string& ns);
  std::unique_ptr<clientset::VolumeSnapshotContentInterface> ContentsClient();
  void StoreSnapshot(const SnapshotPtr& s, const char* failureLog);
  void StoreContent(const ContentPtr& c, const char* failureLog);
  std::shared_ptr<std::mutex> ClaimLock(const std::string& ns, const std::string& name);

  ControllerDeps d_;
  utils::Store snapshotStore;
  utils::Store contentStore;
  std::mutex claimLocksMu_;  // guards claimLocks_
  // One lock per claim, held while its protection finalizer is ensured or removed.
  std::map<std::string, std::weak_ptr<std::mutex>> claimLocks_;
};

}  // namespace tarnwick::controller
