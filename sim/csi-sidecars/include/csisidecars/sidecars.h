// A stand-in for what the storage sidecars and the kubelet do around a CSI driver, enough for a
// claim to get a mounted volume and a snapshot to be cut: provisioner, attacher, node agent,
// resizer and snapshotter, each a pass over the objects listed from the API server.
//
//   csisidecars::Sidecars s(opts, clientset, controller_channel, node_channel);
//   s.Init(ctx);      // driver name and node id from the driver
//   s.SyncOnce(ctx);  // one pass of every role (tests), or
//   s.Run(ctx);       // passes every opts.interval until ctx ends
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "kube/client.h"
#include "kube/clock.h"
#include "kube/events.h"
#include "kube/meta.h"

namespace grpc {
class Channel;
}

namespace csisidecars {

// Kinds the stand-in reads that the client layer has no typed record for: metadata decoded,
// everything else kept as JSON.
template <const kube::ResourceInfo& (*InfoFn)()>
struct RawObject {
  kube::ObjectMeta meta;
  kube::Json raw = kube::Json::object();
  static const kube::ResourceInfo& Info() { return InfoFn(); }
  static RawObject Decode(const kube::Json& j) { return RawObject{kube::DecodeObjectMeta(j), j}; }
  kube::Json Encode() const {
    kube::Json j = raw;
    kube::EncodeObjectMeta(meta, j);
    return j;
  }
};
const kube::ResourceInfo& StorageClassInfo();
const kube::ResourceInfo& CSINodeInfo();
const kube::ResourceInfo& VolumeAttachmentInfo();
const kube::ResourceInfo& VolumeSnapshotInfo();
const kube::ResourceInfo& VolumeSnapshotContentInfo();
const kube::ResourceInfo& VolumeSnapshotClassInfo();
using StorageClass = RawObject<StorageClassInfo>;
using CSINode = RawObject<CSINodeInfo>;
using VolumeAttachment = RawObject<VolumeAttachmentInfo>;
using VolumeSnapshot = RawObject<VolumeSnapshotInfo>;
using VolumeSnapshotContent = RawObject<VolumeSnapshotContentInfo>;
using VolumeSnapshotClass = RawObject<VolumeSnapshotClassInfo>;

// Resource quantities of storage sizes ("1Gi", "500M", "1073741824").
base::Result<std::int64_t> ParseQuantity(const std::string& q);
std::string FormatQuantity(std::int64_t bytes);

inline constexpr const char* kContentBoundFinalizer =
    "snapshot.storage.kubernetes.io/volumesnapshotcontent-bound-protection";

struct Options {
  std::string driver_name;  // empty: the name the driver reports
  // The Kubernetes node whose Pods this node agent stages and publishes; empty: no node agent.
  std::string node_name;
  // Root of the staging and publish paths (the kubelet's directory).
  std::string kubelet_dir = "/var/lib/kubelet";
  std::chrono::milliseconds interval{std::chrono::seconds(1)};
  std::chrono::milliseconds call_timeout{std::chrono::seconds(60)};  // per CSI call
  bool provisioner = true, attacher = true, resizer = true, snapshotter = true;
  // A failed volume or snapshot operation is tried again after a delay that doubles from
  // retry_start up to retry_max, on `clock` (null: the real clock).
  std::chrono::milliseconds retry_start{std::chrono::seconds(1)};
  std::chrono::milliseconds retry_max{std::chrono::minutes(5)};
  std::shared_ptr<kube::Clock> clock;
};

class Sidecars {
 public:
  // `node` may be null when there is no node agent; it may be the same channel as `controller`.
  Sidecars(Options opts, std::shared_ptr<kube::Clientset> client,
           std::shared_ptr<grpc::Channel> controller, std::shared_ptr<grpc::Channel> node);
  ~Sidecars();
  Sidecars(const Sidecars&) = delete;
  Sidecars& operator=(const Sidecars&) = delete;

  // Asks the driver for its name and, with a node agent, its node id; registers the node's
  // CSINode entry so that the attacher finds the id.
  base::Status Init(const base::Context& ctx);
  // One pass of every enabled role. Failures of single objects are logged (and recorded as
  // events or statuses) and do not stop the pass; the first one is returned.
  base::Status SyncOnce(const base::Context& ctx);
  // Passes until ctx ends.
  void Run(const base::Context& ctx);

  const std::string& DriverName() const { return opts_.driver_name; }
  const std::string& NodeID() const { return node_id_; }
  // Where the node agent stages a volume and publishes it for a Pod.
  std::string StagingPath(const std::string& pv_name) const;
  std::string PublishPath(const std::string& pod_uid, const std::string& pv_name) const;

 private:
  struct Impl;
  Options opts_;
  std::string node_id_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace csisidecars
