// Per-key handling of snapshots and contents, the store-guarded update paths and removals.
#include <fmt/format.h>

#include "base/log.h"
#include "base/strconv.h"
#include "snapshot/client/errors.h"
#include "snapshot/pkg/common-controller/controller.h"

namespace tarnwick::controller {

using utils::SnapshotKey;

// Reconciles one snapshot key. If the lister has the object, its class is settled first and
// updateSnapshot then does the sync. If the lister answers not found, the copy left in
// snapshotStore drives the deletion. Any other lister error is returned, so a failed read is never
// taken for a deletion.
base::Status csiSnapshotCommonController::syncSnapshotByKey(const std::string& key) {
  LOG_V(5, "syncSnapshotByKey[{}]", key);
  // Only the first slash splits the key: "ns1/snap-a" gives namespace "ns1" and name "snap-a",
  // while "snap-a" alone is rejected before any lookup.
  auto slash = key.find('/');
  if (slash == std::string::npos) return base::Fail(fmt::format("unexpected key format: {}", base::Quote(key)));
  const std::string ns = key.substr(0, slash), name = key.substr(slash + 1);
  auto snapshot = d_.snapshotLister->VolumeSnapshots(ns)->Get(name);
  if (snapshot) {
    // Another snapshot under the name than the one stored: the stored one was deleted and its
    // deletion goes first, before the class check can hold the new one up.
    if (auto stored = snapshotStore.GetByKey(key);
        stored && *stored && (**stored)->GetObjectMeta()->uid != (*snapshot)->metadata.uid) {
      if (auto r = utils::StoreObjectUpdate(snapshotStore, *snapshot, "snapshot"); !r)
        LOG_ERROR("{}", r.error().Message());
    }
    auto checked = checkAndUpdateSnapshotClass(*snapshot);
    SnapshotPtr toSync;
    if (checked) {
      toSync = *checked;
    } else if ((*snapshot)->metadata.deletionTimestamp && apierrors::IsNotFound(checked.error())) {
      // A snapshot already being deleted goes on without its class when that is not found;
      // otherwise a class removed earlier would keep the sync from ever handling the deletion.
      toSync = *snapshot;
    } else {
      return std::unexpected(checked.error());
    }
    return updateSnapshot(toSync);
  }
  if (!apierrors::IsNotFound(snapshot.error())) {
    LOG_V(2, "error getting snapshot {} from informer: {}", base::Quote(key), snapshot.error().Message());
    return std::unexpected(snapshot.error());
  }
  // The stored copy is the last record of the snapshot's uid and bound content, which the deletion
  // steps need. A null copy means an earlier pass already removed it, and that counts as success.
  auto stored = getSnapshotFromStore(key);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    deleteSnapshot(*stored);
  } else {
    LOG_V(2, "deletion of snapshot {} was already processed", base::Quote(key));
  }
  return base::Ok();
}

// Yields the record the caller must go on with: the same pointer when the spec names a class that
// can be fetched, otherwise the one handed back by SetDefaultSnapshotClass. Failures are also
// written to the snapshot's status with a warning event.
base::Result<SnapshotPtr> csiSnapshotCommonController::checkAndUpdateSnapshotClass(const SnapshotPtr& snapshot) {
  if (snapshot->spec.volumeSnapshotClassName) {
    auto cls = getSnapshotClass(*snapshot->spec.volumeSnapshotClassName);
    if (!cls) {
      LOG_ERROR("checkAndUpdateSnapshotClass failed to getSnapshotClass {}", cls.error().Message());
      (void)updateSnapshotErrorStatusWithEvent(
          snapshot, false, EventTypeWarning, "GetSnapshotClassFailed",
          fmt::format("Failed to get snapshot class with error {}", cls.error().Message()));
      // The class error itself is returned, and the outcome of the status write is dropped,
      // because syncSnapshotByKey tests this error for not found.
      return std::unexpected(cls.error());
    }
    return snapshot;
  }
  auto set = SetDefaultSnapshotClass(snapshot);
  if (!set) {
    LOG_ERROR("checkAndUpdateSnapshotClass failed to setDefaultClass {}", set.error().Message());
    (void)updateSnapshotErrorStatusWithEvent(
        snapshot, false, EventTypeWarning, "SetDefaultSnapshotClassFailed",
        fmt::format("Failed to set default snapshot class with error {}", set.error().Message()));
    return std::unexpected(set.error());
  }
  return set->second;
}

// Records the snapshot in the store before syncing it, so that a later deletion can still find a
// copy once the lister has lost the object.
base::Status csiSnapshotCommonController::updateSnapshot(const SnapshotPtr& snapshot) {
  auto accepted = utils::StoreObjectUpdate(snapshotStore, snapshot, "snapshot");
  if (!accepted) {
    LOG_ERROR("{}", accepted.error().Message());
    return std::unexpected(accepted.error());
  }
  // False means the store did not take this version; syncSnapshot is skipped and the key counts as
  // done.
  if (!*accepted) return base::Ok();
  auto st = syncSnapshot(snapshot);
  if (!st) {
    // A conflict means a write was based on an outdated resource version, an ordinary event with
    // concurrent writers, so it is logged quietly but still returned as a failure.
    if (apierrors::IsConflict(st.error())) {
      LOG_V(3, "could not sync snapshot {}: {}", base::Quote(SnapshotKey(*snapshot)), st.error().Message());
    } else {
      LOG_ERROR("could not sync snapshot {}: {}", base::Quote(SnapshotKey(*snapshot)), st.error().Message());
    }
    return st;
  }
  return base::Ok();
}

