/*
 * Answers the CSI controller calls for volumes and snapshots by turning them into calls on the
 * cloud connector. A handler usually checks the request, looks up the present state in the cloud,
 * and changes something only where that state does not already meet the request, so that a
 * repeated call gets an equivalent answer. ErrNotFound is kept apart from other failures, because
 * it means success to a deletion or detach and NOT_FOUND to calls that need the object. The lock
 * sets are what concurrent calls share here; volumes and snapshots are read from the cloud anew on
 * each call.
 */
#include "pkg/driver/controller.h"

#include <fmt/format.h>

#include <charconv>
#include <random>

#include "pkg/util/logging.h"
#include "pkg/util/util.h"
#include "protosanitizer/protosanitizer.h"

namespace csi::driver {
namespace {

using grpc::StatusCode;
using protosanitizer::StripSecrets;

// Logs and builds the answer for a volume id whose lock is taken. In CSI, ABORTED tells the caller
// that another operation is pending and that the same request may be tried again later.
grpc::Status busyVolume(const std::string& id) {
  log::Error("failed to acquire volume lock",
             base::Error::New("an operation with the given Volume ID already exists"), {{"volumeID", id}});
  return Status(StatusCode::ABORTED, fmt::format("an operation with the given Volume ID {} already exists", id));
}

// Runs `fn` on scope exit.
template <class F>
struct Defer {
  // The functions passed in capture by reference, so a Defer has to be declared after whatever it
  // uses. Locals are destroyed in reverse order, which then runs it while those are still alive.
  F fn;
  // A destructor is noexcept by default, so a function that throws here ends the program.
  ~Defer() { fn(); }
};
// The guide lets F be deduced from the braces, as the type of a lambda cannot be written out.
template <class F>
Defer(F) -> Defer<F>;

// Draws a zone evenly, both bounds included: three zones give an index from 0 to 2. The list must
// not be empty, since size() - 1 would wrap around to the largest size_t; CreateVolume checks that
// before calling.
std::string pickZone(const std::vector<std::string>& zones) {
  // Each draw changes the generator's state, so one shared by the handler threads would be a data
  // race. With thread_local each thread seeds its own once, on first use.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> dist(0, zones.size() - 1);
  return zones[dist(rng)];
}

// The state in which the cloud leaves a snapshot it failed to back up; such a snapshot never
// becomes ready.
constexpr const char* kSnapshotFailedState = "Error";

std::string failedSnapshotText(const cloud::Snapshot& s) {
  return fmt::format("Snapshot {} ({}) of volume {} is in state {}", s.Name, s.ID, s.VolumeID, s.State);
}

// The time is passed in already parsed because the callers treat an unreadable one differently:
// CreateSnapshot fails, while ListSnapshots puts in a placeholder.
void fillSnapshot(const cloud::Snapshot& s, const std::string& sourceVolumeID, const google::protobuf::Timestamp& ts,
                  v1::Snapshot* out) {
  out->set_snapshot_id(s.ID);
  out->set_source_volume_id(sourceVolumeID);
  *out->mutable_creation_time() = ts;
  // Not ready while the cloud is still backing the snapshot up: the caller polls.
  out->set_ready_to_use(s.State == "BackedUp");
}

void printVolumeAsJSON(const v1::CreateVolumeRequest& req) {
  // Tested first so that the request is not rendered when the level is off.
  if (!log::V(5)) return;
  std::string text = StripSecrets(req).Indented(2);
  // A JSON object starts with a brace, so a text starting with "<<" is taken as the report of a
  // failed rendering.
  if (text.rfind("<<", 0) == 0) {
    log::Error("Failed to marshal CreateVolumeRequest to JSON: " + text);
    return;
  }
  log::InfoV(5, "CreateVolumeRequest as JSON:\n" + text);
}

}  // namespace

std::shared_ptr<controllerServer> NewControllerServer(std::shared_ptr<cloud::Interface> connector) {
  return std::make_shared<controllerServer>(std::move(connector));
}

controllerServer::controllerServer(std::shared_ptr<cloud::Interface> connector) : connector_(std::move(connector)) {}

// Gives the size in whole GB, at least 1. The limit is compared with the rounded size, as that is
// what gets created: 1 byte required with a limit of 1000 bytes rounds up to 1 GB and is refused.
// A limit of 0 means none.
base::Result<std::int64_t> determineSize(const v1::CreateVolumeRequest& req) {
  if (!req.has_capacity_range()) return 1;
  std::int64_t size = util::RoundUpBytesToGB(req.capacity_range().required_bytes());
  // A range with only a limit requires 0 bytes, which rounds to 0 GB; the smallest volume made is
  // 1 GB.
  if (size == 0) size = 1;
  std::int64_t limit = req.capacity_range().limit_bytes();
  if (limit > 0 && limit < util::GigaBytesToBytes(size)) {
    return base::Fail(
        fmt::format("after round-up, volume size {} GB exceeds the limit specified of {} bytes", size, limit));
  }
  return size;
}

// Returns the first mismatch as text for the caller's error, or an empty string when the volume
// fits. A null range or topology means the request had none, and that check is skipped.
std::string checkVolumeSuitable(const cloud::Volume& vol, const std::string& diskOfferingID,
                                const v1::CapacityRange* capRange, const v1::TopologyRequirement* topology) {
  if (vol.DiskOfferingID != diskOfferingID) {
    return fmt::format("Disk offering {}; requested disk offering {}", vol.DiskOfferingID, diskOfferingID);
  }
  if (capRange != nullptr) {
    // The comparison is in bytes, a bound of 0 is no bound, and a size equal to a bound fits. A
    // volume may be larger than required: a request for 1610612736 bytes is created as 2 GB, and
    // its repeat must still accept that volume.
    if (capRange->limit_bytes() > 0 && capRange->limit_bytes() < vol.Size) {
      return fmt::format("Disk size {} bytes > requested limit size {} bytes", vol.Size, capRange->limit_bytes());
    }
    if (capRange->required_bytes() > 0 && capRange->required_bytes() > vol.Size) {
      return fmt::format("Disk size {} bytes < requested required size {} bytes", vol.Size,
                         capRange->required_bytes());
    }
  }
  if (topology != nullptr && topology->requisite_size() > 0) {
    // Several requisite topologies are refused and not tried in turn; the creation path below does
    // the same.
    if (topology->requisite_size() > 1) return "Too many topology requirements";
    auto t = NewTopology(topology->requisite(0));
    if (!t) return "Cannot parse topology requirements";
    if (t->ZoneID != vol.ZoneID) return fmt::format("Volume in zone {}, requested zone is {}", vol.ZoneID, t->ZoneID);
  }
  return "";
}

// Under a lock on the name, this answers with an existing volume of that name, creates an empty
// one, or restores a snapshot. The look-up has to come before the creation steps, or a repeat of a
// call that succeeded would make a second volume.
grpc::Status controllerServer::CreateVolume(const base::Context& ctx, const v1::CreateVolumeRequest& req,
                                            v1::CreateVolumeResponse* resp) {
  log::InfoV(6, "CreateVolume: called", {{"args", StripSecrets(req)}});
  const std::string& name = req.name();
  if (name.empty()) return Status(StatusCode::INVALID_ARGUMENT, "Volume name missing in request");
  if (req.volume_capabilities_size() == 0) {
    return Status(StatusCode::INVALID_ARGUMENT, "Volume capabilities missing in request");
  }
  if (!isValidVolumeCapabilities(req.volume_capabilities())) {
    return Status(StatusCode::INVALID_ARGUMENT, "Volume capabilities not supported. Only SINGLE_NODE_WRITER supported.");
  }
  if (req.parameters().empty()) return Status(StatusCode::INVALID_ARGUMENT, "Volume parameters missing in request");
  auto offeringIt = req.parameters().find(DiskOfferingKey);
  if (offeringIt == req.parameters().end() || offeringIt->second.empty()) {
    return Status(StatusCode::INVALID_ARGUMENT, fmt::format("Missing parameter {}", DiskOfferingKey));
  }
  const std::string diskOfferingID = offeringIt->second;

  // The lock is on the name because there is no id yet. It is held over both look-up and creation;
  // otherwise two overlapping calls could both find nothing and both create.
  if (!volumeLocks_.TryAcquire(name)) {
    log::Error("failed to acquire volume lock",
               base::Error::New("an operation with the given Volume name already exists"), {{"volumeName", name}});
    return Status(StatusCode::ABORTED, fmt::format("an operation with the given Volume ID {} already exists", name));
  }
  // Declared only once the lock is held, so a call refused above does not release the lock of the
  // call that owns it. From here on each return path releases it.
  Defer release{[&] { volumeLocks_.Release(name); }};

  // Shared by the three successful answers below, so that a repeat returns the same volume context
  // as the call that made the volume.
  auto parameters = [&](v1::Volume* v) {
    for (const auto& [k, val] : req.parameters()) (*v->mutable_volume_context())[k] = val;
  };

  std::string snapshotID;
  if (req.has_volume_content_source() && req.volume_content_source().has_snapshot()) {
    snapshotID = req.volume_content_source().snapshot().snapshot_id();
  }
  // A restore makes its volume in the snapshot's project, which need not be the configured
  // one: a repeat looks the name up there. Without the snapshot (gone, or its lookup failed)
  // the name is looked up as for any volume; the failure is answered at the restore step.
  base::Result<cloud::Snapshot> snap = base::Fail(cloud::ErrNotFound());
  // The result starts out as ErrNotFound, so a request without a snapshot makes no snapshot
  // look-up and falls to the look-up by name in the configured project.
  if (!snapshotID.empty()) snap = connector_->GetSnapshotByID(ctx, snapshotID);
  auto existing = snap ? connector_->GetVolumeByNameInProject(ctx, name, snap->ProjectID)
                       : connector_->GetVolumeByName(ctx, name);
  if (existing) {
    std::string reason = checkVolumeSuitable(*existing, diskOfferingID,
                                             req.has_capacity_range() ? &req.capacity_range() : nullptr,
                                             req.has_accessibility_requirements() ? &req.accessibility_requirements()
                                                                                  : nullptr);
    if (!reason.empty()) {
      return Status(StatusCode::ALREADY_EXISTS,
                    fmt::format("Volume {} already exists but does not satisfy request: {}", name, reason));
    }
    // A repeated restore is answered as the first one was, with its content source; a
    // volume of that name made otherwise does not satisfy it.
    const bool restore = req.has_volume_content_source() && req.volume_content_source().has_snapshot();
    if (restore && existing->SnapshotID != req.volume_content_source().snapshot().snapshot_id()) {
      return Status(StatusCode::ALREADY_EXISTS,
                    fmt::format("Volume {} already exists but does not satisfy request: Volume made from snapshot "
                                "{}; requested snapshot {}",
                                name, existing->SnapshotID.empty() ? "none" : existing->SnapshotID,
                                req.volume_content_source().snapshot().snapshot_id()));
    }
    v1::Volume* v = resp->mutable_volume();
    // This is the size the cloud reports, which may be larger than what the repeated request
    // requires.
    v->set_capacity_bytes(existing->Size);
    v->set_volume_id(existing->ID);
    parameters(v);
    if (restore) *v->mutable_content_source() = req.volume_content_source();
    *v->add_accessible_topology() = Topology{existing->ZoneID, ""}.ToCSI();
    return grpc::Status::OK;
  } else if (!existing.error().Is(cloud::ErrNotFound())) {
    // The call must stop when the look-up fails for another reason: a volume of that name may
    // exist, and going on could create a second one.
    return Status(StatusCode::INTERNAL, fmt::format("Ombrix error: {}", existing.error().Message()));
  }

  // Tested after the look-up, so a volume that already exists is judged by checkVolumeSuitable
  // instead, and before determineSize does its rounding.
  if (req.has_capacity_range() && !util::IsSupportedSize(req.capacity_range().required_bytes())) {
    return Status(StatusCode::OUT_OF_RANGE, fmt::format("Volume size of {} bytes is not supported",
                                                        req.capacity_range().required_bytes()));
  }
  auto sized = determineSize(req);
  if (!sized) return Status(StatusCode::INVALID_ARGUMENT, sized.error().Message());
  std::int64_t sizeInGB = *sized;

  // A plain volume takes its zone from the request or, without one, by a random pick. A restore
  // skips this and goes to the snapshot's zone.
  if (snapshotID.empty()) {
    std::string zoneID;
    if (req.has_accessibility_requirements() && req.accessibility_requirements().requisite_size() > 0) {
      const auto& requisite = req.accessibility_requirements().requisite();
      if (requisite.size() > 1) return Status(StatusCode::INVALID_ARGUMENT, "Too many topology requirements");
      auto t = NewTopology(requisite[0]);
      if (!t) return Status(StatusCode::INVALID_ARGUMENT, "Cannot parse topology requirements");
      zoneID = t->ZoneID;
    } else {
      auto zones = connector_->ListZonesID(ctx);
      if (!zones) return Status(StatusCode::INVALID_ARGUMENT, zones.error().Message());
      // Has to come before pickZone, which cannot draw from an empty list.
      if (zones->empty()) return Status(StatusCode::INTERNAL, "No zone available");
      zoneID = pickZone(*zones);
    }
    log::Info("Creating new volume",
              {{"name", name}, {"size", sizeInGB}, {"offering", diskOfferingID}, {"zone", zoneID}});
    auto id = connector_->CreateVolume(ctx, diskOfferingID, zoneID, name, sizeInGB);
    if (!id) {
      return Status(StatusCode::INTERNAL, fmt::format("Cannot create volume {}: {}", name, id.error().Message()));
    }
    v1::Volume* v = resp->mutable_volume();
    // The connector returns only an id here, so the size reported is the whole number of GB asked
    // for, turned back into bytes.
    v->set_capacity_bytes(util::GigaBytesToBytes(sizeInGB));
    v->set_volume_id(*id);
    parameters(v);
    if (req.has_volume_content_source()) *v->mutable_content_source() = req.volume_content_source();
    *v->add_accessible_topology() = Topology{zoneID, ""}.ToCSI();
    return grpc::Status::OK;
  }

  log::Info("Creating volume from snapshot", {{"snapshotID", snapshotID}});
  printVolumeAsJSON(req);
  // The look-up was made at the top, but its failure is answered only here. A repeated restore
  // whose snapshot has since been deleted can thus still be answered with its volume, if the
  // look-up by name found it.
  if (!snap) {
    if (snap.error().Is(cloud::ErrNotFound())) {
      return Status(StatusCode::NOT_FOUND, fmt::format("Snapshot {} not found", snapshotID));
    }
    return Status(StatusCode::INTERNAL, fmt::format("Error {}", snap.error().Message()));
  }
  log::Info("PVC created with", {{"size", sizeInGB}});
  // Rounded up, so that a snapshot a little over a whole GB still fits into the volume made from
  // it.
  std::int64_t snapGB = util::RoundUpBytesToGB(snap->Size);
  // A volume cannot be smaller than the snapshot it is filled from, so the larger size is used: 3
  // GB requested from a 5 GB snapshot gives 5 GB.
  if (sizeInGB < snapGB) {
    log::Info("Snapshot size is greater than the request PVC, creating volume from snapshot of size",
              {{"snapshot size:", snapGB}});
    sizeInGB = snapGB;
  }
  // Zone and project come from the snapshot. The look-up by name at the top uses the same project,
  // which is how a repeat finds this volume.
  auto vol = connector_->CreateVolumeFromSnapshot(ctx, snap->ZoneID, name, snap->ProjectID, snapshotID, sizeInGB);
  if (!vol) {
    return Status(StatusCode::INTERNAL,
                  fmt::format("Cannot create volume from snapshot {}: {}", snapshotID, vol.error().Message()));
  }
  v1::Volume* v = resp->mutable_volume();
  // Unlike the plain creation, the restore returns the whole volume, so size and zone are taken
  // from it and not from the request.
  v->set_capacity_bytes(vol->Size);
  v->set_volume_id(vol->ID);
  parameters(v);
  *v->mutable_content_source() = req.volume_content_source();
  *v->add_accessible_topology() = Topology{vol->ZoneID, ""}.ToCSI();
  return grpc::Status::OK;
}

// Takes two locks in turn, the volume's own and then the delete lock among the operation locks. If
// either is taken the answer is ABORTED and the cloud is not called. They are released in reverse
// order when the handler returns.
grpc::Status controllerServer::DeleteVolume(const base::Context& ctx, const v1::DeleteVolumeRequest& req,
                                            v1::DeleteVolumeResponse*) {
  log::InfoV(4, "DeleteVolume: called", {{"args", StripSecrets(req)}});
  const std::string& id = req.volume_id();
  if (id.empty()) return Status(StatusCode::INVALID_ARGUMENT, "Volume ID missing in request");
  if (!volumeLocks_.TryAcquire(id)) return busyVolume(id);
  // The id refers into the request, which outlives this handler, so the release can still use it.
  Defer releaseKey{[&] { volumeLocks_.Release(id); }};
  if (auto st = operationLocks_.GetDeleteLock(id); !st) {
    log::Error("Failed to acquire delete operation lock", st.error());
    return Status(StatusCode::ABORTED, st.error().Message());
  }
  Defer releaseOp{[&] { operationLocks_.ReleaseDeleteLock(id); }};

  log::Info("Deleting volume", {{"volumeID", id}});
  auto st = connector_->DeleteVolume(ctx, id);
  // A volume that is already gone counts as deleted, so a retry after a lost answer succeeds.
  if (!st && !st.error().Is(cloud::ErrNotFound())) {
    return Status(StatusCode::INTERNAL, fmt::format("Cannot delete volume {}: {}", id, st.error().Message()));
  }
  return grpc::Status::OK;
}

// Attaches a volume to the VM whose id is the node id. What happens depends on the VM the volume
// now names: another one is refused, the same one is answered with its present device id, and none
// leads to an attachment.
grpc::Status controllerServer::ControllerPublishVolume(const base::Context& ctx,
                                                       const v1::ControllerPublishVolumeRequest& req,
                                                       v1::ControllerPublishVolumeResponse* resp) {
  log::InfoV(6, "ControllerPublishVolume: called", {{"args", StripSecrets(req)}});
  const std::string& volumeID = req.volume_id();
  const std::string& nodeID = req.node_id();
  if (volumeID.empty()) return Status(StatusCode::INVALID_ARGUMENT, "Volume ID missing in request");
  if (nodeID.empty()) return Status(StatusCode::INVALID_ARGUMENT, "Node ID missing in request");
  if (req.readonly()) return Status(StatusCode::INVALID_ARGUMENT, "Readonly not possible");
  if (!req.has_volume_capability()) return Status(StatusCode::INVALID_ARGUMENT, "Volume capability missing in request");
  // One access mode is supported, and this test also refuses a capability whose mode was left
  // unset unless that default is the supported one.
  if (req.volume_capability().access_mode().mode() != supportedAccessMode) {
    return Status(StatusCode::INVALID_ARGUMENT, "Access mode not accepted");
  }
  log::Info("Initiating attaching volume", {{"volumeID", volumeID}, {"nodeID", nodeID}});

  auto vol = connector_->GetVolumeByID(ctx, volumeID);
  if (!vol) {
    if (vol.error().Is(cloud::ErrNotFound())) {
      return Status(StatusCode::NOT_FOUND, fmt::format("Volume {} not found", volumeID));
    }
    return Status(StatusCode::INTERNAL, fmt::format("Error {}", vol.error().Message()));
  }
  // Comes before the VM look-up, so a volume held elsewhere is refused without asking about the
  // node. An empty VM id means unattached and passes.
  if (!vol->VirtualMachineID.empty() && vol->VirtualMachineID != nodeID) {
    log::Error("Volume already attached to another node",
               {{"volumeID", volumeID}, {"nodeID", nodeID}, {"attachedNodeID", vol->VirtualMachineID}});
    return Status(StatusCode::ALREADY_EXISTS, "Volume already assigned to another node");
  }
  // Looked up even when the volume already names this node, so a node whose VM is gone gets
  // NOT_FOUND and not a device id.
  auto vm = connector_->GetVMByID(ctx, nodeID);
  if (!vm) {
    if (vm.error().Is(cloud::ErrNotFound())) {
      return Status(StatusCode::NOT_FOUND, fmt::format("VM {} not found", nodeID));
    }
    return Status(StatusCode::INTERNAL, fmt::format("Error {}", vm.error().Message()));
  }
  // An unattached volume cannot match here, since an empty node id was refused above. The existing
  // device id is returned because a second attachment of the same volume is not needed.
  if (vol->VirtualMachineID == nodeID) {
    log::Info("Volume already attached to node",
              {{"volumeID", volumeID}, {"nodeID", nodeID}, {"deviceID", vol->DeviceID}});
    (*resp->mutable_publish_context())["deviceID"] = vol->DeviceID;
    return grpc::Status::OK;
  }
  log::Info("Attaching volume to node", {{"volumeID", volumeID}, {"nodeID", nodeID}});
  auto deviceID = connector_->AttachVolume(ctx, volumeID, nodeID);
  if (!deviceID) {
    return Status(StatusCode::INTERNAL,
                  fmt::format("Cannot attach volume {}: {}", volumeID, deviceID.error().Message()));
  }
  log::Info("Attached volume to node successfully", {{"volumeID", volumeID}, {"nodeID", nodeID}});
  (*resp->mutable_publish_context())["deviceID"] = *deviceID;
  return grpc::Status::OK;
}

// Succeeds without detaching when the volume is gone, is not on the given node, or the node's VM
// is gone, since the wanted state then already holds. Only a look-up or a detach that really fails
// is an error.
grpc::Status controllerServer::ControllerUnpublishVolume(const base::Context& ctx,
                                                         const v1::ControllerUnpublishVolumeRequest& req,
                                                         v1::ControllerUnpublishVolumeResponse*) {
  log::InfoV(6, "ControllerUnpublishVolume: called", {{"args", StripSecrets(req)}});
  const std::string& volumeID = req.volume_id();
  const std::string& nodeID = req.node_id();
  if (volumeID.empty()) return Status(StatusCode::INVALID_ARGUMENT, "Volume ID missing in request");
  auto vol = connector_->GetVolumeByID(ctx, volumeID);
  if (!vol) {
    if (vol.error().Is(cloud::ErrNotFound())) return grpc::Status::OK;
    return Status(StatusCode::INTERNAL, fmt::format("Error {}", vol.error().Message()));
  }
  // DetachVolume is given only the volume id, so going on here would take the volume from
  // whichever other VM holds it. This also covers a volume that is attached nowhere.
  if (!nodeID.empty() && nodeID != vol->VirtualMachineID) return grpc::Status::OK;
  if (nodeID.empty()) {
    // No node given: detach from whichever VM holds the volume. Looking a VM up by an empty
    // id would list every VM of the account.
    if (vol->VirtualMachineID.empty()) return grpc::Status::OK;
  } else {
    // At this point the volume names the given node, so the look-up tells whether that VM still
    // exists.
    auto vm = connector_->GetVMByID(ctx, nodeID);
    if (!vm) {
      if (vm.error().Is(cloud::ErrNotFound())) {
        log::Error("VM not found, marking ControllerUnpublishVolume successful",
                   {{"volumeID", volumeID}, {"nodeID", nodeID}});
        return grpc::Status::OK;
      }
      return Status(StatusCode::INTERNAL, fmt::format("Error {}", vm.error().Message()));
    }
  }
  log::Info("Detaching volume from node", {{"volumeID", volumeID}, {"nodeID", nodeID}});
  if (auto st = connector_->DetachVolume(ctx, volumeID); !st) {
    return Status(StatusCode::INTERNAL, fmt::format("Cannot detach volume {}: {}", volumeID, st.error().Message()));
  }
  log::Info("Detached volume from node successfully", {{"volumeID", volumeID}, {"nodeID", nodeID}});
  return grpc::Status::OK;
}

// Unsupported capabilities are not an error: the call succeeds with a message and leaves the
// confirmed part unset, which in CSI means not confirmed. An unknown volume is an error.
grpc::Status controllerServer::ValidateVolumeCapabilities(const base::Context& ctx,
                                                          const v1::ValidateVolumeCapabilitiesRequest& req,
                                                          v1::ValidateVolumeCapabilitiesResponse* resp) {
  log::InfoV(6, "ValidateVolumeCapabilities: called", {{"args", StripSecrets(req)}});
  const std::string& volumeID = req.volume_id();
  if (volumeID.empty()) return Status(StatusCode::INVALID_ARGUMENT, "Volume ID not provided");
  if (req.volume_capabilities_size() == 0) {
    return Status(StatusCode::INVALID_ARGUMENT, "Volume capabilities not provided");
  }
  // The volume is looked up before the capabilities are judged, so a missing volume gives
  // NOT_FOUND even when the capabilities are unsupported too.
  auto vol = connector_->GetVolumeByID(ctx, volumeID);
  if (!vol) {
    if (vol.error().Is(cloud::ErrNotFound())) {
      return Status(StatusCode::NOT_FOUND, fmt::format("Volume {} not found", volumeID));
    }
    return Status(StatusCode::INTERNAL, fmt::format("Error {}", vol.error().Message()));
  }
  if (!isValidVolumeCapabilities(req.volume_capabilities())) {
    resp->set_message("Requested VolumeCapabilities are invalid");
    return grpc::Status::OK;
  }
  // The request's own values are sent back, which tells the caller exactly what was confirmed.
  auto* c = resp->mutable_confirmed();
  *c->mutable_volume_context() = req.volume_context();
  *c->mutable_volume_capabilities() = req.volume_capabilities();
  *c->mutable_parameters() = req.parameters();
  return grpc::Status::OK;
}

// Checks the size while holding the volume's lock, makes sure the volume exists, and then takes
// the expand lock for the resize itself. A busy lock of either kind gives ABORTED, so the caller
// can try again.
grpc::Status controllerServer::ControllerExpandVolume(const base::Context& ctx,
                                                      const v1::ControllerExpandVolumeRequest& req,
                                                      v1::ControllerExpandVolumeResponse* resp) {
  log::InfoV(6, "ControllerExpandVolume: called", {{"args", StripSecrets(req)}});
  const std::string& id = req.volume_id();
  if (id.empty()) return Status(StatusCode::INVALID_ARGUMENT, "Volume ID not provided");
  if (!req.has_capacity_range()) return Status(StatusCode::INVALID_ARGUMENT, "Capacity range not provided");
  if (!volumeLocks_.TryAcquire(id)) return busyVolume(id);
  Defer releaseKey{[&] { volumeLocks_.Release(id); }};

  if (!util::IsSupportedSize(req.capacity_range().required_bytes())) {
    return Status(StatusCode::OUT_OF_RANGE, fmt::format("Volume size of {} bytes is not supported",
                                                        req.capacity_range().required_bytes()));
  }
  // The cloud resizes in whole GB, so the limit has to hold for the rounded size. With 1610612736
  // bytes both required and as the limit, the size becomes 2 GB, which is over the limit, and the
  // call is refused.
  std::int64_t sizeInGB = util::RoundUpBytesToGB(req.capacity_range().required_bytes());
  std::int64_t limit = req.capacity_range().limit_bytes();
  if (limit > 0 && limit < util::GigaBytesToBytes(sizeInGB)) {
    return Status(StatusCode::OUT_OF_RANGE, "Volume size exceeds the limit specified");
  }
  auto vol = connector_->GetVolumeByID(ctx, id);
  if (!vol) {
    if (vol.error().Is(cloud::ErrNotFound())) return Status(StatusCode::NOT_FOUND, fmt::format("Volume {} not found", id));
    return Status(StatusCode::INTERNAL, fmt::format("GetVolume failed with error {}", vol.error().Message()));
  }
  // Taken only after the look-up, so a missing volume is reported without touching the operation
  // locks. It is released before the volume's lock, being declared later.
  if (auto st = operationLocks_.GetExpandLock(id); !st) {
    log::Error("failed acquiring expand lock", st.error(), {{"volumeID", id}});
    return Status(StatusCode::ABORTED, st.error().Message());
  }
  Defer releaseOp{[&] { operationLocks_.ReleaseExpandLock(id); }};

  if (auto st = connector_->ExpandVolume(ctx, id, sizeInGB); !st) {
    return Status(StatusCode::INTERNAL, fmt::format("Could not resize volume {} to size {}: {}", util::Quote(id),
                                                    sizeInGB, st.error().Message()));
  }
  log::Info("Volume successfully expanded", {{"volumeID", id}, {"volumeSize", sizeInGB}});
  // Reports the rounded size, which may be more than was required.
  resp->set_capacity_bytes(util::GigaBytesToBytes(sizeInGB));
  // A file system has to be grown on the node after the volume has grown, while a raw block volume
  // has none. A request without a capability is treated as having a file system.
  bool block = req.has_volume_capability() && req.volume_capability().has_block();
  resp->set_node_expansion_required(!block);
  return grpc::Status::OK;
}

// Callers decide from this list which calls to make, so an entry added here needs a working
// handler. The methods below that answer UNIMPLEMENTED have no entry.
grpc::Status controllerServer::ControllerGetCapabilities(const base::Context&,
                                                         const v1::ControllerGetCapabilitiesRequest& req,
                                                         v1::ControllerGetCapabilitiesResponse* resp) {
  log::InfoV(6, "ControllerGetCapabilities: called", {{"args", StripSecrets(req)}});
  using T = v1::ControllerServiceCapability::RPC;
  for (auto t : {T::CREATE_DELETE_VOLUME, T::PUBLISH_UNPUBLISH_VOLUME, T::EXPAND_VOLUME, T::CREATE_DELETE_SNAPSHOT,
                 T::LIST_SNAPSHOTS}) {
    resp->add_capabilities()->mutable_rpc()->set_type(t);
  }
  return grpc::Status::OK;
}

// This and the next three methods take the gRPC server context and pointers, unlike the handlers
// above with their base::Context and references, and they touch neither locks nor cloud.
grpc::Status controllerServer::ControllerGetVolume(grpc::ServerContext*, const v1::ControllerGetVolumeRequest*,
                                                   v1::ControllerGetVolumeResponse*) {
  return Status(StatusCode::UNIMPLEMENTED, "method ControllerGetVolume not implemented");
}
grpc::Status controllerServer::ControllerModifyVolume(grpc::ServerContext*, const v1::ControllerModifyVolumeRequest*,
                                                      v1::ControllerModifyVolumeResponse*) {
  return Status(StatusCode::UNIMPLEMENTED, "method ControllerModifyVolume not implemented");
}
grpc::Status controllerServer::GetCapacity(grpc::ServerContext*, const v1::GetCapacityRequest*,
                                           v1::GetCapacityResponse*) {
  return Status(StatusCode::UNIMPLEMENTED, "method GetCapacity not implemented");
}
grpc::Status controllerServer::ListVolumes(grpc::ServerContext*, const v1::ListVolumesRequest*,
                                           v1::ListVolumesResponse*) {
  return Status(StatusCode::UNIMPLEMENTED, "method ListVolumes not implemented");
}

// --- snapshots --------------------------------------------------------------

base::Result<google::protobuf::Timestamp> parseCreatedAt(const std::string& text) {
  // Each refusal gives this one error, with the text quoted so that stray blanks or an empty value
  // can be seen.
  auto bad = [&] {
    return base::Fail(fmt::format("parsing time {}: does not match the form 2006-01-02T15:04:05-0700",
                                  util::Quote(text)));
  };
  // Reads exactly len digits at pos. from_chars alone would accept a leading minus, as in "-1",
  // and would stop early at "1:"; the digit loop refuses the first and the end pointer the second.
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > text.size()) return false;
    auto r = std::from_chars(text.data() + pos, text.data() + pos + len, out);
    if (r.ec != std::errc() || r.ptr != text.data() + pos + len) return false;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
  };
  int y, mo, d, h, mi, s, oh, om;
  // The shortest valid text has 19 characters of date and time and 5 of offset. This keeps the
  // fixed positions read below within the text.
  if (text.size() < 24) return bad();
  if (!num(0, 4, y) || text[4] != '-' || !num(5, 2, mo) || text[7] != '-' || !num(8, 2, d) || text[10] != 'T' ||
      !num(11, 2, h) || text[13] != ':' || !num(14, 2, mi) || text[16] != ':' || !num(17, 2, s)) {
    return bad();
  }
  // Position 19 is the first after the seconds, where either a fraction or the offset starts.
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    std::size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return bad();
    // Cut to nine digits and padded with zeros on the right, so the digits count as nanoseconds:
    // "5" becomes "500000000", and a tenth digit is dropped without rounding.
    std::string frac = text.substr(start, std::min<std::size_t>(pos - start, 9));
    frac.resize(9, '0');
    nanos = std::stoi(frac);
  }
  // The offset must be the last five characters, so trailing text is refused. The length is tested
  // first, which keeps text[pos] in range.
  if (pos + 5 != text.size() || (text[pos] != '+' && text[pos] != '-') || !num(pos + 1, 2, oh) ||
      !num(pos + 3, 2, om)) {
    return bad();
  }
  // February has 29 days here; the date check refuses the 29th in a year that is not a leap year.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is tested before it is used as an index into the table, so the order of these
  // conditions matters. A leap second, 60, is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      s > 59 || oh > 23 || om > 59) {
    return bad();
  }
  // Days from the civil date (proleptic Gregorian).
  int yy = y - (mo <= 2 ? 1 : 0);
  // Years are counted from March, which puts the leap day at the end of the year, and are grouped
  // into eras of 400. The negative branch rounds down instead of toward zero: January of year 0
  // gives yy = -1 and era -1.
  int era = (yy >= 0 ? yy : yy - 399) / 400;
  int yoe = yy - era * 400;
  // March counts as month 0 and January as month 10. For 1 January this gives (153 * 10 + 2) / 5 =
  // 306 days since 1 March.
  int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 moves day 0 to 1 January 1970. For that date yy is 1969,
  // era 4 and yoe 369; doe is 134685 + 92 - 3 + 306 = 135080, and 584388 + 135080 - 719468 = 0.
  std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  std::int64_t offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
  google::protobuf::Timestamp ts;
  // The text holds local time, so the offset is subtracted to reach UTC: midnight at +0200 is 7200
  // seconds earlier, 22:00 of the day before.
  ts.set_seconds(days * 86400 + h * 3600 + mi * 60 + s - offset);
  ts.set_nanos(nanos);
  return ts;
}

