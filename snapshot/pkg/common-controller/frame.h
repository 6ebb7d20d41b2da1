// The controller frame: binds the synchronisation logic to the cluster (informer caches,
// platform client, events, work queues), turns informer events into queue keys and runs the
// workers.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "kube/cache.h"
#include "kube/client.h"
#include "kube/events.h"
#include "kube/workqueue.h"
#include "snapshot/client/informers.h"
#include "snapshot/client/rest.h"
#include "snapshot/pkg/common-controller/controller.h"

namespace tarnwick::controller {

// Core records from the platform's records (metadata read from the object's JSON).
base::Result<core::PersistentVolumeClaim> ClaimFromPlatform(const kube::PersistentVolumeClaim& c);
base::Result<core::PersistentVolume> VolumeFromPlatform(const kube::PersistentVolume& v);
base::Result<core::Node> NodeFromPlatform(const kube::Node& n);
// The same records read from an object's text in place: what the function above gives for the
// decoded text, or nullopt where that way must decide (it also names the errors).
std::optional<core::PersistentVolumeClaim> ClaimFromText(std::string_view text);
std::optional<core::PersistentVolume> VolumeFromText(std::string_view text);

// The core client over the platform's clientset.
class PlatformCoreClient : public CoreClient {
 public:
  explicit PlatformCoreClient(std::shared_ptr<kube::Clientset> client) : client_(std::move(client)) {}
  base::Result<core::PersistentVolume> GetPersistentVolume(const std::string& name) override;
  base::Result<core::PersistentVolumeClaim> GetPersistentVolumeClaim(const std::string& ns,
                                                                     const std::string& name) override;
  // Writes the claim's finalizers onto the server's copy at the claim's resource version.
  base::Result<core::PersistentVolumeClaim> UpdatePersistentVolumeClaim(
      const core::PersistentVolumeClaim& claim) override;

 private:
  std::shared_ptr<kube::Clientset> client_;
};

using PvcInformer = kube::SharedInformer<kube::PersistentVolumeClaim>;
using NodeInformer = kube::SharedInformer<kube::Node>;

struct FrameOptions {
  // Scheme naming the snapshot kinds in event references.
  const meta::Scheme* scheme = nullptr;
  // Clock of the queues' back-off.
  std::shared_ptr<kube::Clock> clock = kube::RealClock();
  // Event broadcaster; null: one writing through the platform client.
  std::shared_ptr<kube::EventBroadcaster> broadcaster;
  SyncPoints syncPoints;
};

class CommonController {
 public:
  ~CommonController();
  CommonController(const CommonController&) = delete;
  CommonController& operator=(const CommonController&) = delete;

  // Waits for the caches (or `stop`), fills the private stores, starts 2 x workers worker
  // tasks and returns when `stop` is done. The queues are shut down on every way out; the
  // workers are joined only when the record is destroyed.
  void Run(int workers, const base::Context& stop);

  csiSnapshotCommonController& Sync() { return *ctrl_; }
  kube::RateLimitingQueue& SnapshotQueue() { return *snapshotQueue_; }
  kube::RateLimitingQueue& ContentQueue() { return *contentQueue_; }

  void enqueueSnapshotWork(const std::shared_ptr<const informers::CachedSnapshot>& obj);
  void enqueueContentWork(const std::shared_ptr<const informers::CachedContent>& obj);

  // One worker step each; false once the queue is closing.
  bool snapshotWorker();
  bool contentWorker();

 private:
  friend std::unique_ptr<CommonController> NewCSISnapshotCommonController(
      std::shared_ptr<clientset::Clientset>, std::shared_ptr<kube::Clientset>, informers::VolumeSnapshotInformer,
      informers::VolumeSnapshotContentInformer, informers::VolumeSnapshotClassInformer,
      std::shared_ptr<PvcInformer>, std::shared_ptr<NodeInformer>, metrics::MetricsManager*,
      kube::Clock::Duration, std::unique_ptr<kube::RateLimiter>, std::unique_ptr<kube::RateLimiter>, bool, bool,
      FrameOptions);
  CommonController() = default;

  // A pass writes an error status: `written` is the snapshot it sends, at the version the
  // status is written onto. An update from that version to `written` and nothing else is the
  // pass's own, and the pass's outcome decides when the key comes back (true: the update is not
  // queued); an update that carries any other change is queued as it comes.
  void noteOwnErrorStatus(const v1::VolumeSnapshot& written);
  bool holdBackOwnErrorStatus(const informers::CachedSnapshot& o, const informers::CachedSnapshot& n);
  // Ends the note of `key`: whether an update was held back for it.
  bool takeOwnErrorStatus(const std::string& key);

  struct OwnErrorStatus {
    // As sent, at the version the status was written onto.
    std::shared_ptr<const v1::VolumeSnapshot> written;
    bool heldBack = false;  // an update from it came and was not queued
  };

  struct Adapters;
  std::unique_ptr<Adapters> adapters_;
  std::shared_ptr<kube::EventBroadcaster> broadcaster_;
  std::unique_ptr<kube::RateLimitingQueue> snapshotQueue_;
  std::unique_ptr<kube::RateLimitingQueue> contentQueue_;
  std::unique_ptr<csiSnapshotCommonController> ctrl_;
  std::vector<std::function<bool()>> synced_;
  std::mutex ownErrorMu_;  // guards ownError_
  std::map<std::string, OwnErrorStatus> ownError_;  // by snapshot key, for the pass that wrote it
  std::mutex workersMu_;  // guards workers_
  std::vector<std::thread> workers_;
  std::atomic<bool> stopped_{false};
};

// Builds the record: event recording, stores, queues "tarnwick-snapshot" and
// "tarnwick-content", listers and has-synced tests, and the handlers on the snapshot and
// content informers (replayed every resyncPeriod). The node informer is touched only with
// distributed snapshotting.
std::unique_ptr<CommonController> NewCSISnapshotCommonController(
    std::shared_ptr<clientset::Clientset> clientset, std::shared_ptr<kube::Clientset> client,
    informers::VolumeSnapshotInformer volumeSnapshotInformer,
    informers::VolumeSnapshotContentInformer volumeSnapshotContentInformer,
    informers::VolumeSnapshotClassInformer volumeSnapshotClassInformer, std::shared_ptr<PvcInformer> pvcInformer,
    std::shared_ptr<NodeInformer> nodeInformer, metrics::MetricsManager* metricsManager,
    kube::Clock::Duration resyncPeriod, std::unique_ptr<kube::RateLimiter> snapshotRateLimiter,
    std::unique_ptr<kube::RateLimiter> contentRateLimiter, bool enableDistributedSnapshotting,
    bool preventVolumeModeConversion, FrameOptions options = {});

}  // namespace tarnwick::controller