void csiSnapshotCommonController::deleteSnapshot(const SnapshotPtr& snapshot) {
  (void)snapshotStore.Delete(*snapshot);
  snapshotGone(snapshot);
}

// Follow-up to a removal, working only from the record passed in: it counts the deletion in the
// metrics and queues the bound content so that its own sync sees the snapshot gone.
void csiSnapshotCommonController::snapshotGone(const SnapshotPtr& snapshot) {
  const std::string key = SnapshotKey(*snapshot);
  LOG_V(4, "snapshot {} deleted", base::Quote(key));
  const std::string driverName = getSnapshotDriverName(*snapshot);
  metrics::SnapshotOperationStatus success(metrics::SnapshotStatusTypeSuccess);
  d_.metricsManager->RecordMetrics({metrics::DeleteSnapshotOperationName, snapshot->metadata.uid}, &success, driverName);
  // Both the status and the name in it are optional; a snapshot that was never bound has no
  // content to wake.
  if (snapshot->status && snapshot->status->boundVolumeSnapshotContentName) {
    const std::string& name = *snapshot->status->boundVolumeSnapshotContentName;
    LOG_V(5, "deleteSnapshot[{}]: scheduling sync of content {}", base::Quote(key), name);
    // Contents have no namespace, so the bare name is the whole key that syncContentByKey passes
    // to its lister.
    d_.contentQueue->Add(name);
  }
}

// The content counterpart of syncSnapshotByKey, without a key split or class step: a listed
// content goes to updateContent, and one that is not found is deleted from the stored copy.
base::Status csiSnapshotCommonController::syncContentByKey(const std::string& key) {
  LOG_V(5, "syncContentByKey[{}]", key);
  auto content = d_.contentLister->Get(key);
  if (content) return updateContent(*content);
  if (!apierrors::IsNotFound(content.error())) {
    LOG_V(2, "error getting content {} from informer: {}", base::Quote(key), content.error().Message());
    return base::Ok();
  }
  auto stored = getContentFromStore(key);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    deleteContent(*stored);
  } else {
    LOG_V(2, "deletion of content {} was already processed", base::Quote(key));
  }
  return base::Ok();
}

// Same store guard as updateSnapshot: a version the store does not take ends in success without
// reaching syncContent.
base::Status csiSnapshotCommonController::updateContent(const ContentPtr& content) {
  auto accepted = utils::StoreObjectUpdate(contentStore, content, "content");
  if (!accepted) {
    LOG_ERROR("{}", accepted.error().Message());
    return std::unexpected(accepted.error());
  }
  if (!*accepted) return base::Ok();
  auto st = syncContent(content);
  if (!st) {
    if (apierrors::IsConflict(st.error())) {
      LOG_V(3, "could not sync content {}: {}", base::Quote(content->metadata.name), st.error().Message());
    } else {
      LOG_ERROR("could not sync content {}: {}", base::Quote(content->metadata.name), st.error().Message());
    }
    return st;
  }
  return base::Ok();
}

void csiSnapshotCommonController::deleteContent(const ContentPtr& content) {
  (void)contentStore.Delete(*content);
  contentGone(content);
}

// Mirror of snapshotGone: the snapshot named in the content's reference is queued rather than
// synced here, so a worker handles it under its own key.
void csiSnapshotCommonController::contentGone(const ContentPtr& content) {
  LOG_V(4, "content {} deleted", base::Quote(content->metadata.name));
  // The key has to come out as "namespace/name", since syncSnapshotByKey rejects one without a
  // slash.
  const std::string key = utils::SnapshotRefKey(content->spec.volumeSnapshotRef);
  LOG_V(5, "deleteContent[{}]: scheduling sync of snapshot {}", base::Quote(content->metadata.name), key);
  d_.snapshotQueue->Add(key);
}

// Fills both private stores from the listers, which must already be synced. Without these copies,
// an object that vanished before its first sync would look like a deletion already processed.
void csiSnapshotCommonController::initializeCaches() {
  auto snapshots = d_.snapshotLister->List();
  if (!snapshots) {
    LOG_ERROR("CSITarnwick can't initialize caches: {}", snapshots.error().Message());
    // A failed snapshot listing also leaves the content store unfilled; the caller learns of it
    // only through the log.
    return;
  }
  for (const auto& s : *snapshots) {
    // Lister objects are shared with the informer cache, so the store gets its own deep copy. One
    // record that fails is logged and the loop goes on with the rest.
    if (auto r = utils::StoreObjectUpdate(snapshotStore, SnapshotPtr(s->DeepCopy()), "snapshot"); !r) {
      LOG_ERROR("error updating volume snapshot cache: {}", r.error().Message());
    }
  }
  auto contents = d_.contentLister->List();
  if (!contents) {
    LOG_ERROR("CSITarnwick can't initialize caches: {}", contents.error().Message());
    return;
  }
  for (const auto& c : *contents) {
    if (auto r = utils::StoreObjectUpdate(contentStore, ContentPtr(c->DeepCopy()), "content"); !r) {
      LOG_ERROR("error updating volume snapshot content cache: {}", r.error().Message());
    }
  }
  LOG_V(4, "controller initialized");
}

}  // namespace tarnwick::controller
