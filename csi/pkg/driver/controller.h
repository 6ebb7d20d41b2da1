// The CSI controller service: volumes and snapshots through the platform adapter.
#pragma once

#include <memory>

#include "pkg/driver/driver.h"
#include "pkg/util/locks.h"

namespace csi::driver {

namespace v1 = csi::v1;

class controllerServer : public v1::Controller::Service {
 public:
  explicit controllerServer(std::shared_ptr<cloud::Interface> connector);

  // The calls, given a call context (tests call these directly).
  grpc::Status CreateVolume(const base::Context& ctx, const v1::CreateVolumeRequest& req, v1::CreateVolumeResponse* resp);
  grpc::Status DeleteVolume(const base::Context& ctx, const v1::DeleteVolumeRequest& req, v1::DeleteVolumeResponse* resp);
  grpc::Status ControllerPublishVolume(const base::Context& ctx, const v1::ControllerPublishVolumeRequest& req,
                                       v1::ControllerPublishVolumeResponse* resp);
  grpc::Status ControllerUnpublishVolume(const base::Context& ctx, const v1::ControllerUnpublishVolumeRequest& req,
                                         v1::ControllerUnpublishVolumeResponse* resp);
  grpc::Status ValidateVolumeCapabilities(const base::Context& ctx, const v1::ValidateVolumeCapabilitiesRequest& req,
                                          v1::ValidateVolumeCapabilitiesResponse* resp);
  grpc::Status ControllerExpandVolume(const base::Context& ctx, const v1::ControllerExpandVolumeRequest& req,
                                      v1::ControllerExpandVolumeResponse* resp);
  grpc::Status ControllerGetCapabilities(const base::Context& ctx, const v1::ControllerGetCapabilitiesRequest& req,
                                         v1::ControllerGetCapabilitiesResponse* resp);
  grpc::Status CreateSnapshot(const base::Context& ctx, const v1::CreateSnapshotRequest& req,
                              v1::CreateSnapshotResponse* resp);
  grpc::Status ListSnapshots(const base::Context& ctx, const v1::ListSnapshotsRequest& req,
                             v1::ListSnapshotsResponse* resp);
  grpc::Status DeleteSnapshot(const base::Context& ctx, const v1::DeleteSnapshotRequest& req,
                              v1::DeleteSnapshotResponse* resp);

  // gRPC entry points.
  grpc::Status CreateVolume(grpc::ServerContext* c, const v1::CreateVolumeRequest* q, v1::CreateVolumeResponse* r) override {
    return CreateVolume(calls_.Watch(c), *q, r);
  }
  grpc::Status DeleteVolume(grpc::ServerContext* c, const v1::DeleteVolumeRequest* q, v1::DeleteVolumeResponse* r) override {
    return DeleteVolume(calls_.Watch(c), *q, r);
  }
  grpc::Status ControllerPublishVolume(grpc::ServerContext* c, const v1::ControllerPublishVolumeRequest* q,
                                       v1::ControllerPublishVolumeResponse* r) override {
    return ControllerPublishVolume(calls_.Watch(c), *q, r);
  }
  grpc::Status ControllerUnpublishVolume(grpc::ServerContext* c, const v1::ControllerUnpublishVolumeRequest* q,
                                         v1::ControllerUnpublishVolumeResponse* r) override {
    return ControllerUnpublishVolume(calls_.Watch(c), *q, r);
  }
  grpc::Status ValidateVolumeCapabilities(grpc::ServerContext* c, const v1::ValidateVolumeCapabilitiesRequest* q,
                                          v1::ValidateVolumeCapabilitiesResponse* r) override {
    return ValidateVolumeCapabilities(calls_.Watch(c), *q, r);
  }
  grpc::Status ControllerExpandVolume(grpc::ServerContext* c, const v1::ControllerExpandVolumeRequest* q,
                                      v1::ControllerExpandVolumeResponse* r) override {
    return ControllerExpandVolume(calls_.Watch(c), *q, r);
  }
  grpc::Status ControllerGetCapabilities(grpc::ServerContext* c, const v1::ControllerGetCapabilitiesRequest* q,
                                         v1::ControllerGetCapabilitiesResponse* r) override {
    return ControllerGetCapabilities(calls_.Watch(c), *q, r);
  }
  grpc::Status CreateSnapshot(grpc::ServerContext* c, const v1::CreateSnapshotRequest* q,
                              v1::CreateSnapshotResponse* r) override {
    return CreateSnapshot(calls_.Watch(c), *q, r);
  }
  grpc::Status ListSnapshots(grpc::ServerContext* c, const v1::ListSnapshotsRequest* q,
                             v1::ListSnapshotsResponse* r) override {
    return ListSnapshots(calls_.Watch(c), *q, r);
  }
  grpc::Status DeleteSnapshot(grpc::ServerContext* c, const v1::DeleteSnapshotRequest* q,
                              v1::DeleteSnapshotResponse* r) override {
    return DeleteSnapshot(calls_.Watch(c), *q, r);
  }
  grpc::Status ControllerGetVolume(grpc::ServerContext*, const v1::ControllerGetVolumeRequest*,
                                   v1::ControllerGetVolumeResponse*) override;
  grpc::Status ControllerModifyVolume(grpc::ServerContext*, const v1::ControllerModifyVolumeRequest*,
                                      v1::ControllerModifyVolumeResponse*) override;
  grpc::Status GetCapacity(grpc::ServerContext*, const v1::GetCapacityRequest*, v1::GetCapacityResponse*) override;
  grpc::Status ListVolumes(grpc::ServerContext*, const v1::ListVolumesRequest*, v1::ListVolumesResponse*) override;

 private:
  // Deletes a snapshot the cloud failed; one already gone is no error.
  base::Status deleteFailedSnapshot(const base::Context& ctx, const cloud::Snapshot& snap);

  std::shared_ptr<cloud::Interface> connector_;
  util::VolumeLocks volumeLocks_;
  util::VolumeLocks snapshotLocks_;  // names of snapshots being created
  util::OperationLock operationLocks_;
  CallWatcher calls_;  // ends the contexts of cancelled calls
};

std::shared_ptr<controllerServer> NewControllerServer(std::shared_ptr<cloud::Interface> connector);

// Helpers of CreateVolume, exposed for tests.
base::Result<std::int64_t> determineSize(const v1::CreateVolumeRequest& req);
// Empty when suitable, else the reason.
std::string checkVolumeSuitable(const cloud::Volume& vol, const std::string& diskOfferingID,
                                const v1::CapacityRange* capRange, const v1::TopologyRequirement* topology);
// Parses the platform's creation time ("2024-03-05T14:07:09+0100").
base::Result<google::protobuf::Timestamp> parseCreatedAt(const std::string& text);

}  // namespace csi::driver
