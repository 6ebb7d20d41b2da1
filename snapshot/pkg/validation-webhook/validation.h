// The two validation rules of the volume-snapshot API, applied by tarnwick as labels.
#pragma once

#include "base/error.h"
#include "snapshot/client/types.h"

namespace tarnwick::validation {

// Fails with "VolumeSnapshot is nil" or when a present class name is empty.
base::Status ValidateV1Snapshot(const v1::VolumeSnapshot* snapshot);
// Fails with "VolumeSnapshotContent is nil" or when the reference lacks a name or namespace.
base::Status ValidateV1SnapshotContent(const v1::VolumeSnapshotContent* content);

}  // namespace tarnwick::validation
