/*
 * Serves the CSI node calls: it brings a volume's disk to a staging directory, binds it to the
 * target of a workload, undoes both, grows file systems and reports usage. Each handler checks its
 * request first, then works through the mount layer, and mount failures come back as INTERNAL.
 * Stage, unstage and expand hold a per-volume lock, and an overlapping call for the same volume is
 * refused, not queued. Calls can be repeated, so stage and publish first look for a mount that is
 * already there and return OK for it. For file systems, publish binds the staging directory; for
 * block volumes, staging does nothing and publish binds the device itself.
 */
#include "pkg/driver/node.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "pkg/util/logging.h"
#include "pkg/util/util.h"
#include "protosanitizer/protosanitizer.h"

namespace csi::driver {
namespace {

using grpc::StatusCode;
using protosanitizer::StripSecrets;
using util::Quote;

// Runs fn when the scope ends, whichever return is taken. fn must not throw, since a destructor
// that throws ends the process.
template <class F>
struct Defer {
  F fn;
  ~Defer() { fn(); }
};
// Lets the call sites write Defer release{lambda} without naming the lambda's type.
template <class F>
Defer(F) -> Defer<F>;

std::string lower(std::string s) {
  // The characters pass as unsigned char because tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Paths from requests reach mount tools: they must be absolute and free of NUL bytes, so
// that no argument can be taken for an option.
std::optional<grpc::Status> checkPath(const char* what, const std::string& path) {
  // The empty test has to come first, as front() on an empty string is undefined.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    return Status(StatusCode::INVALID_ARGUMENT, fmt::format("{} {} must be an absolute path", what, Quote(path)));
  }
  return std::nullopt;
}

// An empty result means that the ID is fine, so callers write "if (auto bad = ...) return *bad".
// checkPath and keepReadOnly follow the same pattern.
std::optional<grpc::Status> checkVolumeID(const std::string& id) {
  if (auto st = mount::ValidateVolumeID(id); !st) {
    return Status(StatusCode::INVALID_ARGUMENT, fmt::format("Volume ID {} is not valid: {}", Quote(id),
                                                            st.error().Message()));
  }
  return std::nullopt;
}

// Removes a file or an empty directory, like a file-system Remove.
base::Status removePath(const std::string& path) {
  if (::remove(path.c_str()) != 0) {
    return base::Fail(mount::ErrnoError(fmt::format("remove {}: {}", path, std::strerror(errno)), errno));
  }
  return base::Ok();
}

}  // namespace

// Compares whole entries: "ro" is found in {"bind", "ro"} but not in {"ro,noatime"}.
bool hasMountOption(const std::vector<std::string>& options, const std::string& option) {
  return std::find(options.begin(), options.end(), option) != options.end();
}

std::shared_ptr<nodeServer> NewNodeServer(std::shared_ptr<cloud::Interface> connector,
                                          std::shared_ptr<mount::Interface> mounter, const Options& options) {
  // A caller may pass its own mount layer; a null one is replaced here, so the handlers can use
  // mounter_ without testing it.
  if (!mounter) mounter = mount::New();
  return std::make_shared<nodeServer>(std::move(connector), std::move(mounter), options.VolumeAttachLimit,
                                      options.NodeName);
}

nodeServer::nodeServer(std::shared_ptr<cloud::Interface> connector, std::shared_ptr<mount::Interface> mounter,
                       std::int64_t maxVolumesPerNode, std::string nodeName)
    : connector_(std::move(connector)),
      mounter_(std::move(mounter)),
      maxVolumesPerNode_(maxVolumesPerNode),
      nodeName_(std::move(nodeName)) {}

// ABORTED tells the caller that another operation on this volume is running and that it should try
// again later.
grpc::Status nodeServer::busy(const std::string& volumeID) {
  log::Error("failed to acquire volume lock",
             base::Error::New("an operation with the given Volume ID already exists"), {{"volumeID", volumeID}});
  return Status(StatusCode::ABORTED, fmt::format("an operation with the given Volume ID {} already exists", volumeID));
}

// Returns the device mounted at path if it is confirmed to be the volume's own disk, and an empty
// string in all other cases: nothing mounted, another disk, or a check that failed. Callers treat
// the empty string as "not known to be mounted" and go on to search for the device, so a failed
// check here never fails the request.
std::string nodeServer::mountedVolumeDevice(const std::string& path, const std::string& volumeID) {
  auto mounted = mounter_->GetDeviceName(path);
  if (!mounted || mounted->first.empty()) return "";
  auto ours = mounter_->IsVolumeDevice(mounted->first, volumeID);
  if (!ours) {
    log::InfoV(4, "Could not tell whether the mounted device is the volume's",
               {{"device", mounted->first}, {"volumeID", volumeID}, {"error", ours.error().Message()}});
    return "";
  }
  return *ours ? mounted->first : "";
}

// Has three kinds of result: mounted or not without an error, a not-exist error that tells the
// caller to create the target, and any other error, which ends the request. mounted is false
// whenever err is set.
nodeServer::MountState nodeServer::isMounted(const base::Context&, const std::string& target) {
  auto notMnt = mounter_->IsLikelyNotMountPoint(target);
  if (notMnt) return MountState{!*notMnt, std::nullopt};
  // Handed back as an error and not as plain "not mounted", so that the caller knows it must
  // create the file or directory first.
  if (mount::IsNotExist(notMnt.error())) return MountState{false, notMnt.error()};
  auto exists = mounter_->PathExists(target);
  // A corrupted mount shows itself by failing the existence check with a particular kind of error.
  // It is taken down here and reported as not mounted without an error, so the publish goes on to
  // mount afresh.
  if (!exists && mounter_->IsCorruptedMnt(exists.error())) {
    log::InfoV(4, "NodePublishVolume: Target path is a corrupted mount. Trying to unmount.", {{"target", target}});
    if (auto st = mounter_->Unpublish(target); !st) {
      return MountState{false, base::Error::WithCause(fmt::format("unable to unmount the target {} : {}",
                                                                  Quote(target), st.error().Message()),
                                                      st.error())};
    }
    return MountState{false, std::nullopt};
  }
  // Both checks failed to give an answer, so both go into the message; "<nil>" stands for an
  // existence check that had no error.
  std::string existsErr = exists ? "<nil>" : exists.error().Message();
  return MountState{false, base::Error::WithCause(fmt::format("could not check if {} is a mount point: {}, {}",
                                                              Quote(target), notMnt.error().Message(), existsErr),
                                                  notMnt.error())};
}

// A writable bind where read-only was asked is what a publish cut short between its bind and
// its read-only remount leaves (a driver restart, an earlier version, an undo that failed
// too): the remount finishes that publish. It only takes writes away, so it is sound also for
// a target that some other call published writable.
std::optional<grpc::Status> nodeServer::keepReadOnly(const std::string& source, const std::string& target,
                                                     const std::vector<std::string>& options) {
  // A publish that did not ask for read-only leaves the existing mount as it is.
  if (!mount::ReadOnlyAsked(options)) return std::nullopt;
  auto ro = mounter_->IsReadOnly(target);
  if (ro && *ro) return std::nullopt;
  // An unknown state is handled like a writable one: the remount is tried anyway, and only its
  // failure fails the publish. Returning OK here could leave a target writable that was asked to
  // be read-only.
  if (!ro) {
    log::Error("Could not tell whether the published target is read-only; remounting it read-only", ro.error(),
               {{"target", target}});
  } else {
    log::Info("NodePublishVolume: target is published writable, remounting it read-only", {{"target", target}});
  }
  if (auto st = mounter_->RemountReadOnly(source, target, options); !st) {
    return Status(StatusCode::INTERNAL, fmt::format("Could not make the published target {} read-only: {}",
                                                    Quote(target), st.error().Message()));
  }
  return std::nullopt;
}

// Goes from cheap to costly: request checks, the volume lock, the test for an existing stage, the
// device search, the directory, the mount, and last the resize. Nothing on the node is changed
// before the request has passed its checks and the lock is held.
grpc::Status nodeServer::NodeStageVolume(const base::Context& ctx, const v1::NodeStageVolumeRequest& req,
                                         v1::NodeStageVolumeResponse*) {
  log::InfoV(6, "NodeStageVolume: called", {{"args", StripSecrets(req)}});
  const std::string& volumeID = req.volume_id();
  const std::string& target = req.staging_target_path();
  if (volumeID.empty()) return Status(StatusCode::INVALID_ARGUMENT, "Volume ID not provided");
  if (target.empty()) return Status(StatusCode::INVALID_ARGUMENT, "Staging target not provided");
  if (!req.has_volume_capability()) return Status(StatusCode::INVALID_ARGUMENT, "Volume capability not provided");
  const auto& cap = req.volume_capability();
  if (!isValidVolumeCapability(cap)) return Status(StatusCode::INVALID_ARGUMENT, "Volume capability not supported");
  // A block volume has no file system to mount here; NodePublishVolume finds its device and binds
  // it directly.
  if (cap.has_block()) return grpc::Status::OK;
  if (!cap.has_mount()) {
    return Status(StatusCode::INVALID_ARGUMENT, "NodeStageVolume: mount volume capability not found");
  }
  // An empty type means ext4. The check ignores case, so "XFS" is accepted as well as "xfs".
  std::string fsType = cap.mount().fs_type().empty() ? defaultFSType : cap.mount().fs_type();
  if (!supportedFSTypes().contains(lower(fsType))) {
    return Status(StatusCode::INVALID_ARGUMENT, fmt::format("NodeStageVolume: invalid fstype {}", fsType));
  }
  if (auto bad = checkVolumeID(volumeID)) return *bad;
  if (auto bad = checkPath("Staging target", target)) return *bad;
  std::vector<std::string> options;
  for (const auto& f : cap.mount().mount_flags()) {
    // Drops repeated flags and keeps the order of first use: noatime, noatime, nodiratime becomes
    // noatime, nodiratime.
    if (!hasMountOption(options, f)) options.push_back(f);
  }

  // TryAcquire does not wait. The guard is made only after it succeeded; made earlier, a refused
  // call would release the lock that the other call still holds.
  if (!volumeLocks_.TryAcquire(volumeID)) return busy(volumeID);
  Defer release{[&] { volumeLocks_.Release(volumeID); }};

  // A repeated stage (after a kubelet or driver restart) finds the volume's own disk mounted
  // at the staging path; the device search hands out no mounted disk.
  if (auto staged = mountedVolumeDevice(target, volumeID); !staged.empty()) {
    log::InfoV(4, "NodeStageVolume: volume already staged", {{"volumeID", volumeID}, {"device", staged}});
    return grpc::Status::OK;
  }

  // The search comes after the test above, because it would not find the disk of a volume that is
  // already mounted.
  auto device = mounter_->GetDevicePath(ctx, volumeID);
  if (!device) {
    return Status(StatusCode::INTERNAL,
                  fmt::format("Cannot find device path for volume {}: {}", volumeID, device.error().Message()));
  }
  const std::string source = *device;
  log::InfoV(4, "NodeStageVolume: device found", {{"source", source}});

  auto exists = mounter_->PathExists(target);
  if (!exists) {
    return Status(StatusCode::INTERNAL,
                  fmt::format("failed to check if target {} exists: {}", Quote(target), exists.error().Message()));
  }
  // The directory must exist before it can serve as a mount point. It stays in place if a later
  // step fails, and a repeated call then finds it.
  if (!*exists) {
    log::InfoV(4, "NodeStageVolume: creating target dir", {{"target", target}});
    if (auto st = mounter_->MakeDir(target); !st) {
      return Status(StatusCode::INTERNAL,
                    fmt::format("could not create target dir {}: {}", Quote(target), st.error().Message()));
    }
  }

  auto mounted = mounter_->GetDeviceName(target);
  if (!mounted) {
    return Status(StatusCode::INTERNAL,
                  fmt::format("failed to check if volume is already mounted: {}", mounted.error().Message()));
  }
  log::InfoV(4, "NodeStageVolume: checking if volume is already staged",
             {{"device", mounted->first}, {"source", source}, {"target", target}});
  // The mount table names the resolved device; a device found through a udev link is
  // compared by its target too, so a repeated stage does not mount the device twice.
  std::error_code ec;
  // With ec given, canonical reports failure through it instead of throwing; the result is then
  // empty, and !ec keeps it out of the comparison. For example, a source link that resolves to
  // /dev/vdb matches a mount table entry of /dev/vdb, though the link's own path does not.
  std::string resolved = std::filesystem::canonical(source, ec).string();
  if (mounted->first == source || (!mounted->first.empty() && !ec && mounted->first == resolved)) {
    log::InfoV(4, "NodeStageVolume: volume already staged", {{"volumeID", volumeID}});
    return grpc::Status::OK;
  }

  log::InfoV(4, "NodeStageVolume: staging volume",
             {{"source", source}, {"volumeID", volumeID}, {"target", target}, {"fstype", fsType}, {"options", options}});
  if (auto st = mounter_->FormatAndMount(source, target, fsType, options); !st) {
    return Status(StatusCode::INTERNAL, fmt::format("could not format {} and mount it at {}: {}", Quote(source),
                                                    Quote(target), st.error().Message()));
  }

  // Asked after the mount, since the check and the resize are both given the mounted path as well
  // as the device.
  auto need = mounter_->NeedResize(source, target);
  if (!need) {
    return Status(StatusCode::INTERNAL, fmt::format("Could not determine if volume {} ({}) needs to be resized:  {}",
                                                    Quote(volumeID), Quote(source), need.error().Message()));
  }
  if (*need) {
    log::InfoV(2, "NodeStageVolume: volume needs resizing", {{"source", source}});
    if (auto r = mounter_->Resize(source, target); !r) {
      return Status(StatusCode::INTERNAL, fmt::format("could not resize volume {} ({}):  {}", Quote(volumeID),
                                                      Quote(source), r.error().Message()));
    }
  }
  log::InfoV(4, "NodeStageVolume: successfully staged volume",
             {{"source", source}, {"volumeID", volumeID}, {"target", target}, {"fstype", fsType}});
  return grpc::Status::OK;
}

grpc::Status nodeServer::NodeUnstageVolume(const base::Context&, const v1::NodeUnstageVolumeRequest& req,
                                           v1::NodeUnstageVolumeResponse*) {
  log::InfoV(6, "NodeUnstageVolume: called", {{"args", StripSecrets(req)}});
  const std::string& volumeID = req.volume_id();
  const std::string& target = req.staging_target_path();
  if (volumeID.empty()) return Status(StatusCode::INVALID_ARGUMENT, "Volume ID not provided");
  if (target.empty()) return Status(StatusCode::INVALID_ARGUMENT, "Staging target not provided");
  if (auto bad = checkPath("Staging target", target)) return *bad;
  // The same lock as in NodeStageVolume and NodeExpandVolume, so a volume is not unmounted while
  // it is being staged or grown.
  if (!volumeLocks_.TryAcquire(volumeID)) return busy(volumeID);
  Defer release{[&] { volumeLocks_.Release(volumeID); }};

  auto dev = mounter_->GetDeviceName(target);
  if (!dev) {
    return Status(StatusCode::INTERNAL, fmt::format("failed to check if target {} is a mount point: {}",
                                                    Quote(target), dev.error().Message()));
  }
  // second is the number of references to the mounted device. Zero means that nothing is mounted
  // at the target, and answering OK lets a repeated unstage succeed.
  if (dev->second == 0) {
    log::InfoV(4, "NodeUnstageVolume: target not mounted", {{"target", target}});
    return grpc::Status::OK;
  }
  // Further references are only logged; the unmount below still goes ahead, for this target alone.
  if (dev->second > 1) {
    log::InfoV(4, "NodeUnstageVolume: found references to device mounted at target path",
               {{"refCount", dev->second}, {"device", dev->first}, {"target", target}});
  }
  log::InfoV(4, "NodeUnstageVolume: unmounting", {{"target", target}});
  if (auto st = mounter_->Unstage(target); !st) {
    return Status(StatusCode::INTERNAL,
                  fmt::format("failed to unmount target {}: {}", Quote(target), st.error().Message()));
  }
  log::InfoV(4, "NodeUnstageVolume: unmount successful", {{"target", target}, {"volumeID", volumeID}});
  return grpc::Status::OK;
}

// Splits by capability after the common checks. A block volume gets a target file with the device
// bound on it; a file-system volume gets a target directory with the staging directory bound on
// it. Both ways accept a target that is already mounted, after making it read-only if that was
// asked.
grpc::Status nodeServer::NodePublishVolume(const base::Context& ctx, const v1::NodePublishVolumeRequest& req,
                                           v1::NodePublishVolumeResponse*) {
  log::InfoV(6, "NodePublishVolume: called", {{"args", StripSecrets(req)}});
  const std::string& volumeID = req.volume_id();
  const std::string& source = req.staging_target_path();
  const std::string& target = req.target_path();
  if (volumeID.empty()) return Status(StatusCode::INVALID_ARGUMENT, "Volume ID missing in request");
  if (source.empty()) return Status(StatusCode::INVALID_ARGUMENT, "Staging target path missing in request");
  if (target.empty()) return Status(StatusCode::INVALID_ARGUMENT, "Target path missing in request");
  if (!req.has_volume_capability()) return Status(StatusCode::INVALID_ARGUMENT, "Volume capability missing in request");
  const auto& cap = req.volume_capability();
  if (!isValidVolumeCapability(cap)) return Status(StatusCode::INVALID_ARGUMENT, "Volume capability not supported");
  if (auto bad = checkPath("Staging target path", source)) return *bad;
  if (auto bad = checkPath("Target path", target)) return *bad;

  // Every publish is a bind mount. A read-only request gives {"bind", "ro"}, and keepReadOnly
  // later uses the same list to tell whether read-only was asked.
  std::vector<std::string> options = {"bind"};
  if (req.readonly()) options.push_back("ro");

  if (cap.has_block()) {
    // Checked in this branch because only here does the ID lead to a device search; the
    // file-system branch works from the staging path.
    if (auto bad = checkVolumeID(volumeID)) return *bad;
    auto device = mounter_->GetDevicePath(ctx, volumeID);
    if (!device) {
      return Status(StatusCode::INTERNAL,
                    fmt::format("Cannot find device path for volume {}: {}", volumeID, device.error().Message()));
    }
    // The target is a file here, so its directory has to exist first: for /pods/a/dev that is
    // /pods/a.
    std::string parent = std::filesystem::path(target).parent_path().string();
    auto exists = mounter_->PathExists(parent);
    if (!exists) {
      return Status(StatusCode::INTERNAL,
                    fmt::format("Could not check if path exists {}: {}", Quote(parent), exists.error().Message()));
    }
    if (!*exists) {
      if (auto st = mounter_->MakeDir(parent); !st) {
        return Status(StatusCode::INTERNAL,
                      fmt::format("Could not create dir {}: {}", Quote(parent), st.error().Message()));
      }
    }
    auto state = isMounted(ctx, target);
    if (state.err) {
      // A missing target is the normal case on a first publish and is answered by creating the
      // file. Any other error means that the mount state is unknown, and mounting over it is
      // refused.
      if (!mount::IsNotExist(*state.err)) {
        return Status(StatusCode::INTERNAL,
                      fmt::format("Could not check if {} is mounted: {}", Quote(target), state.err->Message()));
      }
      log::InfoV(4, "NodePublishVolume: making target file", {{"target", target}});
      if (auto st = mounter_->MakeFile(target); !st) {
        if (auto rm = removePath(target); !rm) {
          return Status(StatusCode::INTERNAL,
                        fmt::format("Could not remove mount target {}: {}", Quote(target), rm.error().Message()));
        }
        return Status(StatusCode::INTERNAL,
                      fmt::format("Could not create file {}: {}", Quote(target), st.error().Message()));
      }
    }
    // Still false when the file was just created, so a first publish falls through to the mount.
    if (state.mounted) {
      log::Info("NodePublishVolume: volume is already mounted", {{"source", *device}, {"target", target}});
      if (auto bad = keepReadOnly(*device, target, options)) return *bad;
      return grpc::Status::OK;
    }
    log::Info("NodePublishVolume: mounting device", {{"source", *device}, {"target", target}, {"volumeID", volumeID}});
    // If the bind fails, the target file is removed again, so that a failed publish leaves no
    // plain file where the workload expects a device.
    if (auto st = mounter_->Mount(*device, target, "", options); !st) {
      // A target that cannot be removed may still hold the mount: the mount's failure says how.
      if (auto rm = removePath(target); !rm) {
        return Status(StatusCode::INTERNAL, fmt::format("Could not remove mount target {}: {}; mounting had failed: {}",
                                                        Quote(target), rm.error().Message(), st.error().Message()));
      }
      return Status(StatusCode::INTERNAL, fmt::format("failed to mount {} at {}: {}", Quote(*device), Quote(target),
                                                      st.error().Message()));
    }
    return grpc::Status::OK;
  }

  if (cap.has_mount()) {
    auto state = isMounted(ctx, target);
    if (state.err) {
      // As for block volumes, a missing target is created and other errors end the request, but
      // here the target is a directory.
      if (!mount::IsNotExist(*state.err)) {
        return Status(StatusCode::INTERNAL,
                      fmt::format("Could not check if {} is mounted: {}", Quote(target), state.err->Message()));
      }
      if (auto st = mounter_->MakeDir(target); !st) {
        return Status(StatusCode::INTERNAL,
                      fmt::format("Could not create dir {}: {}", Quote(target), st.error().Message()));
      }
    }
    // Adds the capability's flags behind bind and ro without repeats: a read-only request with
    // flags ro and noatime gives {"bind", "ro", "noatime"}. This comes before the test for an
    // existing mount because keepReadOnly needs the full list.
    for (const auto& f : cap.mount().mount_flags()) {
      if (!hasMountOption(options, f)) options.push_back(f);
    }
    if (state.mounted) {
      log::Info("NodePublishVolume: volume is already mounted", {{"source", source}, {"target", target}});
      if (auto bad = keepReadOnly(source, target, options)) return *bad;
      return grpc::Status::OK;
    }
    // Reached only when a mount has to be made; for a target that is already mounted the type is
    // not checked.
    std::string fsType = cap.mount().fs_type().empty() ? defaultFSType : cap.mount().fs_type();
    if (!supportedFSTypes().contains(lower(fsType))) {
      return Status(StatusCode::INVALID_ARGUMENT, fmt::format("NodePublishVolume: invalid fstype {}", fsType));
    }
    log::InfoV(4, "NodePublishVolume: mounting source",
               {{"source", source}, {"target", target}, {"fsType", fsType}, {"mountOptions", options},
                {"volumeID", volumeID}});
    if (auto st = mounter_->Mount(source, target, fsType, options); !st) {
      return Status(StatusCode::INTERNAL, fmt::format("failed to mount {} at {}: {}", Quote(source), Quote(target),
                                                      st.error().Message()));
    }
    return grpc::Status::OK;
  }
  return grpc::Status::OK;
}

grpc::Status nodeServer::NodeUnpublishVolume(const base::Context&, const v1::NodeUnpublishVolumeRequest& req,
                                             v1::NodeUnpublishVolumeResponse*) {
  log::InfoV(6, "NodeUnpublishVolume: called", {{"args", StripSecrets(req)}});
  const std::string& volumeID = req.volume_id();
  const std::string& target = req.target_path();
  if (volumeID.empty()) return Status(StatusCode::INVALID_ARGUMENT, "Volume ID missing in request");
  if (target.empty()) return Status(StatusCode::INVALID_ARGUMENT, "Target path missing in request");
  if (auto bad = checkPath("Target path", target)) return *bad;
  log::InfoV(4, "NodeUnpublishVolume: unmounting volume", {{"target", target}, {"volumeID", volumeID}});
  // No look at the mount state comes first: the mount layer decides what an unmounted or missing
  // target means, and its error, if any, becomes INTERNAL.
  if (auto st = mounter_->Unpublish(target); !st) {
    return Status(StatusCode::INTERNAL,
                  fmt::format("failed to unmount target {}: {}", Quote(target), st.error().Message()));
  }
  return grpc::Status::OK;
}

// Looks up this node in the cloud by its configured name and reports the machine's ID, the attach
// limit and the zone. A missing name, ID or zone is an error, so a node is not registered with an
// incomplete identity.
grpc::Status nodeServer::NodeGetInfo(const base::Context& ctx, const v1::NodeGetInfoRequest& req,
                                     v1::NodeGetInfoResponse* resp) {
  log::InfoV(6, "NodeGetInfo: called", {{"args", StripSecrets(req)}});
  if (nodeName_.empty()) return Status(StatusCode::INTERNAL, "Missing node name");
  auto vm = connector_->GetNodeInfo(ctx, nodeName_);
  if (!vm) return Status(StatusCode::INTERNAL, vm.error().Message());
  if (vm->ID.empty()) return Status(StatusCode::INTERNAL, "Node with no ID");
  if (vm->ZoneID.empty()) return Status(StatusCode::INTERNAL, "Node zone ID not found");
  // The node ID is the cloud's ID for the machine, not the node name that was used to find it.
  resp->set_node_id(vm->ID);
  resp->set_max_volumes_per_node(maxVolumesPerNode_);
  *resp->mutable_accessible_topology() = Topology{vm->ZoneID, ""}.ToCSI();
  return grpc::Status::OK;
}

// Grows the file system to fit a disk that was already enlarged. Block volumes return early, as
// they have no file system to grow; for the others the volume must exist in the cloud and its
// device must be found.
grpc::Status nodeServer::NodeExpandVolume(const base::Context& ctx, const v1::NodeExpandVolumeRequest& req,
                                          v1::NodeExpandVolumeResponse* resp) {
  log::InfoV(6, "NodeExpandVolume: called", {{"args", StripSecrets(req)}});
  const std::string& volumeID = req.volume_id();
  if (volumeID.empty()) return Status(StatusCode::INVALID_ARGUMENT, "Volume ID not provided");
  // The staging path is preferred, and the volume path is the fallback.
  std::string volumePath = req.staging_target_path().empty() ? req.volume_path() : req.staging_target_path();
  if (volumePath.empty()) return Status(StatusCode::INVALID_ARGUMENT, "Volume path not provided");
  if (auto bad = checkPath("Volume path", volumePath)) return *bad;

  // A capability in the request settles whether this is a block volume. Without one, the path
  // itself is examined, and for a block device its present size is reported.
  if (req.has_volume_capability()) {
    const auto& cap = req.volume_capability();
    if (!isValidVolumeCapability(cap)) {
      return Status(StatusCode::INVALID_ARGUMENT,
                    fmt::format("VolumeCapability is invalid: {}", cap.ShortDebugString()));
    }
    if (cap.has_block()) {
      log::Info("Filesystem expansion is skipped for block volumes");
      return grpc::Status::OK;
    }
  } else {
    auto block = mounter_->IsBlockDevice(volumePath);
    if (!block) {
      return Status(StatusCode::INTERNAL, fmt::format("failed to determine if volumePath [{}] is a block device: {}",
                                                      volumePath, block.error().Message()));
    }
    if (*block) {
      auto size = mounter_->GetBlockSizeBytes(volumePath);
      if (!size) {
        return Status(StatusCode::INTERNAL, fmt::format("failed to get block capacity on path {}: {}",
                                                        req.volume_path(), size.error().Message()));
      }
      log::InfoV(4, "NodeExpandVolume: called, since given volumePath is a block device, ignoring...",
                 {{"volumeID", volumeID}, {"volumePath", volumePath}});
      resp->set_capacity_bytes(*size);
      return grpc::Status::OK;
    }
  }
  // Comes after the block cases, which neither search for a device by ID nor take the lock.
  if (auto bad = checkVolumeID(volumeID)) return *bad;

  if (!volumeLocks_.TryAcquire(volumeID)) return busy(volumeID);
  Defer release{[&] { volumeLocks_.Release(volumeID); }};

  // Only the outcome of the lookup matters here. A volume that the cloud does not know gives
  // NOT_FOUND, so the caller can tell it from a lookup that failed, which gives INTERNAL.
  auto vol = connector_->GetVolumeByID(ctx, volumeID);
  if (!vol) {
    if (vol.error().Is(cloud::ErrNotFound())) {
      return Status(StatusCode::NOT_FOUND, fmt::format("Volume with ID {} not found", volumeID));
    }
    return Status(StatusCode::INTERNAL, fmt::format("NodeExpandVolume failed with error {}", vol.error().Message()));
  }
  // A staged volume's disk is the one mounted at the volume path; only an unmounted one is
  // searched for.
  base::Result<std::string> device = mountedVolumeDevice(volumePath, volumeID);
  if (device->empty()) device = mounter_->GetDevicePath(ctx, volumeID);
  // Covers a search that failed and one that succeeded with an empty path; the second has no
  // error, so "<nil>" is printed for it.
  if (!device || device->empty()) {
    std::string err = device ? "<nil>" : device.error().Message();
    return Status(StatusCode::INTERNAL, fmt::format("Unable to find Device path for volume {}: {}", volumeID, err));
  }
  log::Info("Expanding volume", {{"devicePath", *device}, {"volumeID", volumeID}, {"volumePath", volumePath}});
  if (auto r = mounter_->Resize(*device, volumePath); !r) {
    return Status(StatusCode::INTERNAL, fmt::format("Could not resize volume {} ({}): {}", Quote(volumeID),
                                                    Quote(*device), r.error().Message()));
  }
  // Read after the resize and from the device, so the reported capacity is the size of the disk
  // and not the space usable in the file system.
  auto size = mounter_->GetBlockSizeBytes(*device);
  if (!size) {
    return Status(StatusCode::INTERNAL, fmt::format("failed to get block capacity on path {}: {}", req.volume_path(),
                                                    size.error().Message()));
  }
  resp->set_capacity_bytes(*size);
  return grpc::Status::OK;
}

// Reports the size alone for a block device, and bytes and inodes for a file system. A path that
// does not exist gives NOT_FOUND, apart from the INTERNAL of a check that failed.
grpc::Status nodeServer::NodeGetVolumeStats(const base::Context&, const v1::NodeGetVolumeStatsRequest& req,
                                            v1::NodeGetVolumeStatsResponse* resp) {
  log::InfoV(6, "NodeGetVolumeStats: called", {{"args", StripSecrets(req)}});
  if (req.volume_id().empty()) return Status(StatusCode::INVALID_ARGUMENT, "Volume ID missing in request");
  std::string path = req.staging_target_path().empty() ? req.volume_path() : req.staging_target_path();
  if (path.empty()) return Status(StatusCode::INVALID_ARGUMENT, "Volume path not provided");
  if (auto bad = checkPath("Volume path", path)) return *bad;
  auto exists = mounter_->PathExists(path);
  if (!exists) {
    return Status(StatusCode::INTERNAL, fmt::format("unknown error when stat on {}: {}", path, exists.error().Message()));
  }
  if (!*exists) return Status(StatusCode::NOT_FOUND, fmt::format("path {} does not exist", path));
  auto block = mounter_->IsBlockDevice(path);
  if (!block) {
    return Status(StatusCode::INTERNAL,
                  fmt::format("failed to determine if {} is block device: {}", Quote(path), block.error().Message()));
  }
  if (*block) {
    auto size = mounter_->GetBlockSizeBytes(req.volume_path());
    if (!size) {
      return Status(StatusCode::INTERNAL, fmt::format("failed to get block capacity on path {}: {}", req.volume_path(),
                                                      size.error().Message()));
    }
    // Only the total is set: how much of a raw device is in use is not known here.
    auto* u = resp->add_usage();
    u->set_unit(v1::VolumeUsage::BYTES);
    u->set_total(*size);
    return grpc::Status::OK;
  }
  auto stats = mounter_->GetStatistics(path);
  if (!stats) {
    return Status(StatusCode::INTERNAL, fmt::format("failed to retrieve capacity statistics for volume path {}: {}",
                                                    Quote(path), stats.error().Message()));
  }
  // A file system yields two entries, told apart by their unit: this one in bytes, the next in
  // inodes.
  auto* b = resp->add_usage();
  b->set_unit(v1::VolumeUsage::BYTES);
  b->set_available(stats->AvailableBytes);
  b->set_total(stats->TotalBytes);
  b->set_used(stats->UsedBytes);
  auto* i = resp->add_usage();
  i->set_unit(v1::VolumeUsage::INODES);
  i->set_available(stats->AvailableInodes);
  i->set_total(stats->TotalInodes);
  i->set_used(stats->UsedInodes);
  return grpc::Status::OK;
}

grpc::Status nodeServer::NodeGetCapabilities(const base::Context&, const v1::NodeGetCapabilitiesRequest&,
                                             v1::NodeGetCapabilitiesResponse* resp) {
  using T = v1::NodeServiceCapability::RPC;
  // Each entry announces handlers defined above: stage and unstage, expand, and volume statistics.
  // The list must stay in step with them, since callers use it to decide which calls to make.
  for (auto t : {T::STAGE_UNSTAGE_VOLUME, T::EXPAND_VOLUME, T::GET_VOLUME_STATS}) {
    resp->add_capabilities()->mutable_rpc()->set_type(t);
  }
  return grpc::Status::OK;
}

}  // namespace csi::driver
