// Content synchronisation, snapshot finalizers, ordered deletion and invalid labels.
#include <fmt/format.h>

#include "base/log.h"
#include "base/strconv.h"
#include "snapshot/client/codec.h"
#include "snapshot/client/errors.h"
#include "snapshot/pkg/common-controller/controller.h"
#include "snapshot/pkg/validation-webhook/validation.h"

namespace tarnwick::controller {

using utils::SnapshotKey;

namespace {

// Reconciles snapshot contents and walks a deleted snapshot through the release of its content and
// finalizers. syncContent validates and labels a content, gives it its finalizer, queues its
// snapshot when the status needs refreshing and marks the content when that snapshot is being
// deleted. For a deleted snapshot, processSnapshotWithDeletionTimestamp finds the content and
// hands it to checkandRemoveSnapshotFinalizersAndCheckandDeleteContent, which checks for restores,
// annotates, deletes and then drops finalizers, in that order. Cached objects are shared and
// const, so changes go to a copy or a patch, and the object the server returns is put in the local
// store.
base::Context Ctx() { return base::Context::Background(); }

}  // namespace

// Runs one pass over a content and may stop early with success, for a content whose reference has
// no UID yet or after adding the finalizer. The steps below such a return are left to a later
// call.
base::Status csiSnapshotCommonController::syncContent(ContentPtr content) {
  const std::string refKey = utils::SnapshotRefKey(content->spec.volumeSnapshotRef);
  LOG_V(4, "synchronizing VolumeSnapshotContent[{}]: content is bound to snapshot {}", content->metadata.name, refKey);
  LOG_V(5, "syncContent[{}]: check if we should add invalid label on content", content->metadata.name);

  auto labelled = checkAndSetInvalidContentLabel(content);
  if (!labelled.ok()) {
    LOG_ERROR("syncContent[{}]:  check and add invalid content label failed, {}", content->metadata.name,
              labelled.error->Message());
    return std::unexpected(*labelled.error);
  }
  // Labelling may have written the content, so the rest of the pass works on the returned copy,
  // which carries the new resourceVersion that later conditional patches test.
  content = labelled.value;

  const auto& src = content->spec.source;
  // Equal has_value() results mean both handles are set or neither is, and both cases are
  // rejected. With just a volumeHandle, true == false fails the test and the pass goes on.
  if (src.volumeHandle.has_value() == src.snapshotHandle.has_value()) {
    const std::string msg = "Exactly one of VolumeHandle and SnapshotHandle should be specified";
    LOG_ERROR("syncContent[{}]: validation error, {}", content->metadata.name, msg);
    d_.eventRecorder->Event(*content, EventTypeWarning, "ContentValidationError", msg);
    return base::Fail(msg);
  }

  // Without a UID the content names a snapshot but is not bound to a particular object, so it gets
  // no finalizer and its snapshot is not looked up.
  if (content->spec.volumeSnapshotRef.uid.empty()) {
    LOG_V(4, "syncContent [{}]: VolumeSnapshotContent is pre-bound to VolumeSnapshot {}", content->metadata.name, refKey);
    return base::Ok();
  }

  if (utils::NeedToAddContentFinalizer(*content)) {
    LOG_V(5, "syncContent [{}]: Add Finalizer for VolumeSnapshotContent", content->metadata.name);
    return addContentFinalizer(content);
  }

  auto snapshot = getSnapshotFromStore(refKey);
  if (!snapshot) return std::unexpected(snapshot.error());
  SnapshotPtr snap = *snapshot;
  // A snapshot recreated under the same namespace and name gets a new UID. Treating it as absent
  // keeps the old content from touching the status of the new snapshot or being annotated on its
  // account.
  if (snap && snap->metadata.uid != content->spec.volumeSnapshotRef.uid) {
    LOG_V(4, "syncContent [{}]: snapshot {} has different UID, the old one must have been deleted",
          content->metadata.name, refKey);
    snap = nullptr;
  }
  if (snap && needsUpdateSnapshotStatus(*snap, *content)) {
    LOG_V(4, "synchronizing VolumeSnapshotContent for snapshot [{}]: update snapshot status to true if needed.", refKey);
    // The snapshot is only queued here; its status is not written in this pass.
    d_.snapshotQueue->Add(refKey);
  }
  if (snap && utils::IsSnapshotDeletionCandidate(*snap)) {
    auto r = setAnnVolumeSnapshotBeingDeleted(content);
    if (!r.ok()) return std::unexpected(*r.error);
  }
  return base::Ok();
}

// Resolves the content that belongs to the snapshot and decides whether it should go too. The name
// comes from the status if one is bound there, else from the snapshot's source. A store error ends
// the call before anything is deleted, while a content that is simply not found passes on as null
// and lets the finalizers be released.
base::Status csiSnapshotCommonController::processSnapshotWithDeletionTimestamp(const SnapshotPtr& snapshot) {
  const std::string key = SnapshotKey(*snapshot);
  LOG_V(5, "processSnapshotWithDeletionTimestamp VolumeSnapshot[{}]: {}", key,
        utils::GetSnapshotStatusForLogging(*snapshot));
  std::string driverName = getSnapshotDriverName(*snapshot);
  const auto& src = snapshot->spec.source;
  const std::string snapshotType =
      src.volumeSnapshotContentName ? metrics::PreProvisionedSnapshotType : metrics::DynamicSnapshotType;
  // The operation is keyed by the snapshot's UID, so a later snapshot with the same name is a
  // separate one. An empty driver name is recorded as "unknown".
  d_.metricsManager->OperationStart({metrics::DeleteSnapshotOperationName, snapshot->metadata.uid},
                                    metrics::NewOperationValue(driverName.empty() ? "unknown" : driverName, snapshotType));

  std::string contentName;
  if (snapshot->status && snapshot->status->boundVolumeSnapshotContentName) {
    contentName = *snapshot->status->boundVolumeSnapshotContentName;
  }
  if (contentName.empty()) {
    // Without a bound name the content is still found by the name the snapshot's source gives,
    // so a content bound before the status was written is not left behind.
    if (src.persistentVolumeClaimName) {
      contentName = utils::GetDynamicSnapshotContentNameForSnapshot(*snapshot);
    } else if (src.volumeSnapshotContentName) {
      contentName = *src.volumeSnapshotContentName;
    }
  }
  ContentPtr content;
  if (!contentName.empty()) {
    auto found = getContentFromStore(contentName);
    if (!found) return std::unexpected(found.error());
    content = *found;
  }
  bool deleteContent = false;
  // A name match does not prove ownership: a user may name a content that points at another
  // snapshot. Such a content is dropped to null, so this deletion neither annotates nor deletes
  // it.
  if (content && utils::IsVolumeSnapshotRefSet(*snapshot, *content)) {
    deleteContent = content->spec.deletionPolicy == v1::VolumeSnapshotContentDelete;
  } else {
    content = nullptr;
  }
  LOG_V(5, "processSnapshotWithDeletionTimestamp[{}]: delete snapshot content and remove finalizer from snapshot if needed", key);
  return checkandRemoveSnapshotFinalizersAndCheckandDeleteContent(snapshot, content, deleteContent);
}

// Content may be null, which skips the restore check, the annotation and the delete and goes
// straight to the finalizers. Any error on the way returns before the finalizers are touched, so
// the snapshot object stays and the work can be repeated.
base::Status csiSnapshotCommonController::checkandRemoveSnapshotFinalizersAndCheckandDeleteContent(
    const SnapshotPtr& snapshot, ContentPtr content, bool deleteContent) {
  const std::string key = SnapshotKey(*snapshot);
  LOG_V(5, "checkandRemoveSnapshotFinalizersAndCheckandDeleteContent VolumeSnapshot[{}]: {}", key,
        utils::GetSnapshotStatusForLogging(*snapshot));
  if (!utils::IsSnapshotDeletionCandidate(*snapshot)) return base::Ok();

  if (content) {
    auto restoring = isVolumeBeingCreatedFromSnapshot(*snapshot);
    // A claim lister failure counts as a restore in progress: nothing is deleted.
    if (!restoring) return std::unexpected(restoring.error());
    if (*restoring) {
      LOG_V(4, "checkandRemoveSnapshotFinalizersAndCheckandDeleteContent[{}]: snapshot is being used to restore a PVC", key);
      d_.eventRecorder->Event(*snapshot, EventTypeWarning, "SnapshotDeletePending", "Snapshot is being used to restore a PVC");
      // Success here means the deletion is on hold, not done: both finalizers remain and the event
      // tells the user why.
      return base::Ok();
    }
    LOG_V(5, "checkandRemoveSnapshotFinalizersAndCheckandDeleteContent[{}]: Set VolumeSnapshotBeingDeleted annotation on the content [{}]",
          key, content->metadata.name);
    // The annotation goes on before the delete call, and a failure to set it stops the deletion.
    // It is also set when the content is to be kept, since deleteContent is tested only
    // afterwards.
    auto annotated = setAnnVolumeSnapshotBeingDeleted(content);
    if (!annotated.ok()) {
      LOG_V(4, "checkandRemoveSnapshotFinalizersAndCheckandDeleteContent[{}]: failed to set VolumeSnapshotBeingDeleted annotation on the content [{}]",
            key, content->metadata.name);
      return std::unexpected(*annotated.error);
    }
    content = annotated.value;
    if (deleteContent) {
      LOG_V(5, "checkandRemoveSnapshotFinalizersAndCheckandDeleteContent: set DeletionTimeStamp on content [{}].",
            content->metadata.name);
      // For an object that has finalizers, Kubernetes answers a delete by setting the deletion
      // timestamp; the object itself goes once those finalizers are removed. Success here
      // therefore does not mean that the content is gone.
      auto st = ContentsClient()->Delete(Ctx(), content->metadata.name, {});
      if (!st && apierrors::IsNotFound(st.error())) {
        // Already gone: a late store write can outlive the content's deletion event, so the
        // stale entry is dropped here and the snapshot is released.
        LOG_V(4, "checkandRemoveSnapshotFinalizersAndCheckandDeleteContent[{}]: content {} is already gone", key,
              content->metadata.name);
        (void)contentStore.Delete(*content);
        // With the content gone, nothing is left for the bound finalizer to wait for, so both
        // finalizers are released in this one call.
        return removeSnapshotFinalizer(snapshot, true, true);
      }
      if (!st) {
        d_.eventRecorder->Event(*snapshot, EventTypeWarning, "SnapshotContentObjectDeleteError",
                                "Failed to delete snapshot content API object");
        return base::Fail(fmt::format("failed to delete VolumeSnapshotContent {} from API server: {}",
                                      content->metadata.name, base::Quote(st.error().Message())));
      }
    }
  }
  LOG_V(5, "checkandRemoveSnapshotFinalizersAndCheckandDeleteContent: Remove Finalizer for VolumeSnapshot[{}]", key);
  // The source finalizer goes in either case, while the bound one stays if the content has just
  // been asked to go. With a Delete policy the arguments are true, false, and a later pass that
  // finds no content passes true, true. With a Retain policy both go now.
  return removeSnapshotFinalizer(snapshot, true, !(content && deleteContent));
}

// Looks up the content by the kind of source and adds whichever finalizers are missing in a single
// write. A failed lookup is an error, but a null content is not: the source finalizer can still be
// added before any content exists.
base::Status csiSnapshotCommonController::checkandAddSnapshotFinalizers(const SnapshotPtr& snapshot) {
  base::Result<ContentPtr> content = snapshot->spec.source.volumeSnapshotContentName
                                         ? getPreprovisionedContentFromStore(snapshot)
                                         : getDynamicallyProvisionedContentFromStore(snapshot);
  if (!content) return std::unexpected(content.error());
  const bool addSource = utils::NeedToAddSnapshotAsSourceFinalizer(*snapshot);
  // The bound finalizer makes the snapshot wait for its content to be deleted, so it is added only
  // when there is a content and its policy is Delete. This mirrors the removal, which holds it
  // back in just that case.
  const bool addBound = *content && utils::NeedToAddSnapshotBoundFinalizer(*snapshot) &&
                        (*content)->spec.deletionPolicy == v1::VolumeSnapshotContentDelete;
  if (!addSource && !addBound) return base::Ok();
  LOG_V(5, "checkandAddSnapshotFinalizers: Add Finalizer for VolumeSnapshot[{}]", SnapshotKey(*snapshot));
  return addSnapshotFinalizer(snapshot, addSource, addBound);
}

// At least one flag is expected to be set, which checkandAddSnapshotFinalizers ensures before
// calling. The flags are taken as given: the list is not searched for duplicates here.
base::Status csiSnapshotCommonController::addSnapshotFinalizer(const SnapshotPtr& snapshot, bool addSourceFinalizer,
                                                              bool addBoundFinalizer) {
  const std::string key = SnapshotKey(*snapshot);
  base::Result<v1::VolumeSnapshot> written = base::Fail("no write");
  // In a JSON Patch, the path ending in "/-" appends to an existing array and fails if there is
  // none. An empty list is left out of the stored object, so the first finalizer is written with a
  // full update.
  if (snapshot->metadata.finalizers.empty()) {
    auto copy = snapshot->DeepCopy();
    if (addSourceFinalizer) copy->metadata.finalizers.push_back(utils::VolumeSnapshotAsSourceFinalizer);
    if (addBoundFinalizer) copy->metadata.finalizers.push_back(utils::VolumeSnapshotBoundFinalizer);
    written = SnapshotsClient(copy->metadata.namespace_)->Update(Ctx(), *copy, {});
  } else {
    // Appending leaves the present entries alone, including those other controllers have added
    // since the cached copy was read. If both flags are set, the two operations travel in one
    // patch and apply together or not at all.
    std::vector<utils::PatchOp> patch;
    if (addSourceFinalizer) {
      patch.push_back({"add", "/metadata/finalizers/-", meta::Json(utils::VolumeSnapshotAsSourceFinalizer)});
    }
    if (addBoundFinalizer) {
      patch.push_back({"add", "/metadata/finalizers/-", meta::Json(utils::VolumeSnapshotBoundFinalizer)});
    }
    written = utils::PatchVolumeSnapshot(*snapshot, patch, *d_.clientset);
  }
  if (!written) return std::unexpected(utils::newControllerUpdateError(key, written.error().Message()));
  // The store gets the server's copy and not the local one, so the new resourceVersion is at hand
  // for the next write without waiting for the watch event.
  StoreSnapshot(std::make_shared<const v1::VolumeSnapshot>(std::move(*written)), "failed to update snapshot store");
  LOG_V(5, "Added protection finalizer to volume snapshot {}", key);
  return base::Ok();
}

// Releases the source claim first and the snapshot's own finalizers second. Once the last
// finalizer is off, the snapshot can vanish, and with it the object that would trigger another try
// at the claim; so a failure on the claim leaves the snapshot's finalizers in place.
base::Status csiSnapshotCommonController::removeSnapshotFinalizer(const SnapshotPtr& snapshot,
                                                                 bool removeSourceFinalizer,
                                                                 bool removeBoundFinalizer) {
  if (!removeSourceFinalizer && !removeBoundFinalizer) return base::Ok();
  // True leaves this snapshot out of the usage check. It may have been deleted before it became
  // ready, and would otherwise keep its own claim protected.
  if (auto st = checkandRemovePVCFinalizer(*snapshot, true); !st) {
    LOG_ERROR("removeSnapshotFinalizer: error check and remove PVC finalizer for snapshot [{}]: {}",
              snapshot->metadata.name, st.error().Message());
    d_.eventRecorder->Event(*snapshot, EventTypeWarning, "ErrorPVCFinalizer",
                            "Error check and remove PVC Finalizer for VolumeSnapshot");
    return std::unexpected(utils::newControllerUpdateError(snapshot->metadata.name, st.error().Message()));
  }
  auto copy = snapshot->DeepCopy();
  if (removeSourceFinalizer) {
    copy->metadata.finalizers = utils::RemoveString(copy->metadata.finalizers, utils::VolumeSnapshotAsSourceFinalizer);
  }
  if (removeBoundFinalizer) {
    copy->metadata.finalizers = utils::RemoveString(copy->metadata.finalizers, utils::VolumeSnapshotBoundFinalizer);
  }
  // Both removals go out in one update, and finalizers set by other controllers are carried over
  // in the copy.
  auto written = SnapshotsClient(copy->metadata.namespace_)->Update(Ctx(), *copy, {});
  if (!written) {
    return std::unexpected(utils::newControllerUpdateError(snapshot->metadata.name, written.error().Message()));
  }
  StoreSnapshot(std::make_shared<const v1::VolumeSnapshot>(std::move(*written)), "failed to update snapshot store");
  LOG_V(5, "Removed protection finalizer from volume snapshot {}", SnapshotKey(*snapshot));
  return base::Ok();
}

// Does not check whether the finalizer is already there; syncContent calls it only after
// NeedToAddContentFinalizer says so.
base::Status csiSnapshotCommonController::addContentFinalizer(const ContentPtr& content) {
  std::vector<utils::PatchOp> patch;
  if (!content->metadata.finalizers.empty()) {
    // Appends to the list as the server has it, so this branch needs no version test.
    patch.push_back({"add", "/metadata/finalizers/-", meta::Json(utils::VolumeSnapshotContentFinalizer)});
  } else {
    // Creating the whole list would drop finalizers added since the cached copy was read,
    // so the write only applies to that version.
    patch.push_back({"test", "/metadata/resourceVersion", meta::Json(content->metadata.resourceVersion)});
    patch.push_back({"add", "/metadata/finalizers",
                     meta::Json::array({utils::VolumeSnapshotContentFinalizer})});
  }
  auto written = utils::PatchVolumeSnapshotContent(*content, patch, *d_.clientset);
  if (!written) return std::unexpected(utils::newControllerUpdateError(content->metadata.name, written.error().Message()));
  StoreContent(std::make_shared<const v1::VolumeSnapshotContent>(std::move(*written)), "failed to update content store");
  LOG_V(5, "Added protection finalizer to volume snapshot content {}", content->metadata.name);
  return base::Ok();
}

// Returns the content to go on with, plus an error if there was one. A null content and one that
// already carries the annotation both come back unchanged without a write, so repeated calls are
// cheap. Callers should continue with the returned value, since a successful patch gives the
// content a new resourceVersion.
base::ValueAndError<ContentPtr> csiSnapshotCommonController::setAnnVolumeSnapshotBeingDeleted(
    const ContentPtr& content) {
  if (!content) return {nullptr, std::nullopt};
  if (content->metadata.annotations.contains(utils::AnnVolumeSnapshotBeingDeleted)) return {content, std::nullopt};
  LOG_V(5, "setAnnVolumeSnapshotBeingDeleted: set annotation [{}] on content [{}].",
        utils::AnnVolumeSnapshotBeingDeleted, content->metadata.name);
  std::vector<utils::PatchOp> patch;
  // Adding one member needs an existing map. The key is part of a JSON Pointer path, where a plain
  // "/" would start a new level, so it has to be escaped: "a/b" is written as "a~1b".
  if (!content->metadata.annotations.empty()) {
    // Only the one annotation is written, so annotations set by others meanwhile stay.
    patch.push_back({"add",
                     "/metadata/annotations/" + utils::EscapeJSONPointer(utils::AnnVolumeSnapshotBeingDeleted),
                     meta::Json("yes")});
  } else {
    // This branch sets the whole map and would replace annotations added since the cached copy was
    // read. If the resourceVersion has moved on, the test fails and the server applies none of the
    // patch.
    patch.push_back({"test", "/metadata/resourceVersion", meta::Json(content->metadata.resourceVersion)});
    meta::Json anns = meta::Json::object();
    anns[utils::AnnVolumeSnapshotBeingDeleted] = "yes";
    patch.push_back({"add", "/metadata/annotations", anns});
  }
  auto written = utils::PatchVolumeSnapshotContent(*content, patch, *d_.clientset);
  if (!written) {
    return {content, utils::newControllerUpdateError(content->metadata.name, written.error().Message())};
  }
  ContentPtr patched = std::make_shared<const v1::VolumeSnapshotContent>(std::move(*written));
  if (auto r = utils::StoreObjectUpdate(contentStore, patched, "content"); !r) {
    LOG_V(4, "setAnnVolumeSnapshotBeingDeleted for content [{}]: cannot update internal cache {}",
          content->metadata.name, r.error().Message());
    // The server already has the annotation at this point and only the local store failed, so the
    // patched copy is returned along with the error. A failed patch returns the old content
    // instead.
    return {patched, r.error()};
  }
  LOG_V(5, "setAnnVolumeSnapshotBeingDeleted: volume snapshot content {}", v1::Encode(*patched).dump());
  return {patched, std::nullopt};
}

// Separates three outcomes: a store or type failure is an error, a missing snapshot is a success
// holding null, and a found one is a success holding the object. Callers must test the pointer as
// well as the result.
base::Result<SnapshotPtr> csiSnapshotCommonController::getSnapshotFromStore(const std::string& key) {
  auto obj = snapshotStore.GetByKey(key);
  if (!obj) return std::unexpected(obj.error());
  if (!*obj) {
    LOG_V(4, "getSnapshotFromStore: snapshot {} not found", key);
    return SnapshotPtr();
  }
  // The store hands out a base object type, so the cast is checked at run time; it yields null for
  // any other type, which becomes an error instead of passing for a missing snapshot.
  auto snapshot = std::dynamic_pointer_cast<const v1::VolumeSnapshot>(**obj);
  if (!snapshot) {
    return base::Fail(fmt::format("cannot convert object from snapshot cache to snapshot {}!?: {}", base::Quote(key),
                                  (**obj)->Type().name()));
  }
  LOG_V(4, "getSnapshotFromStore: snapshot {} found", key);
  return snapshot;
}

// --- Invalid labels ----------------------------------------------------------------------

base::ValueAndError<SnapshotPtr> csiSnapshotCommonController::checkAndSetInvalidSnapshotLabel(
    const SnapshotPtr& snapshot) {
  const std::string key = SnapshotKey(*snapshot);
  const bool hasLabel = snapshot->metadata.labels.contains(utils::VolumeSnapshotInvalidLabel);
  auto valid = validation::ValidateV1Snapshot(snapshot.get());
  if (!valid) LOG_ERROR("syncSnapshot[{}]: Invalid snapshot detected, {}", key, valid.error().Message());
  // The label is right when it is present on an invalid object or absent from a valid one. A valid
  // snapshot without it gives false == false and returns with no write; a valid one that still has
  // it gives true == false and goes on to erase it.
  if (hasLabel == !valid.has_value()) return {snapshot, std::nullopt};
  auto copy = snapshot->DeepCopy();
  if (valid) copy->metadata.labels.erase(utils::VolumeSnapshotInvalidLabel);
  else copy->metadata.labels[utils::VolumeSnapshotInvalidLabel] = "";
  auto written = SnapshotsClient(copy->metadata.namespace_)->Update(Ctx(), *copy, {});
  if (!written) return {snapshot, utils::newControllerUpdateError(key, written.error().Message())};
  SnapshotPtr updated = std::make_shared<const v1::VolumeSnapshot>(std::move(*written));
  StoreSnapshot(updated, "failed to update snapshot store");
  if (valid) LOG_V(5, "Removed invalid snapshot label from volume snapshot {}", key);
  else LOG_V(5, "Added invalid snapshot label to volume snapshot {}", key);
  return {updated, std::nullopt};
}

// Works as the snapshot variant does, on a content. syncContent calls it before its own check of
// the source handles, so a content that check rejects can already have been labelled.
base::ValueAndError<ContentPtr> csiSnapshotCommonController::checkAndSetInvalidContentLabel(
    const ContentPtr& content) {
  const std::string& name = content->metadata.name;
  const bool hasLabel = content->metadata.labels.contains(utils::VolumeSnapshotContentInvalidLabel);
  auto valid = validation::ValidateV1SnapshotContent(content.get());
  if (!valid) LOG_ERROR("syncContent[{}]: Invalid content detected, {}", name, valid.error().Message());
  // Skipping the write when nothing changes also keeps syncContent from setting off a new update
  // event on every pass.
  if (hasLabel == !valid.has_value()) return {content, std::nullopt};
  auto copy = content->DeepCopy();
  if (valid) copy->metadata.labels.erase(utils::VolumeSnapshotContentInvalidLabel);
  else copy->metadata.labels[utils::VolumeSnapshotContentInvalidLabel] = "";
  auto written = ContentsClient()->Update(Ctx(), *copy, {});
  if (!written) return {content, utils::newControllerUpdateError(name, written.error().Message())};
  ContentPtr updated = std::make_shared<const v1::VolumeSnapshotContent>(std::move(*written));
  StoreContent(updated, "failed to update content store");
  if (valid) LOG_V(5, "Removed invalid content label from volume snapshot content {}", name);
  else LOG_V(5, "Added invalid content label to volume snapshot content {}", name);
  return {updated, std::nullopt};
}

}  // namespace tarnwick::controller
