// Snapshot synchronisation, status mirroring, classes and lookups.
#include <fmt/format.h>

#include "base/log.h"
#include "base/strconv.h"
#include "snapshot/client/errors.h"
#include "snapshot/pkg/common-controller/controller.h"

namespace tarnwick::controller {

using utils::SnapshotKey;

namespace {

base::Context Ctx() { return base::Context::Background(); }

// An empty string still counts as present. The source check in syncSnapshot therefore accepts a
// content name of "", and getPreprovisionedContentFromStore is what turns it down.
bool Present(const std::optional<std::string>& s) { return s.has_value(); }

// Renders a reference for the log lines about content bound to another snapshot. The doubled
// braces are fmt's escape, so the text comes out inside single braces, with a field left blank
// where the reference has no value.
std::string RefText(const meta::ObjectReference& r) {
  return fmt::format("{{Kind:{} Namespace:{} Name:{} UID:{} APIVersion:{} ResourceVersion:{} FieldPath:{}}}",
                     r.kind, r.namespace_, r.name, r.uid, r.apiVersion, r.resourceVersion, r.fieldPath);
}

}  // namespace

// Both stores hold callbacks that capture this, so the controller must stay at one address for as
// long as the stores can call back.
csiSnapshotCommonController::csiSnapshotCommonController(ControllerDeps deps)
    : d_(std::move(deps)),
      snapshotStore(utils::keyFunc,
                    [this](const utils::Store::ObjectPtr& old) {
                      // The store hands over a general object pointer. The cast yields null for an
                      // object of another type, and such an object is ignored instead of being
                      // passed to snapshotGone.
                      if (auto s = std::dynamic_pointer_cast<const v1::VolumeSnapshot>(old))
                        snapshotGone(s);
                    }),
      contentStore(utils::keyFunc, [this](const utils::Store::ObjectPtr& old) {
        if (auto c = std::dynamic_pointer_cast<const v1::VolumeSnapshotContent>(old))
          contentGone(c);
      }) {
  // A clock supplied in the dependencies is kept. The default one cuts the time to whole seconds,
  // so 10.9 s after the epoch becomes 10. updateSnapshotErrorStatusWithEvent stamps its errors
  // with this clock.
  if (!d_.now) {
    d_.now = [] {
      return meta::Time::Unix(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
    };
  }
}

std::unique_ptr<clientset::VolumeSnapshotInterface> csiSnapshotCommonController::SnapshotsClient(
    const std::string& ns) {
  return d_.clientset->SnapshotV1().VolumeSnapshots(ns);
}

// Contents are cluster-scoped, so unlike SnapshotsClient this takes no namespace.
std::unique_ptr<clientset::VolumeSnapshotContentInterface> csiSnapshotCommonController::ContentsClient() {
  return d_.clientset->SnapshotV1().VolumeSnapshotContents();
}

// Puts the object in the local store and only logs a failure. Use it where a stale cache must not
// fail the operation; code that has to report the failure calls StoreObjectUpdate itself.
void csiSnapshotCommonController::StoreSnapshot(const SnapshotPtr& s, const char* failureLog) {
  if (auto r = utils::StoreObjectUpdate(snapshotStore, s, "snapshot"); !r) {
    LOG_ERROR("{} {}", failureLog, r.error().Message());
  }
}

void csiSnapshotCommonController::StoreContent(const ContentPtr& c, const char* failureLog) {
  if (auto r = utils::StoreObjectUpdate(contentStore, c, "content"); !r) {
    LOG_ERROR("{} {}", failureLog, r.error().Message());
  }
}

// --- syncSnapshot ------------------------------------------------------------------------

base::Status csiSnapshotCommonController::syncSnapshot(SnapshotPtr snapshot) {
  const std::string key = SnapshotKey(*snapshot);
  LOG_V(5, "synchronizing VolumeSnapshot[{}]: {}", key, utils::GetSnapshotStatusForLogging(*snapshot));

  // A failure here is logged and sent as an event but does not stop the sync, since the snapshot's
  // own progress does not depend on the claim's finalizer being removed.
  if (auto st = checkandRemovePVCFinalizer(*snapshot, false); !st) {
    LOG_ERROR("error check and remove PVC finalizer for snapshot [{}]: {}", snapshot->metadata.name,
              st.error().Message());
    d_.eventRecorder->Event(*snapshot, EventTypeWarning, "ErrorPVCFinalizer",
                            "Error check and remove PVC Finalizer for VolumeSnapshot");
  }

  // Unlike the finalizer check above, a failure here ends the sync with the error.
  auto labelled = checkAndSetInvalidSnapshotLabel(snapshot);
  if (!labelled.ok()) {
    LOG_ERROR("syncSnapshot[{}]: check and add invalid snapshot label failed, {}", key,
              labelled.error->Message());
    return std::unexpected(*labelled.error);
  }
  // From here on the sync works on the object the label step handed back, not on the one passed
  // in, so later writes start from that version.
  snapshot = labelled.value;

  // Deletion is handled before the source is validated, so a snapshot with an invalid source can
  // still be deleted, and no finalizers are added to an object that is going away.
  if (snapshot->metadata.deletionTimestamp) return processSnapshotWithDeletionTimestamp(snapshot);

  const auto& src = snapshot->spec.source;
  // Equality catches both bad cases at once: neither source given (false == false) and both given
  // (true == true). Past this point exactly one is present, which is why syncUnreadySnapshot needs
  // to test only the content name.
  if (Present(src.persistentVolumeClaimName) == Present(src.volumeSnapshotContentName)) {
    const std::string msg = "Exactly one of PersistentVolumeClaimName and VolumeSnapshotContentName should be specified";
    LOG_ERROR("syncSnapshot[{}]: validation error, {}", key, msg);
    (void)updateSnapshotErrorStatusWithEvent(snapshot, true, EventTypeWarning, "SnapshotValidationError", msg);
    return base::Fail(msg);
  }

  // The finalizers must be in place before any content is looked up, bound or created. If adding
  // them fails, the sync stops here and none of that is done.
  if (auto st = checkandAddSnapshotFinalizers(snapshot); !st) {
    LOG_ERROR("error check and add Snapshot finalizers for snapshot [{}]: {}", snapshot->metadata.name,
              st.error().Message());
    d_.eventRecorder->Event(*snapshot, EventTypeWarning, "SnapshotFinalizerError",
                            fmt::format("Failed to check and update snapshot: {}", st.error().Message()));
    return st;
  }

  // Both conditions are needed. A snapshot marked ready but lacking a bound content name takes the
  // unready path, where updateSnapshotStatus fills the name in.
  if (utils::IsSnapshotReady(*snapshot) && utils::IsBoundVolumeSnapshotContentNameSet(*snapshot)) {
    return syncReadySnapshot(snapshot);
  }
  return syncUnreadySnapshot(snapshot);
}

// Checks that a ready snapshot still has its content and that the content still points back at it.
// The caller must have checked that status and the bound content name are set, as both are
// dereferenced without a test.
base::Status csiSnapshotCommonController::syncReadySnapshot(const SnapshotPtr& snapshot) {
  LOG_V(5, "syncReadySnapshot[{}]: {}", SnapshotKey(*snapshot), utils::GetSnapshotStatusForLogging(*snapshot));
  auto content = getContentFromStore(*snapshot->status->boundVolumeSnapshotContentName);
  // A failed store lookup says nothing about whether the content exists, so the snapshot keeps its
  // ready status and the sync ends without an error.
  if (!content) return base::Ok();
  // A successful lookup holding a null pointer means the content is not in the store. The result
  // returned is that of the status write, so once the error is recorded the sync itself counts as
  // successful.
  if (!*content) {
    return updateSnapshotErrorStatusWithEvent(snapshot, true, EventTypeWarning, "SnapshotContentMissing",
                                              "VolumeSnapshotContent is missing");
  }
  if (!utils::IsVolumeSnapshotRefSet(*snapshot, **content)) {
    return updateSnapshotErrorStatusWithEvent(snapshot, true, EventTypeWarning, "SnapshotMisbound",
                                              "VolumeSnapshotContent is not bound to the VolumeSnapshot correctly");
  }
  return base::Ok();
}

// Moves a snapshot towards ready along one of two paths. A pre-provisioned one must find its
// content and bind to it; a dynamic one uses the content made for it earlier, or creates it. Both
// paths end by copying the content's status to the snapshot through updateSnapshotStatus.
base::Status csiSnapshotCommonController::syncUnreadySnapshot(const SnapshotPtr& snapshot) {
  const std::string key = SnapshotKey(*snapshot);
  LOG_V(5, "syncUnreadySnapshot {}", key);
  std::string driverName = getSnapshotDriverName(*snapshot);
  // getSnapshotDriverName returns an empty string when neither the content nor the class yields a
  // driver; the metrics then carry a fixed label instead of a blank one.
  if (driverName.empty()) driverName = "unknown";
  const bool preProvisioned = Present(snapshot->spec.source.volumeSnapshotContentName);
  const std::string snapshotType =
      preProvisioned ? metrics::PreProvisionedSnapshotType : metrics::DynamicSnapshotType;
  const std::string& uid = snapshot->metadata.uid;
  // Creation is timed only while no creation time is known, whereas the create-and-ready operation
  // below is started on each pass through here. Both are keyed by operation name and snapshot UID,
  // and updateSnapshotStatus must use the same keys to record them.
  if (!snapshot->status || !snapshot->status->creationTime) {
    d_.metricsManager->OperationStart({metrics::CreateSnapshotOperationName, uid},
                                      metrics::NewOperationValue(driverName, snapshotType));
  }
  d_.metricsManager->OperationStart({metrics::CreateSnapshotAndReadyOperationName, uid},
                                    metrics::NewOperationValue(driverName, snapshotType));

  if (preProvisioned) {
    const std::string& contentName = *snapshot->spec.source.volumeSnapshotContentName;
    auto content = getPreprovisionedContentFromStore(snapshot);
    // The lookup has already written an error status for content that is misbound or of the wrong
    // kind, so the error is only passed on here, without a second event.
    if (!content) return std::unexpected(content.error());
    if (!*content) {
      (void)updateSnapshotErrorStatusWithEvent(snapshot, true, EventTypeWarning, "SnapshotContentMissing",
                                               "VolumeSnapshotContent is missing");
      LOG_V(4, "syncUnreadySnapshot[{}]: snapshot content {} requested but not found, will try again", key,
            base::Quote(contentName));
      // Returned as an error, unlike the missing content in syncReadySnapshot, because the content
      // may yet appear and the snapshot cannot progress without it.
      return base::Fail(fmt::format("snapshot {} requests an non-existing content {}", key, contentName));
    }
    auto bound = checkandBindSnapshotContent(snapshot, *content);
    if (!bound) {
      (void)updateSnapshotErrorStatusWithEvent(
          snapshot, true, EventTypeWarning, "SnapshotBindFailed",
          fmt::format("Snapshot failed to bind VolumeSnapshotContent, {}", bound.error().Message()));
      return base::Fail(fmt::format(
          "snapshot {} is bound, but VolumeSnapshotContent {} is not bound to the VolumeSnapshot correctly, {}",
          key, contentName, bound.error().Message()));
    }
    // Uses the content returned by the bind step, which may be a newer, patched version than the
    // one looked up.
    auto updated = updateSnapshotStatus(snapshot, *bound);
    // The error is recorded with setReadyToFalse off: a failed status write says nothing about the
    // snapshot's data, so readyToUse is left as it was.
    if (!updated) {
      LOG_V(4, "failed to update snapshot {} status: {}", key, updated.error().Message());
      (void)updateSnapshotErrorStatusWithEvent(
          snapshot, false, EventTypeWarning, "SnapshotStatusUpdateFailed",
          fmt::format("Snapshot status update failed, {}", updated.error().Message()));
      return std::unexpected(updated.error());
    }
    return base::Ok();
  }

  // The content name is derived from the snapshot alone, so a repeated sync finds the content an
  // earlier one created instead of making a second one.
  auto content = getDynamicallyProvisionedContentFromStore(snapshot);
  if (!content) {
    LOG_V(4, "syncUnreadySnapshot[{}]: getDynamicallyProvisionedContentFromStore returned error: {}", key,
          content.error().Message());
    return std::unexpected(content.error());
  }
  if (*content) {
    // Content for a dynamic snapshot names a volume to be snapshotted. A snapshot handle in its
    // source would mean the snapshot already existed before, so the two are not allowed together.
    if ((*content)->spec.source.snapshotHandle) {
      (void)updateSnapshotErrorStatusWithEvent(
          snapshot, true, EventTypeWarning, "SnapshotHandleSet",
          fmt::format("Snapshot handle should not be set in content {} for dynamic provisioning",
                      (*content)->metadata.name));
      return base::Fail(fmt::format(
          "snapshotHandle should not be set in the content for dynamic provisioning for snapshot {}", key));
    }
    auto bound = bindandUpdateVolumeSnapshot(*content, snapshot);
    if (!bound) {
      LOG_V(4, "syncUnreadySnapshot[{}]: failed to bind content [{}] to snapshot: {}", key,
            (*content)->metadata.name, bound.error().Message());
      return std::unexpected(bound.error());
    }
    return base::Ok();
  }

  // No content exists under the derived name yet, so this is the first pass that gets this far, or
  // the earlier content is gone from the store.
  auto created = createSnapshotContent(snapshot);
  if (!created) {
    (void)updateSnapshotErrorStatusWithEvent(
        snapshot, true, EventTypeWarning, "SnapshotContentCreationFailed",
        fmt::format("Failed to create snapshot content with error {}", created.error().Message()));
    return std::unexpected(created.error());
  }
  // If the new content has no status yet, this records the bound name with readyToUse false; later
  // syncs fill in the time, size and readiness.
  auto updated = updateSnapshotStatus(snapshot, *created);
  if (!updated) {
    (void)updateSnapshotErrorStatusWithEvent(
        snapshot, false, EventTypeWarning, "SnapshotStatusUpdateFailed",
        fmt::format("Snapshot status update failed, {}", updated.error().Message()));
    return std::unexpected(updated.error());
  }
  return base::Ok();
}

// Completes the binding from the content's side by writing the snapshot's UID, and its class if it
// has one, into the content. Returns the content to go on with: the given one if nothing was
// missing, otherwise the patched one.
base::Result<ContentPtr> csiSnapshotCommonController::checkandBindSnapshotContent(const SnapshotPtr& snapshot,
                                                                                 const ContentPtr& content) {
  const auto& ref = content->spec.volumeSnapshotRef;
  // An empty UID is accepted, because whoever creates the content by hand may know only the
  // snapshot's name. A UID that is set must match, which rejects a snapshot deleted and recreated
  // under the same name.
  if (ref.name != snapshot->metadata.name || (!ref.uid.empty() && ref.uid != snapshot->metadata.uid)) {
    return base::Fail(fmt::format("Could not bind snapshot {} and content {}, the VolumeSnapshotRef does not match",
                                  snapshot->metadata.name, content->metadata.name));
  }
  // With both the UID and the class set there is nothing to write, so repeated syncs make no API
  // call here. If only the class is missing, the patch writes the same UID again.
  if (!ref.uid.empty() && content->spec.volumeSnapshotClassName) return content;

  // A patch touches just these fields, so it does not overwrite changes made elsewhere in the
  // content since it was cached.
  std::vector<utils::PatchOp> patch{{"replace", "/spec/volumeSnapshotRef/uid", meta::Json(snapshot->metadata.uid)}};
  if (snapshot->spec.volumeSnapshotClassName) {
    patch.push_back({"replace", "/spec/volumeSnapshotClassName", meta::Json(*snapshot->spec.volumeSnapshotClassName)});
  }
  auto patched = utils::PatchVolumeSnapshotContent(*content, patch, *d_.clientset);
  if (!patched) {
    LOG_V(4, "updating VolumeSnapshotContent[{}] error status failed {}", content->metadata.name,
          patched.error().Message());
    return std::unexpected(patched.error());
  }
  auto newContent = std::make_shared<const v1::VolumeSnapshotContent>(std::move(*patched));
  // A cache failure is returned as an error here even though the API server has already accepted
  // the patch. A retry is harmless, since the same values are written again.
  if (auto r = utils::StoreObjectUpdate(contentStore, newContent, "content"); !r) {
    LOG_V(4, "updating VolumeSnapshotContent[{}] error status: cannot update internal cache {}",
          newContent->metadata.name, r.error().Message());
    return std::unexpected(r.error());
  }
  return ContentPtr(newContent);
}

// Copies the content's state to the snapshot's status and puts the result in the local store,
// which updateSnapshotStatus leaves to its caller.
base::Result<SnapshotPtr> csiSnapshotCommonController::bindandUpdateVolumeSnapshot(const ContentPtr& content,
                                                                                  const SnapshotPtr& snapshot) {
  const std::string key = SnapshotKey(*snapshot);
  LOG_V(5, "bindandUpdateVolumeSnapshot for snapshot [{}]: {}", key, utils::GetSnapshotStatusForLogging(*snapshot));
  auto fresh = SnapshotsClient(snapshot->metadata.namespace_)->Get(Ctx(), snapshot->metadata.name, {});
  if (!fresh) {
    return base::Fail(fmt::format("error get snapshot {} from api server: {}", key, fresh.error().Message()));
  }
  // The freshly read object, not the cached one, is passed on, so that the error status written on
  // failure also starts from a recent resource version.
  SnapshotPtr copy = std::make_shared<const v1::VolumeSnapshot>(std::move(*fresh));
  auto updated = updateSnapshotStatus(copy, content);
  if (!updated) {
    LOG_V(4, "failed to update snapshot {} status: {}", key, updated.error().Message());
    (void)updateSnapshotErrorStatusWithEvent(
        copy, true, EventTypeWarning, "SnapshotStatusUpdateFailed",
        fmt::format("Snapshot status update failed, {}", updated.error().Message()));
    return std::unexpected(updated.error());
  }
  // The API server already holds the new status, so a cache failure is only logged and the call
  // still succeeds.
  StoreSnapshot(*updated, "failed to update snapshot store");
  return *updated;
}

// --- Status --------------------------------------------------------------------------------

base::Result<SnapshotPtr> csiSnapshotCommonController::updateSnapshotStatus(const SnapshotPtr& snapshot,
                                                                           const ContentPtr& content) {
  const std::string key = SnapshotKey(*snapshot);
  LOG_V(5, "updateSnapshotStatus[{}]", key);
  const std::string boundName = content->metadata.name;
  std::optional<meta::Time> createdAt;
  std::optional<std::int64_t> size;
  bool ready = false;
  std::optional<v1::VolumeSnapshotError> contentErr;
  // Content without a status counts as not ready, with no time, size or error. The creation time
  // is held there in Unix nanoseconds and is converted for the snapshot.
  if (content->status) {
    if (content->status->creationTime) createdAt = meta::Time::FromUnixNanos(*content->status->creationTime);
    size = content->status->restoreSize;
    ready = content->status->readyToUse.value_or(false);
    contentErr = content->status->error;
  }

  // The passed snapshot may come from a cache and be out of date. Changes are worked out against
  // the server's version, which also gives the write below a current resource version.
  auto freshR = SnapshotsClient(snapshot->metadata.namespace_)->Get(Ctx(), snapshot->metadata.name, {});
  if (!freshR) {
    return base::Fail(fmt::format("error get snapshot {} from api server: {}", key, freshR.error().Message()));
  }
  const v1::VolumeSnapshot& fresh = *freshR;
  auto sizeQuantity = [](std::int64_t bytes) { return meta::Quantity(bytes, meta::Quantity::Format::BinarySI); };

  v1::VolumeSnapshotStatus next;
  bool changed = false;
  if (!fresh.status) {
    next.boundVolumeSnapshotContentName = boundName;
    next.readyToUse = ready;
    next.creationTime = createdAt;
    if (size) next.restoreSize = sizeQuantity(*size);
    next.error = contentErr;
    changed = true;
  } else {
    next = *fresh.status;
    // A name that is already set is never replaced here, even if it differs from this content's
    // name.
    if (!next.boundVolumeSnapshotContentName) {
      next.boundVolumeSnapshotContentName = boundName;
      changed = true;
    }
    if (!next.creationTime && createdAt) {
      next.creationTime = createdAt;
      changed = true;
    }
    // Readiness goes both ways: a snapshot marked ready returns to false if the content stops
    // reporting it. Turning ready drops the old error, but an error the content still carries is
    // put back further down.
    if (!next.readyToUse || *next.readyToUse != ready) {
      next.readyToUse = ready;
      if (ready) next.error.reset();
      changed = true;
    }
    // Fills in a missing size, or replaces a zero one once the real size is known. A stored 0 with
    // 1073741824 from the content becomes 1Gi; a stored 5Gi stays, whatever the content says.
    if ((!next.restoreSize && size) || (next.restoreSize && next.restoreSize->IsZero() && size && *size > 0)) {
      next.restoreSize = sizeQuantity(*size);
      changed = true;
    }
    if (!next.error && contentErr) {
      next.error = contentErr;
      changed = true;
    } else if (next.error && contentErr && next.error->time && contentErr->time) {
      next.error = contentErr;
      changed = true;
    } else if (next.error && !contentErr) {
      next.error.reset();
      changed = true;
    }
  }
  // Nothing differs, so no write is made, and the caller still gets the current server version.
  if (!changed) return SnapshotPtr(std::make_shared<const v1::VolumeSnapshot>(fresh));

  // The changes go into a copy because fresh must keep the old status: the tests below compare old
  // with new to spot the moment of creation and of readiness.
  auto copy = fresh.DeepCopy();
  copy->status = next;

  const std::string& uid = fresh.metadata.uid;
  metrics::SnapshotOperationStatus success(metrics::SnapshotStatusTypeSuccess);
  // True only when the creation time goes from unset to set, so the metric and event mark that
  // step and are not repeated on later updates. The same holds for readiness below.
  if ((!fresh.status || !fresh.status->creationTime) && next.creationTime) {
    d_.metricsManager->RecordMetrics({metrics::CreateSnapshotOperationName, uid}, &success, content->spec.driver);
    d_.eventRecorder->Event(fresh, EventTypeNormal, "SnapshotCreated",
                            fmt::format("Snapshot {} was successfully created by the CSI driver.", key));
  }
  const bool wasReady = fresh.status && fresh.status->readyToUse.value_or(false);
  if (!wasReady && next.readyToUse.value_or(false)) {
    d_.metricsManager->RecordMetrics({metrics::CreateSnapshotAndReadyOperationName, uid}, &success,
                                     content->spec.driver);
    d_.eventRecorder->Event(fresh, EventTypeNormal, "SnapshotReady", fmt::format("Snapshot {} is ready to use.", key));
  }

  // The update carries the resource version just read, so if someone changed the snapshot in
  // between, the server refuses it and the sync has to be repeated.
  auto written = SnapshotsClient(copy->metadata.namespace_)->UpdateStatus(Ctx(), *copy, {});
  if (!written) return std::unexpected(utils::newControllerUpdateError(key, written.error().Message()));
  return SnapshotPtr(std::make_shared<const v1::VolumeSnapshot>(std::move(*written)));
}

// Tells from the two objects alone, without an API call, whether updateSnapshotStatus would have
// something to copy.
bool csiSnapshotCommonController::needsUpdateSnapshotStatus(const v1::VolumeSnapshot& snapshot,
                                                            const v1::VolumeSnapshotContent& content) const {
  LOG_V(5, "needsUpdateSnapshotStatus[{}]", SnapshotKey(snapshot));
  if (!snapshot.status && content.status) return true;
  if (!content.status) return false;
  // Dereferencing is valid here: if the snapshot had no status, one of the two returns above was
  // taken, whether or not the content had one.
  const auto& ss = *snapshot.status;
  const auto& cs = *content.status;
  if (!ss.boundVolumeSnapshotContentName) return true;
  if (!ss.creationTime && cs.creationTime) return true;
  if (!ss.readyToUse && cs.readyToUse) return true;
  if (ss.readyToUse && cs.readyToUse) return true;
  if (!ss.restoreSize) return cs.restoreSize.has_value();
  if (ss.restoreSize->IsZero() && cs.restoreSize && *cs.restoreSize > 0) return true;
  return false;
}

// Records an error in the snapshot's status, sends the matching event and refreshes the local
// store. Many callers ignore the result because they already have the original error to return.
base::Status csiSnapshotCommonController::updateSnapshotErrorStatusWithEvent(
    const SnapshotPtr& snapshot, bool setReadyToFalse, const std::string& eventtype, const std::string& reason,
    const std::string& text) {
  // An error's text may carry a server's bytes that are no UTF-8: the status holds them replaced.
  const std::string message = base::ValidUtf8(text);
  const std::string key = SnapshotKey(*snapshot);
  LOG_V(5, "updateSnapshotErrorStatusWithEvent[{}]", key);
  // The same message already being there means no write and no event, so a sync failing again and
  // again for one reason does not flood the API. The stored time remains that of the first
  // occurrence, and readyToUse is not touched.
  if (snapshot->status && snapshot->status->error && snapshot->status->error->message &&
      *snapshot->status->error->message == message) {
    LOG_V(4, "updateSnapshotErrorStatusWithEvent[{}]: the same error {} is already set", key, message);
    return base::Ok();
  }
  // This starts from the caller's object without a fresh read, so an outdated one can be refused
  // by the server.
  auto copy = snapshot->DeepCopy();
  if (!copy->status) copy->status.emplace();
  copy->status->error = v1::VolumeSnapshotError{d_.now(), message};
  // The flag can only take readiness away. When it is off, the present value stays, even if unset.
  if (setReadyToFalse) copy->status->readyToUse = false;
  // Optional hook, called with the exact object about to be written; its counterpart below is
  // called with the same object if the write fails.
  if (d_.errorStatusWriting) d_.errorStatusWriting(*copy);
  auto written = SnapshotsClient(copy->metadata.namespace_)->UpdateStatus(Ctx(), *copy, {});
  if (written) {
    // The event is sent whether or not the write succeeds, attached to the written object or else
    // to the caller's. It must come before the move below, which empties the written object.
    d_.eventRecorder->Event(*written, eventtype, reason, message);
  } else {
    if (d_.errorStatusNotWritten) d_.errorStatusNotWritten(*copy);
    d_.eventRecorder->Event(*snapshot, eventtype, reason, message);
    LOG_V(4, "updating VolumeSnapshot[{}] error status failed {}", key, written.error().Message());
    return std::unexpected(written.error());
  }
  auto stored = std::make_shared<const v1::VolumeSnapshot>(std::move(*written));
  if (auto r = utils::StoreObjectUpdate(snapshotStore, stored, "snapshot"); !r) {
    LOG_V(4, "updating VolumeSnapshot[{}] error status: cannot update internal cache {}", key, r.error().Message());
    return std::unexpected(r.error());
  }
  return base::Ok();
}

// --- Classes -----------------------------------------------------------------------------

base::Result<ClassPtr> csiSnapshotCommonController::getSnapshotClass(const std::string& className) {
  LOG_V(5, "getSnapshotClass: VolumeSnapshotClassName [{}]", className);
  auto cls = d_.classLister->Get(className);
  if (!cls) {
    LOG_ERROR("failed to retrieve snapshot class {} from the informer: {}", className,
              base::Quote(cls.error().Message()));
    return std::unexpected(cls.error());
  }
  return *cls;
}

// Finds the driver from the content named in the source first and from the snapshot's class
// second. A failed content lookup is logged and falls through to the class; an empty result means
// neither gave a driver.
std::string csiSnapshotCommonController::getSnapshotDriverName(const v1::VolumeSnapshot& snapshot) {
  const auto& contentName = snapshot.spec.source.volumeSnapshotContentName;
  if (contentName && !contentName->empty()) {
    auto content = d_.contentLister->Get(*contentName);
    if (!content) {
      LOG_ERROR("getSnapshotDriverName: failed to get snapshotContent: {}", *contentName);
    } else if (!(*content)->spec.driver.empty()) {
      return (*content)->spec.driver;
    }
  }
  if (snapshot.spec.volumeSnapshotClassName) {
    auto cls = getSnapshotClass(*snapshot.spec.volumeSnapshotClassName);
    if (cls) return (*cls)->driver;
    LOG_ERROR("getSnapshotDriverName: failed to get snapshotClass: {}", *snapshot.spec.volumeSnapshotClassName);
  }
  return "";
}

// Picks the default class for a snapshot that names none and writes it to the spec. Callers must
// go on with the returned snapshot, which carries the new class and resource version. The class is
// null for a pre-provisioned snapshot, which needs none.
base::Result<std::pair<ClassPtr, SnapshotPtr>> csiSnapshotCommonController::SetDefaultSnapshotClass(
    const SnapshotPtr& snapshot) {
  LOG_V(5, "SetDefaultSnapshotClass for snapshot [{}]", snapshot->metadata.name);
  if (snapshot->spec.source.volumeSnapshotContentName) {
    LOG_V(5, "Don't need to find SnapshotClass for pre-provisioned snapshot [{}]", snapshot->metadata.name);
    return std::pair<ClassPtr, SnapshotPtr>{nullptr, snapshot};
  }
  auto classes = d_.classLister->List();
  if (!classes) return std::unexpected(classes.error());
  auto driver = pvDriverFromSnapshot(*snapshot);
  if (!driver) {
    LOG_ERROR("failed to get pv csi driver from snapshot {}/{}: {}", snapshot->metadata.namespace_,
              snapshot->metadata.name, base::Quote(driver.error().Message()));
    return std::unexpected(driver.error());
  }
  std::vector<ClassPtr> defaults;
  for (const auto& cls : *classes) {
    // A default class counts only if its driver is that of the source volume. With one default for
    // driver A and another for driver B, a volume of driver A finds exactly one, so a cluster may
    // have a default for each driver.
    if (utils::IsDefaultAnnotation(cls->metadata) && cls->driver == *driver) {
      defaults.push_back(cls);
      LOG_V(5, "get defaultClass added: {}, driver: {}", cls->metadata.name, *driver);
    }
  }
  if (defaults.empty()) return base::Fail("cannot find default snapshot class");
  // With several matching defaults the choice would be arbitrary, so none is taken and the
  // snapshot is left unchanged.
  if (defaults.size() > 1) {
    LOG_V(4, "get DefaultClass {} defaults found", defaults.size());
    return base::Fail(fmt::format("{} default snapshot classes were found", defaults.size()));
  }
  LOG_V(5, "setDefaultSnapshotClass [{}]: default VolumeSnapshotClassName [{}]", snapshot->metadata.name,
        defaults[0]->metadata.name);
  // The cached object is shared and const, so the class is set on a copy.
  auto copy = snapshot->DeepCopy();
  copy->spec.volumeSnapshotClassName = defaults[0]->metadata.name;
  auto written = SnapshotsClient(copy->metadata.namespace_)->Update(Ctx(), *copy, {});
  if (!written) {
    LOG_V(4, "updating VolumeSnapshot[{}] default class failed {}", SnapshotKey(*snapshot), written.error().Message());
    return std::unexpected(written.error());
  }
  SnapshotPtr stored = std::make_shared<const v1::VolumeSnapshot>(std::move(*written));
  // The class is already saved on the server, so a cache failure is only logged.
  if (auto r = utils::StoreObjectUpdate(snapshotStore, stored, "snapshot"); !r) {
    LOG_V(4, "setDefaultSnapshotClass [{}]: cannot update internal cache: {}", snapshot->metadata.name,
          r.error().Message());
  }
  return std::pair<ClassPtr, SnapshotPtr>{defaults[0], stored};
}

// --- Lookups -----------------------------------------------------------------------------

base::Result<ContentPtr> csiSnapshotCommonController::getContentFromStore(const std::string& contentName) {
  auto obj = contentStore.GetByKey(contentName);
  if (!obj) return std::unexpected(obj.error());
  if (!*obj) return ContentPtr();
  auto content = std::dynamic_pointer_cast<const v1::VolumeSnapshotContent>(**obj);
  if (!content) return base::Fail(fmt::format("expected VolumeSnapshotContent, got {}", (**obj)->Type().name()));
  return content;
}

base::Result<ContentPtr> csiSnapshotCommonController::getPreprovisionedContentFromStore(const SnapshotPtr& snapshot) {
  const std::string key = SnapshotKey(*snapshot);
  const std::string contentName = snapshot->spec.source.volumeSnapshotContentName.value_or("");
  if (contentName.empty()) return base::Fail(fmt::format("empty VolumeSnapshotContentName for snapshot {}", key));
  auto content = getContentFromStore(contentName);
  if (!content || !*content) return content;
  const auto& c = **content;
  // A snapshot handle in the source marks the content as pre-provisioned. Without one the content
  // is of the other kind and is rejected below.
  if (c.spec.source.snapshotHandle) {
    const auto& ref = c.spec.volumeSnapshotRef;
    // Name and namespace must both match, while an empty UID passes because
    // checkandBindSnapshotContent fills it in later. The namespace is checked here and not in that
    // method, so this lookup has to come first.
    if (ref.name == snapshot->metadata.name && ref.namespace_ == snapshot->metadata.namespace_ &&
        (ref.uid.empty() || ref.uid == snapshot->metadata.uid)) {
      return content;
    }
    LOG_V(4, "sync snapshot[{}]: VolumeSnapshotContent {} is bound to another snapshot {}", key, contentName, RefText(ref));
    const std::string msg = fmt::format("VolumeSnapshotContent [{}] is bound to a different snapshot", contentName);
    (void)updateSnapshotErrorStatusWithEvent(snapshot, true, EventTypeWarning, "SnapshotContentMisbound", msg);
    return base::Fail(msg);
  }
  (void)updateSnapshotErrorStatusWithEvent(
      snapshot, true, EventTypeWarning, "SnapshotContentMismatch",
      "VolumeSnapshotContent is dynamically provisioned while expecting a pre-provisioned one");
  return base::Fail(fmt::format(
      "snapshot {} expects a pre-provisioned VolumeSnapshotContent {} but gets a dynamically provisioned one", key,
      contentName));
}

// The counterpart of getPreprovisionedContentFromStore: the source must hold a volume handle and
// the content must refer to this snapshot. Missing content comes back as null without an error,
// which tells syncUnreadySnapshot to create it.
base::Result<ContentPtr> csiSnapshotCommonController::getDynamicallyProvisionedContentFromStore(
    const SnapshotPtr& snapshot) {
  const std::string key = SnapshotKey(*snapshot);
  const std::string contentName = utils::GetDynamicSnapshotContentNameForSnapshot(*snapshot);
  auto content = getContentFromStore(contentName);
  if (!content || !*content) return content;
  const auto& c = **content;
  if (c.spec.source.volumeHandle) {
    if (utils::IsVolumeSnapshotRefSet(*snapshot, c)) return content;
    LOG_V(4, "sync snapshot[{}]: VolumeSnapshotContent {} is bound to another snapshot {}", key, contentName,
          RefText(c.spec.volumeSnapshotRef));
    const std::string msg = fmt::format("VolumeSnapshotContent [{}] is bound to a different snapshot", contentName);
    (void)updateSnapshotErrorStatusWithEvent(snapshot, true, EventTypeWarning, "SnapshotContentMisbound", msg);
    return base::Fail(msg);
  }
  (void)updateSnapshotErrorStatusWithEvent(
      snapshot, true, EventTypeWarning, "SnapshotContentMismatch",
      "VolumeSnapshotContent " + contentName + " is pre-provisioned while expecting a dynamically provisioned one");
  return base::Fail(fmt::format(
      "snapshot {} expects a dynamically provisioned VolumeSnapshotContent {} but gets a pre-provisioned one", key,
      contentName));
}

// Looks for the claim in the snapshot's own namespace, so a snapshot cannot use a claim from
// another one. An absent name and an empty name give separate errors.
base::Result<ClaimPtr> csiSnapshotCommonController::getClaimFromVolumeSnapshot(const v1::VolumeSnapshot& snapshot) {
  const auto& name = snapshot.spec.source.persistentVolumeClaimName;
  if (!name) return base::Fail("the snapshot source PVC name is not specified");
  if (name->empty()) return base::Fail(fmt::format("the PVC name is not specified in snapshot {}", SnapshotKey(snapshot)));
  auto pvc = d_.pvcLister->Get(snapshot.metadata.namespace_, *name);
  if (!pvc) {
    return base::Fail(fmt::format("failed to retrieve PVC {} from the lister: {}", *name,
                                  base::Quote(pvc.error().Message())));
  }
  return *pvc;
}

base::Result<core::PersistentVolume> csiSnapshotCommonController::getVolumeFromVolumeSnapshot(
    const v1::VolumeSnapshot& snapshot) {
  auto pvc = getClaimFromVolumeSnapshot(snapshot);
  if (!pvc) return std::unexpected(pvc.error());
  const auto& claim = **pvc;
  // Until the claim is bound, its volume name cannot be relied on to lead to a volume.
  if (claim.status.phase != core::ClaimBound) {
    return base::Fail(fmt::format("the PVC {} is not yet bound to a PV, will not attempt to take a snapshot",
                                  claim.metadata.name));
  }
  // The claim comes from the informer cache, but the volume is read from the API server, so the
  // binding check below sees its current state.
  auto pv = d_.client->GetPersistentVolume(claim.spec.volumeName);
  if (!pv) {
    return base::Fail(fmt::format("failed to retrieve PV {} from the API server: {}", claim.spec.volumeName,
                                  base::Quote(pv.error().Message())));
  }
  // The claim points to the volume; this checks that the volume points back. The UID comparison
  // catches a claim deleted and recreated under the same name: the volume still refers to the old
  // UID, so the binding is rejected.
  const auto& ref = pv->spec.claimRef;
  if (!ref || ref->name != claim.metadata.name || ref->namespace_ != claim.metadata.namespace_ ||
      (!ref->uid.empty() && ref->uid != claim.metadata.uid)) {
    LOG_WARNING("binding between PV {} and PVC {} is broken", pv->metadata.name, claim.metadata.name);
    return base::Fail("claim in dataSource not bound or invalid");
  }
  return *pv;
}

base::Result<std::string> csiSnapshotCommonController::pvDriverFromSnapshot(const v1::VolumeSnapshot& snapshot) {
  auto pv = getVolumeFromVolumeSnapshot(snapshot);
  if (!pv) return std::unexpected(pv.error());
  // Only a volume with a CSI source has a driver that can be matched against a snapshot class;
  // other volume types end in the error below.
  if (pv->spec.csi) return pv->spec.csi->driver;
  return base::Fail(fmt::format("snapshotting non-CSI volumes is not supported, snapshot:{}/{}",
                                snapshot.metadata.namespace_, snapshot.metadata.name));
}

}  // namespace tarnwick::controller