// A snapshot that is already gone counts as deleted. Another failure is logged here and returned,
// so that CreateSnapshot can add it to its own answer.
base::Status controllerServer::deleteFailedSnapshot(const base::Context& ctx, const cloud::Snapshot& snap) {
  auto del = connector_->DeleteSnapshot(ctx, snap.ID);
  if (!del && !del.error().Is(cloud::ErrNotFound())) {
    log::Error("Failed to delete the failed snapshot", del.error(), {{"snapshotID", snap.ID}});
    return del;
  }
  return base::Ok();
}

// A snapshot is recognised by its name: an existing one of the same volume is returned, a failed
// one is removed, and otherwise a new one is cut. The source volume is looked up first because its
// id is what the existing snapshot is compared with.
grpc::Status controllerServer::CreateSnapshot(const base::Context& ctx, const v1::CreateSnapshotRequest& req,
                                              v1::CreateSnapshotResponse* resp) {
  log::InfoV(4, "CreateSnapshot");
  const std::string& name = req.name();
  const std::string& sourceID = req.source_volume_id();
  if (name.empty()) return Status(StatusCode::INVALID_ARGUMENT, "Snapshot name missing in request");
  if (sourceID.empty()) return Status(StatusCode::INVALID_ARGUMENT, "SourceVolumeId missing in request");
  auto vol = connector_->GetVolumeByID(ctx, sourceID);
  if (!vol) {
    if (vol.error().Is(cloud::ErrNotFound())) {
      return Status(StatusCode::NOT_FOUND, fmt::format("Volume {} not found", sourceID));
    }
    return Status(StatusCode::INTERNAL, fmt::format("Error {}", vol.error().Message()));
  }
  // The name is held across look-up and creation, so that a retry overlapping the first
  // call cannot cut a second snapshot of the same name.
  if (!snapshotLocks_.TryAcquire(name)) {
    log::Error("failed to acquire snapshot lock",
               base::Error::New("an operation with the given Snapshot name already exists"), {{"snapshotName", name}});
    return Status(StatusCode::ABORTED,
                  fmt::format("an operation with the given Snapshot name {} already exists", name));
  }
  Defer release{[&] { snapshotLocks_.Release(name); }};
  const grpc::Status conflict(StatusCode::ALREADY_EXISTS,
                              "Snapshot name conflict: already exists for a different source volume");
  // A repeated request answers the snapshot cut earlier under the same name.
  cloud::Snapshot snap;
  if (auto existing = connector_->GetSnapshotByName(ctx, name)) {
    // Has to come before the state is tested; otherwise a failed snapshot of another volume that
    // has the same name would be deleted here.
    if (existing->VolumeID != vol->ID) return conflict;
    if (existing->State == kSnapshotFailedState) {
      // The cloud failed this snapshot of ours: it goes, and this call answers the failure, so
      // that the caller's next attempt cuts a new snapshot.
      if (auto del = deleteFailedSnapshot(ctx, *existing); !del) {
        return Status(StatusCode::INTERNAL, fmt::format("{}; deleting it failed: {}", failedSnapshotText(*existing),
                                                        del.error().Message()));
      }
      return Status(StatusCode::INTERNAL,
                    fmt::format("{}; deleted it, a retry cuts a new snapshot", failedSnapshotText(*existing)));
    }
    snap = *existing;
  } else if (!existing.error().Is(cloud::ErrNotFound())) {
    return Status(StatusCode::INTERNAL, fmt::format("Error {}", existing.error().Message()));
  } else {
    log::InfoV(4, fmt::format("CreateSnapshot of volume: {}", vol->ID));
    auto created = connector_->CreateSnapshot(ctx, vol->ID, name);
    if (!created) {
      // The cloud can report the name as taken although the look-up found nothing; the answer is
      // the same conflict as above, and no clean-up is tried.
      if (created.error().Is(cloud::ErrAlreadyExists())) return conflict;
      std::string failure =
          fmt::format("Failed to create snapshot for volume {}: {}", vol->ID, created.error().Message());
      // A failed job leaves its snapshot in the cloud, failed: it goes now, as a repeat of this
      // call would delete it, for the caller may never repeat it. Whatever the clean-up gives,
      // the answer is the creation's failure; a repeat finds what is left.
      if (auto left = connector_->GetSnapshotByName(ctx, name)) {
        // Both conditions are needed before deleting: the name may belong to another volume's
        // snapshot, and one of this volume that is not in the failed state must be left alone.
        if (left->VolumeID == vol->ID && left->State == kSnapshotFailedState) {
          auto del = deleteFailedSnapshot(ctx, *left);
          failure += del ? fmt::format("; {}; deleted it, a retry cuts a new snapshot", failedSnapshotText(*left))
                         : fmt::format("; {}; deleting it failed: {}", failedSnapshotText(*left), del.error().Message());
        }
      } else if (!left.error().Is(cloud::ErrNotFound())) {
        log::Error("Failed to look up the snapshot of a failed creation", left.error(), {{"snapshotName", name}});
      }
      return Status(StatusCode::INTERNAL, failure);
    }
    snap = *created;
  }
  // An existing and a newly cut snapshot both pass through here. An unreadable time fails the
  // call, since the answer has to carry a creation time.
  auto ts = parseCreatedAt(snap.CreatedAt);
  if (!ts) {
    return Status(StatusCode::INTERNAL, fmt::format("Failed to parse snapshot creation time: {}", ts.error().Message()));
  }
  fillSnapshot(snap, vol->ID, *ts, resp->mutable_snapshot());
  return grpc::Status::OK;
}

