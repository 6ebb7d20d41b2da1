// The cluster of the snapshot benchmarks: claims bound to CSI volumes and a default class in
// kube-sim, and a stand-in for the snapshot sidecar in the benchmark's process.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kube/ratelimit.h"
#include "kubesim/server.h"
#include "kube/workqueue.h"
#include "snapshot/client/informers.h"
#include "snapshot/client/rest.h"

namespace bench {

using namespace std::chrono_literals;
namespace v1 = tarnwick::v1;
namespace clientset = tarnwick::clientset;
namespace informers = tarnwick::informers;

// A Bound claim "data" on its own volume in each of the namespaces ns0..ns<n-1>, and the
// default class "gold".
inline void SeedClaims(kubesim::Server& sim, int namespaces) {
  using nlohmann::json;
  // Volume and claim name each other, as a binder would leave them: for i = 3, pv-3 refers to
  // ns3/data and that claim refers back to pv-3. With zero namespaces only the class is created.
  for (int i = 0; i < namespaces; ++i) {
    const std::string ns = "ns" + std::to_string(i), pv = "pv-" + std::to_string(i);
    (void)sim.Create("persistentvolumes",
                     json{{"apiVersion", "v1"}, {"kind", "PersistentVolume"}, {"metadata", {{"name", pv}}},
                          {"spec",
                           {{"csi", {{"driver", "csi.ombrix.example"}, {"volumeHandle", "vol-" + std::to_string(i)}}},
                            {"claimRef", {{"namespace", ns}, {"name", "data"}}}}}});
    (void)sim.Create("persistentvolumeclaims",
                     json{{"apiVersion", "v1"}, {"kind", "PersistentVolumeClaim"},
                          {"metadata", {{"name", "data"}, {"namespace", ns}}},
                          {"spec", {{"volumeName", pv}}}, {"status", {{"phase", "Bound"}}}});
  }
  (void)sim.Create("volumesnapshotclasses",
                   json{{"apiVersion", "snapshot.storage.k8s.io/v1"}, {"kind", "VolumeSnapshotClass"},
                        {"metadata", {{"name", "gold"}, {"annotations", {{"snapshot.storage.kubernetes.io/is-default-class", "true"}}}}},
                        {"driver", "csi.ombrix.example"}, {"deletionPolicy", "Delete"}});
}

// Every bound content that is not ready gets a ready status once, from four workers with a
// client of their own.
class SnapshotSidecar {
 public:
  // The informer's handler only queues content names, and the workers do the writes. Workers may
  // start first because they block in Get until a name arrives, and the factory starts last so
  // that the handler is in place before any event.
  explicit SnapshotSidecar(const kube::RestConfig& cfg)
      : client_(*clientset::Clientset::NewForConfig(cfg)), factory_(client_, 0s),
        stop_(base::Context::Background().WithCancel()),
        cuts_("sidecar", std::make_unique<kube::ItemExponentialFailureRateLimiter>(10ms, 1s)) {
    informer_ = factory_.Snapshot().V1().VolumeSnapshotContents().Informer();
    auto enqueue = [this](const std::shared_ptr<const informers::CachedContent>& c) {
      // The worker's own status write comes back as an update event. The readiness test drops it
      // here, which keeps the sidecar from feeding itself.
      if (!c->obj->spec.volumeSnapshotRef.uid.empty() && !(c->obj->status && c->obj->status->readyToUse))
        cuts_.Add(c->meta.name);
    };
    informer_->AddEventHandler({enqueue, [enqueue](const auto&, const auto& c) { enqueue(c); }, nullptr});
    for (int w = 0; w < 4; ++w) workers_.emplace_back([this] { Work(); });
    factory_.Start(stop_.first);
  }
  // Work leaves its loop only when Get yields nothing, so the queue must shut down before the
  // joins. The joins in turn must finish before the members that the workers use are destroyed.
  ~SnapshotSidecar() {
    stop_.second();
    cuts_.ShutDown();
    for (auto& t : workers_) t.join();
    factory_.Shutdown();
  }
  bool Synced() const { return informer_->HasSynced(); }

 private:
  void Work() {
    auto contents = client_->SnapshotV1().VolumeSnapshotContents();
    while (auto name = cuts_.Get()) {
      auto c = contents->Get(base::Context::Background(), *name, {});
      bool ok = false;
      if (c) {
        v1::VolumeSnapshotContentStatus st;
        // Derived from the content's name, so a retry writes the same handle again.
        st.snapshotHandle = "cut-" + *name;
        st.creationTime = 1'700'000'000'000'000'000;
        st.restoreSize = 1073741824;
        st.readyToUse = true;
        c->status = st;
        ok = contents->UpdateStatus(base::Context::Background(), *c, {}).has_value();
      }
      // Only a failed status write is retried, after 10 ms, 20 ms, 40 ms and so on up to 1 s.
      // Forget resets that delay; a failed read ends the attempt without a retry.
      if (ok || !c) cuts_.Forget(*name);
      else cuts_.AddRateLimited(*name);
      // Needed on both paths: until Done, the queue holds back a name that is added again, so two
      // workers never handle one content at once.
      cuts_.Done(*name);
    }
  }

  // Declared before factory_, which is constructed from it.
  std::shared_ptr<clientset::Clientset> client_;
  informers::SharedInformerFactory factory_;
  std::pair<base::Context, base::Context::CancelFunc> stop_;
  kube::RateLimitingQueue cuts_;
  std::shared_ptr<informers::Informer<v1::VolumeSnapshotContent>> informer_;
  std::vector<std::thread> workers_;
};

}  // namespace bench
