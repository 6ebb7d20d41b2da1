/*
 * Refuses snapshots and contents that break a rule, returning a message for the first one broken.
 * Null is ruled out before the pointer is read.
 */
#include "snapshot/pkg/validation-webhook/validation.h"

#include <fmt/format.h>

namespace tarnwick::validation {

base::Status ValidateV1Snapshot(const v1::VolumeSnapshot* snapshot) {
  if (snapshot == nullptr) return base::Fail("VolumeSnapshot is nil");
  const auto& cls = snapshot->spec.volumeSnapshotClassName;
  if (cls && cls->empty()) return base::Fail("Spec.VolumeSnapshotClassName must not be the empty string");
  return base::Ok();
}

base::Status ValidateV1SnapshotContent(const v1::VolumeSnapshotContent* content) {
  if (content == nullptr) return base::Fail("VolumeSnapshotContent is nil");
  const auto& ref = content->spec.volumeSnapshotRef;
  // One empty part is enough to fail, and the message shows both, so the caller sees which one is
  // missing.
  if (ref.name.empty() || ref.namespace_.empty()) {
    return base::Fail(fmt::format(
        "both Spec.VolumeSnapshotRef.Name = {} and Spec.VolumeSnapshotRef.Namespace = {} must be set",
        ref.name, ref.namespace_));
  }
  return base::Ok();
}

}  // namespace tarnwick::validation
