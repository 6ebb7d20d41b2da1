// Claim protection: the claim's finalizer while snapshots are cut from it, and the restore
// check that holds a snapshot's deletion.
#include <fmt/format.h>

#include "base/log.h"
#include "base/strconv.h"
#include "snapshot/pkg/common-controller/controller.h"

namespace tarnwick::controller {

using utils::SnapshotKey;

// Keeps a finalizer on a persistent volume claim while an unready snapshot still needs it, and
// tells the deletion path whether a pending claim is being restored from a snapshot.
// ensurePVCFinalizer adds the finalizer; checkandRemovePVCFinalizer asks isPVCBeingUsed and, on a
// no, has removePVCFinalizer write the claim without it. Both sides take the mutex ClaimLock hands
// out for the claim's namespace and name, so their critical sections for one claim cannot
// interleave in this process. The lock map holds weak pointers, so a caller must keep the returned
// pointer for as long as it holds the mutex.
std::shared_ptr<std::mutex> csiSnapshotCommonController::ClaimLock(const std::string& ns, const std::string& name) {
  std::lock_guard lock(claimLocksMu_);
  const std::string key = ns + "/" + name;
  // A new claim gets an empty weak pointer here, whose lock() yields null just as an expired one
  // does, so both cases lead to a fresh mutex.
  auto& slot = claimLocks_[key];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  // Drop entries of claims nobody holds any more.
  if (claimLocks_.size() > 1024) {
    // The entry for this call survives the sweep because m still owns its mutex. Sweeping starts
    // at 1025 entries and drops expired ones, so the map can stay above 1024 while that many
    // claims are locked.
    std::erase_if(claimLocks_, [](const auto& kv) { return kv.second.expired(); });
  }
  return m;
}

// Succeeds at once for a snapshot that has no claim as its source. Otherwise success means the
// finalizer was seen on the server's copy or has just been written; a claim that cannot be found
// is an error here, while the removal treats it as nothing left to do.
base::Status csiSnapshotCommonController::ensurePVCFinalizer(const v1::VolumeSnapshot& snapshot) {
  if (!snapshot.spec.source.persistentVolumeClaimName) return base::Ok();
  auto cached = getClaimFromVolumeSnapshot(snapshot);
  if (!cached) {
    LOG_INFO("cannot get claim from snapshot [{}]: [{}] Claim may be deleted already.", snapshot.metadata.name,
             cached.error().Message());
    return std::unexpected(utils::newControllerUpdateError(snapshot.metadata.name, "cannot get claim from snapshot"));
  }
  // Serialised with the removal for the same claim, so a removal that listed snapshots before
  // this one appeared cannot undo the write below.
  auto claimLock = ClaimLock((*cached)->metadata.namespace_, (*cached)->metadata.name);
  // claimLock is declared before the guard, so it is destroyed after it and the mutex outlives its
  // own unlocking.
  std::lock_guard lock(*claimLock);

  core::PersistentVolumeClaim pvc = **cached;
  if (utils::ContainsString(pvc.metadata.finalizers, utils::PVCFinalizer)) {
    // The cache may lag behind a removal; only the server's copy can say the write is not needed.
    auto fresh = d_.client->GetPersistentVolumeClaim(pvc.metadata.namespace_, pvc.metadata.name);
    if (!fresh) {
      return std::unexpected(utils::newControllerUpdateError(pvc.metadata.name, fresh.error().Message()));
    }
    if (utils::ContainsString(fresh->metadata.finalizers, utils::PVCFinalizer)) {
      LOG_INFO("Protection finalizer already exists for persistent volume claim {}/{}", pvc.metadata.namespace_,
               pvc.metadata.name);
      return base::Ok();
    }
    // The server's copy lacks the finalizer although the cached one has it, so the write below
    // starts from the server's copy.
    pvc = std::move(*fresh);
  }
  // Kubernetes refuses new finalizers on an object that is already being deleted, so the attempt
  // ends here with a clear reason.
  if (pvc.metadata.deletionTimestamp) {
    LOG_ERROR("cannot add finalizer on claim [{}/{}] for snapshot [{}/{}]: claim is being deleted",
              pvc.metadata.namespace_, pvc.metadata.name, snapshot.metadata.namespace_, snapshot.metadata.name);
    return std::unexpected(utils::newControllerUpdateError(
        pvc.metadata.name, "cannot add finalizer on claim because it is being deleted"));
  }
  pvc.metadata.finalizers.push_back(utils::PVCFinalizer);
  auto written = d_.client->UpdatePersistentVolumeClaim(pvc);
  if (!written) {
    LOG_ERROR("cannot add finalizer on claim [{}/{}] for snapshot [{}/{}]: [{}]", pvc.metadata.namespace_,
              pvc.metadata.name, snapshot.metadata.namespace_, snapshot.metadata.name, written.error().Message());
    return std::unexpected(utils::newControllerUpdateError(pvc.metadata.name, written.error().Message()));
  }
  LOG_INFO("Added protection finalizer to persistent volume claim {}/{}", pvc.metadata.namespace_, pvc.metadata.name);
  return base::Ok();
}

// Pass skipCurrentSnapshot as true when the given snapshot is itself going away; otherwise, while
// unready, it would count as a user of the claim and keep the finalizer on it.
base::Status csiSnapshotCommonController::checkandRemovePVCFinalizer(const v1::VolumeSnapshot& snapshot,
                                                                    bool skipCurrentSnapshot) {
  if (!snapshot.spec.source.persistentVolumeClaimName) return base::Ok();
  auto cached = getClaimFromVolumeSnapshot(snapshot);
  if (!cached) {
    LOG_INFO("cannot get claim from snapshot [{}]: [{}] Claim may be deleted already. No need to remove finalizer on the claim.",
             snapshot.metadata.name, cached.error().Message());
    return base::Ok();
  }
  const auto& pvc = **cached;
  LOG_V(5, "checkandRemovePVCFinalizer for snapshot [{}]: snapshot status [{}]", snapshot.metadata.name,
        utils::GetSnapshotStatusForLogging(snapshot));
  if (!utils::ContainsString(pvc.metadata.finalizers, utils::PVCFinalizer)) return base::Ok();

  auto claimLock = ClaimLock(pvc.metadata.namespace_, pvc.metadata.name);
  // The lock is held from the listing to the write, so ensurePVCFinalizer cannot add the finalizer
  // between the two.
  std::lock_guard lock(*claimLock);
  auto inUse = isPVCBeingUsed(pvc, snapshot, skipCurrentSnapshot);
  // Without the snapshot list the claim counts as in use: the finalizer stays.
  if (!inUse) return std::unexpected(inUse.error());
  // Optional hook that runs between the usage check and the write, with the claim's lock still
  // held; a hook that takes the same lock would deadlock.
  if (d_.syncPoints.afterPVCUsageCheck) d_.syncPoints.afterPVCUsageCheck();
  if (!*inUse) {
    LOG_INFO("checkandRemovePVCFinalizer[{}]: Remove Finalizer for PVC {} as it is not used by snapshots in creation",
             snapshot.metadata.name, pvc.metadata.name);
    if (auto st = removePVCFinalizer(pvc); !st) {
      LOG_ERROR("checkandRemovePVCFinalizer [{}]: removePVCFinalizer failed to remove finalizer {}",
                snapshot.metadata.name, st.error().Message());
      return st;
    }
  }
  return base::Ok();
}

base::Result<bool> csiSnapshotCommonController::isPVCBeingUsed(const core::PersistentVolumeClaim& pvc,
                                                              const v1::VolumeSnapshot& snapshot,
                                                              bool skipCurrentSnapshot) {
  LOG_V(5, "Checking isPVCBeingUsed for snapshot [{}]", SnapshotKey(snapshot));
  // Only an unready snapshot taken from the claim can keep it, so the cache's index of those
  // answers without walking the namespace; the first two suffice when one is to be skipped.
  auto snapshots = d_.snapshotLister->VolumeSnapshots(snapshot.metadata.namespace_)
                       ->ListUnreadyFromClaim(pvc.metadata.name, skipCurrentSnapshot ? 2 : 1);
  if (!snapshots) {
    return base::Fail(fmt::format("failed to list snapshots of namespace {} to check the use of PVC {}: {}",
                                  snapshot.metadata.namespace_, pvc.metadata.name, snapshots.error().Message()));
  }
  for (const auto& snap : *snapshots) {
    // Comparing names is enough because the list covers a single namespace. Say A is being deleted
    // and B is still being cut, both unready: with a limit of 2 both come back, A is skipped and B
    // keeps the claim. A limit of 1 could return A alone and give a false no.
    if (skipCurrentSnapshot && snap->metadata.name == snapshot.metadata.name) continue;
    const auto& src = snap->spec.source;
    if (src.persistentVolumeClaimName && *src.persistentVolumeClaimName == pvc.metadata.name &&
        !utils::IsSnapshotReady(*snap)) {
      LOG_V(2, "Keeping PVC {}/{}, it is used by snapshot {}/{}", pvc.metadata.namespace_, pvc.metadata.name,
            snap->metadata.namespace_, snap->metadata.name);
      return true;
    }
  }
  LOG_V(5, "isPVCBeingUsed: no snapshot is being created from PVC {}/{}", pvc.metadata.namespace_, pvc.metadata.name);
  return false;
}

// Expects the caller to hold the claim's lock, as checkandRemovePVCFinalizer does. It edits a
// copy, since the object passed in belongs to the cache and is shared with other readers.
base::Status csiSnapshotCommonController::removePVCFinalizer(const core::PersistentVolumeClaim& pvc) {
  core::PersistentVolumeClaim copy = pvc;
  copy.metadata.finalizers = utils::RemoveString(copy.metadata.finalizers, utils::PVCFinalizer);
  auto written = d_.client->UpdatePersistentVolumeClaim(copy);
  if (!written) return std::unexpected(utils::newControllerUpdateError(pvc.metadata.name, written.error().Message()));
  LOG_V(5, "Removed protection finalizer from persistent volume claim {}", pvc.metadata.name);
  return base::Ok();
}

// Looks for a claim in the snapshot's own namespace that names it as data source and is still
// Pending. A Bound claim with the same data source no longer counts, so it does not hold up the
// deletion. A lister failure is returned as an error and not as false, which lets the caller stop
// before deleting.
base::Result<bool> csiSnapshotCommonController::isVolumeBeingCreatedFromSnapshot(const v1::VolumeSnapshot& snapshot) {
  auto pvcs = d_.pvcLister->List(snapshot.metadata.namespace_);
  if (!pvcs) {
    LOG_ERROR("Failed to retrieve PVCs from the lister to check if volume snapshot {} is being used by a volume: {}",
              SnapshotKey(snapshot), base::Quote(pvcs.error().Message()));
    return std::unexpected(pvcs.error());
  }
  for (const auto& pvc : *pvcs) {
    const auto& ds = pvc->spec.dataSource;
    // The name alone is not enough, because a data source of another kind, such as a claim, may
    // share it. apiGroup is optional and is tested before it is dereferenced.
    if (ds && ds->name == snapshot.metadata.name && ds->kind == "VolumeSnapshot" && ds->apiGroup &&
        *ds->apiGroup == "snapshot.storage.k8s.io" && pvc->status.phase == core::ClaimPending) {
      LOG_INFO("isVolumeBeingCreatedFromSnapshot: volume {} is being created from snapshot {}", pvc->metadata.name,
               ds->name);
      return true;
    }
  }
  LOG_V(5, "isVolumeBeingCreatedFromSnapshot: no volume is being created from snapshot {}", SnapshotKey(snapshot));
  return false;
}

}  // namespace tarnwick::controller
