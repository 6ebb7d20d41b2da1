// tarnwick's controller frame against an in-process kube-sim: dynamic snapshots taken in many
// namespaces, a stand-in sidecar that reports each cut as ready, a raised request rate.
// Prints the time until all are ready, API requests per snapshot, CPU per snapshot and the
// resident memory.
//   snapshot_bench [snapshots=10000] [kube-api-qps=2000]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/log.h"
#include "bench/snapshot_cluster.h"

#include "kube/client.h"
#include "kube/ratelimit.h"
#include "kubesim/server.h"
#include "snapshot/client/informers.h"
#include "snapshot/client/register.h"
#include "snapshot/client/rest.h"
#include "snapshot/pkg/common-controller/frame.h"
#include "snapshot/pkg/metrics/metrics.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace tarnwick;

constexpr int kNamespaces = 100;

// Keeps warnings and errors; the per-event info lines would drown the figures. A content sync
// whose patch found the content changed since it was read (the sidecar wrote its status in
// between: the patch's resourceVersion test failed) is expected contention, retried by the
// queue: such lines are only counted.
class QuietSink : public base::log::Sink {
 public:
  void Write(base::log::Severity severity, std::string_view line) override {
    if (severity < base::log::Severity::kWarning) return;
    if (line.find("could not sync content ") != std::string_view::npos &&
        line.find("testing value /metadata/resourceVersion failed") != std::string_view::npos) {
      ++contended;
      return;
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  std::atomic<long> contended{0};
};

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  const float qps = argc > 2 ? std::strtof(argv[2], nullptr) : 2000;
  base::log::SetVerbosity(0);
  auto sink = std::make_shared<QuietSink>();
  base::log::SetSink(sink);

  kubesim::Server sim({.history_limit = 200000, .request_log_limit = 1000});
  if (!sim.Start()) return 1;
  (void)v1::AddToScheme(v1::SharedScheme());
  bench::SeedClaims(sim, kNamespaces);

  kube::RestConfig cfg;
  cfg.host = sim.URL();
  cfg.qps = qps;
  cfg.burst = static_cast<int>(qps * 2);
  auto kubeClient = *kube::Clientset::NewForConfig(cfg);
  auto snapClient = *clientset::Clientset::NewForConfig(cfg);
  // The sidecar has a client of its own, unthrottled.
  kube::RestConfig sidecarCfg = cfg;
  sidecarCfg.qps = -1;

  auto [stopCtx, stop] = base::Context::Background().WithCancel();
  auto factory = std::make_shared<informers::SharedInformerFactory>(snapClient, 15min);
  auto coreFactory = std::make_shared<kube::SharedInformerFactory>(kubeClient, 15min);
  auto metrics = metrics::NewMetricsManager();
  auto ctrl = controller::NewCSISnapshotCommonController(
      snapClient, kubeClient, factory->Snapshot().V1().VolumeSnapshots(),
      factory->Snapshot().V1().VolumeSnapshotContents(), factory->Snapshot().V1().VolumeSnapshotClasses(),
      coreFactory->InformerFor<kube::PersistentVolumeClaim>(), nullptr, metrics.get(), 15min,
      std::make_unique<kube::ItemExponentialFailureRateLimiter>(1s, 5min),
      std::make_unique<kube::ItemExponentialFailureRateLimiter>(1s, 5min), false, false);

  auto sidecar = std::make_unique<bench::SnapshotSidecar>(sidecarCfg);

  factory->Start(stopCtx);
  coreFactory->Start(stopCtx);
  std::thread runner([&, stopCtx = stopCtx] { ctrl->Run(10, stopCtx); });
  while (!sidecar->Synced()) std::this_thread::sleep_for(10ms);

  sim.ResetStats();
  const double cpu0 = CpuSeconds();
  const long rss0 = ResidentKiB();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    const std::string ns = "ns" + std::to_string(i % kNamespaces);
    (void)sim.Create("volumesnapshots",
                     json{{"apiVersion", "snapshot.storage.k8s.io/v1"}, {"kind", "VolumeSnapshot"},
                          {"metadata", {{"name", "snap-" + std::to_string(i)}, {"namespace", ns}}},
                          {"spec", {{"source", {{"persistentVolumeClaimName", "data"}}}}}});
  }
  auto lister = factory->Snapshot().V1().VolumeSnapshots().Lister();
  int ready = 0;
  const auto limit = t0 + 30min;
  while (std::chrono::steady_clock::now() < limit) {
    ready = 0;
    auto all = lister.List();
    for (const auto& s : *all)
      if (s->status && s->status->readyToUse && *s->status->readyToUse) ++ready;
    if (ready == n) break;
    std::this_thread::sleep_for(100ms);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Wait for the claim finalizers to settle before counting requests.
  std::this_thread::sleep_for(2s);
  const double cpu = CpuSeconds() - cpu0;
  auto stats = sim.GetStats();
  // The sidecar's requests: one read and one status write per content.
  const double sidecarRequests = 2.0 * n;
  const double tarnwickRequests = static_cast<double>(stats.total) - sidecarRequests;

  std::printf("snapshots            %d (kube-api-qps %.0f)\n", n, qps);
  std::printf("ready                %d\n", ready);
  std::printf("time to all ready    %.2f s (%.0f snapshots/s)\n", secs, n / secs);
  std::printf("requests / snapshot  %.2f (tarnwick, sidecar's %0.f excluded)\n", tarnwickRequests / n, sidecarRequests);
  std::printf("cpu / snapshot       %.3f ms (whole process: tarnwick, sidecar and kube-sim)\n", cpu * 1000 / n);
  std::printf("resident memory      %ld KiB (+%ld KiB during the run)\n", ResidentKiB(), ResidentKiB() - rss0);
  std::printf("contended syncs      %ld (content changed by the sidecar between read and patch; retried)\n",
              sink->contended.load());

  stop();
  runner.join();
  sidecar.reset();
  std::fflush(stdout);
  base::log::FlushAndExit(ready == n ? 0 : 1);
}
