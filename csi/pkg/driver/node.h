// The CSI node service: stages, publishes, expands and reports volumes on this node.
#pragma once

#include <memory>

#include "pkg/driver/driver.h"
#include "pkg/util/locks.h"

namespace csi::driver {

namespace v1 = csi::v1;

class nodeServer : public v1::Node::Service {
 public:
  nodeServer(std::shared_ptr<cloud::Interface> connector, std::shared_ptr<mount::Interface> mounter,
             std::int64_t maxVolumesPerNode, std::string nodeName);

  grpc::Status NodeStageVolume(const base::Context& ctx, const v1::NodeStageVolumeRequest& req,
                               v1::NodeStageVolumeResponse* resp);
  grpc::Status NodeUnstageVolume(const base::Context& ctx, const v1::NodeUnstageVolumeRequest& req,
                                 v1::NodeUnstageVolumeResponse* resp);
  grpc::Status NodePublishVolume(const base::Context& ctx, const v1::NodePublishVolumeRequest& req,
                                 v1::NodePublishVolumeResponse* resp);
  grpc::Status NodeUnpublishVolume(const base::Context& ctx, const v1::NodeUnpublishVolumeRequest& req,
                                   v1::NodeUnpublishVolumeResponse* resp);
  grpc::Status NodeGetInfo(const base::Context& ctx, const v1::NodeGetInfoRequest& req, v1::NodeGetInfoResponse* resp);
  grpc::Status NodeExpandVolume(const base::Context& ctx, const v1::NodeExpandVolumeRequest& req,
                                v1::NodeExpandVolumeResponse* resp);
  grpc::Status NodeGetVolumeStats(const base::Context& ctx, const v1::NodeGetVolumeStatsRequest& req,
                                  v1::NodeGetVolumeStatsResponse* resp);
  grpc::Status NodeGetCapabilities(const base::Context& ctx, const v1::NodeGetCapabilitiesRequest& req,
                                   v1::NodeGetCapabilitiesResponse* resp);

#define CSI_NODE_CALL(Name)                                                                                  \
  grpc::Status Name(grpc::ServerContext* c, const v1::Name##Request* q, v1::Name##Response* r) override { \
    return Name(calls_.Watch(c), *q, r);                                                                 \
  }
  CSI_NODE_CALL(NodeStageVolume)
  CSI_NODE_CALL(NodeUnstageVolume)
  CSI_NODE_CALL(NodePublishVolume)
  CSI_NODE_CALL(NodeUnpublishVolume)
  CSI_NODE_CALL(NodeGetInfo)
  CSI_NODE_CALL(NodeExpandVolume)
  CSI_NODE_CALL(NodeGetVolumeStats)
  CSI_NODE_CALL(NodeGetCapabilities)
#undef CSI_NODE_CALL

 private:
  struct MountState {
    bool mounted = false;
    std::optional<base::Error> err;
  };
  MountState isMounted(const base::Context& ctx, const std::string& target);
  grpc::Status busy(const std::string& volumeID);
  // The device mounted at `path` when it is proven to be the volume's, else empty.
  std::string mountedVolumeDevice(const std::string& path, const std::string& volumeID);
  // For a target found published: when `options` ask for read-only, makes sure the target
  // is; the failure answer when it cannot be made so.
  std::optional<grpc::Status> keepReadOnly(const std::string& source, const std::string& target,
                                           const std::vector<std::string>& options);

  std::shared_ptr<cloud::Interface> connector_;
  std::shared_ptr<mount::Interface> mounter_;
  std::int64_t maxVolumesPerNode_;
  std::string nodeName_;
  util::VolumeLocks volumeLocks_;
  CallWatcher calls_;  // ends the contexts of cancelled calls, and with them the device waits
};

std::shared_ptr<nodeServer> NewNodeServer(std::shared_ptr<cloud::Interface> connector,
                                          std::shared_ptr<mount::Interface> mounter, const Options& options);

// True when the list holds a text equal to the option.
bool hasMountOption(const std::vector<std::string>& options, const std::string& option);

}  // namespace csi::driver
