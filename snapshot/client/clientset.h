// Request-level access to the volume-snapshot kinds: one resource client per kind, reached
// through the clientset. Implementations: the REST-backed clientset and in-memory fakes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kube/client.h"
#include "snapshot/client/types.h"

namespace tarnwick::clientset {

// The request options are the platform's.
using kube::CreateOptions;
using kube::DeleteOptions;
using kube::GetOptions;
using kube::ListOptions;
using kube::PatchOptions;
using kube::UpdateOptions;

// Values for the patchType argument of Patch; the data must be in the matching form. A JSON Patch
// is an array of operations, which may include tests that make the whole patch fail, while a merge
// patch is a partial object in which null removes a member.
inline constexpr const char* JSONPatchType = "application/json-patch+json";
inline constexpr const char* MergePatchType = "application/merge-patch+json";

template <class T, class L>
class ResourceInterface {
 public:
  virtual ~ResourceInterface() = default;
  virtual base::Result<T> Create(const base::Context& ctx, const T& obj, const CreateOptions& opts) = 0;
  virtual base::Status Delete(const base::Context& ctx, const std::string& name,
                              const DeleteOptions& opts) = 0;
  virtual base::Result<T> Get(const base::Context& ctx, const std::string& name,
                              const GetOptions& opts) = 0;
  virtual base::Result<L> List(const base::Context& ctx, const ListOptions& opts) = 0;
  // Without subresources the patch goes to the object itself. Default arguments are taken from the
  // static type of the caller's pointer, so an override should repeat the same default.
  virtual base::Result<T> Patch(const base::Context& ctx, const std::string& name,
                                const std::string& patchType, const std::string& data,
                                const PatchOptions& opts,
                                const std::vector<std::string>& subresources = {}) = 0;
  // No name is passed, so obj has to carry its own in its metadata.
  virtual base::Result<T> Update(const base::Context& ctx, const T& obj, const UpdateOptions& opts) = 0;
};

// Kept apart from the base because classes have no status. On kinds with a status subresource the
// API server ignores status changes sent through a plain update.
template <class T, class L>
class StatusResourceInterface : public ResourceInterface<T, L> {
 public:
  virtual base::Result<T> UpdateStatus(const base::Context& ctx, const T& obj,
                                       const UpdateOptions& opts) = 0;
};

using VolumeSnapshotInterface = StatusResourceInterface<v1::VolumeSnapshot, v1::VolumeSnapshotList>;
using VolumeSnapshotContentInterface =
    StatusResourceInterface<v1::VolumeSnapshotContent, v1::VolumeSnapshotContentList>;
using VolumeSnapshotClassInterface = ResourceInterface<v1::VolumeSnapshotClass, v1::VolumeSnapshotClassList>;

class SnapshotV1Interface {
 public:
  virtual ~SnapshotV1Interface() = default;
  // The namespace is fixed here, since the request methods take none. Contents and classes are
  // cluster-scoped and need no such argument.
  virtual std::unique_ptr<VolumeSnapshotInterface> VolumeSnapshots(const std::string& ns) = 0;
  virtual std::unique_ptr<VolumeSnapshotContentInterface> VolumeSnapshotContents() = 0;
  virtual std::unique_ptr<VolumeSnapshotClassInterface> VolumeSnapshotClasses() = 0;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual SnapshotV1Interface& SnapshotV1() = 0;
};

}  // namespace tarnwick::clientset