// Fetches the whole matching list on each call and cuts one page from it. The token is a position
// in that list written as a decimal number, so nothing has to be remembered between calls.
grpc::Status controllerServer::ListSnapshots(const base::Context& ctx, const v1::ListSnapshotsRequest& req,
                                             v1::ListSnapshotsResponse* resp) {
  auto snaps = connector_->ListSnapshots(ctx, req.source_volume_id(), req.snapshot_id());
  if (!snaps) {
    return Status(StatusCode::INTERNAL, fmt::format("Failed to list snapshots: {}", snaps.error().Message()));
  }
  // A snapshot the cloud failed never becomes ready: asked for by id it is answered with the
  // failure; in a wider listing it is left out.
  for (const auto& s : *snaps) {
    if (s.State == kSnapshotFailedState && !req.snapshot_id().empty() && s.ID == req.snapshot_id()) {
      return Status(StatusCode::INTERNAL, failedSnapshotText(s));
    }
  }
  // Removed before counting, so positions and tokens refer only to snapshots that are shown.
  std::erase_if(*snaps, [](const cloud::Snapshot& s) { return s.State == kSnapshotFailedState; });
  const std::int64_t count = static_cast<std::int64_t>(snaps->size());
  std::int64_t start = 0;
  if (!req.starting_token().empty()) {
    const std::string& tok = req.starting_token();
    const char* b = tok.data();
    // from_chars does not accept a plus sign, so one is skipped by hand. A lone "+" then leaves
    // nothing to read and is refused below, as are trailing characters and negative numbers.
    if (*b == '+') ++b;
    auto r = std::from_chars(b, tok.data() + tok.size(), start);
    // A position equal to the count is accepted and gives an empty page; one beyond it is refused.
    if (r.ec != std::errc() || r.ptr != tok.data() + tok.size() || b == tok.data() + tok.size() || start < 0 ||
        start > count) {
      return Status(StatusCode::ABORTED, "Invalid startingToken");
    }
  }
  std::int64_t end = count;
  // With 5 snapshots, token "2" and at most 2 entries, positions 2 and 3 are returned and the next
  // token is "4". The page after that ends the list and carries no token. A maximum of 0 means no
  // limit.
  if (req.max_entries() > 0) end = std::min(count, start + req.max_entries());
  if (end < count) resp->set_next_token(std::to_string(end));
  google::protobuf::Timestamp zero;
  // This is 1 January of year 1, the earliest time a protobuf Timestamp allows. It stands in for a
  // creation time that cannot be parsed, so one bad entry does not fail the whole listing.
  zero.set_seconds(-62135596800LL);
  for (std::int64_t i = start; i < end; ++i) {
    const auto& s = (*snaps)[static_cast<std::size_t>(i)];
    auto ts = parseCreatedAt(s.CreatedAt);
    fillSnapshot(s, s.VolumeID, ts ? *ts : zero, resp->add_entries()->mutable_snapshot());
  }
  return grpc::Status::OK;
}

// Needs no look-up first: a snapshot the cloud no longer has is reported as deleted, so a repeat
// succeeds. Other failures become INTERNAL.
grpc::Status controllerServer::DeleteSnapshot(const base::Context& ctx, const v1::DeleteSnapshotRequest& req,
                                              v1::DeleteSnapshotResponse*) {
  const std::string& id = req.snapshot_id();
  if (id.empty()) return Status(StatusCode::INVALID_ARGUMENT, "Snapshot ID missing in request");
  log::InfoV(4, fmt::format("DeleteSnapshot for snapshotID: {}", id));
  auto st = connector_->DeleteSnapshot(ctx, id);
  if (!st && !st.error().Is(cloud::ErrNotFound())) {
    return Status(StatusCode::INTERNAL, fmt::format("Error {}", st.error().Message()));
  }
  return grpc::Status::OK;
}

}  // namespace csi::driver
