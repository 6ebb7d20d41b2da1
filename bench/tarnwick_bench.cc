// The tarnwick binary against an in-process kube-sim while dynamic snapshots converge: all of
// one claim in one namespace, or spread over one claim in each of many namespaces. A stand-in
// sidecar in this process reports each cut as ready. Figures are tarnwick's own: the CPU time
// of its process, the requests it sent (by its user), and its snapshot and content syncs
// (counted from its verbosity-5 log, in a second run of the same case).
//   tarnwick_bench                      the three cases 2000x1, 2000x100 and 20x1
//   tarnwick_bench SNAPSHOTS NAMESPACES one case
// TARNWICK=path runs another build of the program; TARNWICK_BENCH_REQUESTS=file appends the
// requests of each case's first run to the file, one JSON line each, to compare builds on the wire.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/child.h"
#include "bench/snapshot_cluster.h"
#include "base/log.h"
#include "kube/ratelimit.h"
#include "kube/workqueue.h"
#include "kubesim/server.h"
#include "snapshot/client/informers.h"
#include "snapshot/client/register.h"
#include "snapshot/client/rest.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace tarnwick;
namespace fs = std::filesystem;

class QuietSink : public base::log::Sink {
 public:
  void Write(base::log::Severity severity, std::string_view line) override {
    if (severity >= base::log::Severity::kWarning) std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

struct Figures {
  bool ok = false;
  double cpu = 0;       // tarnwick's CPU seconds from the first snapshot to quiet
  double requests = 0;  // tarnwick's requests in that time
  double seconds = 0;   // wall time of that window
  double idleCpuRate = 0;  // tarnwick's CPU seconds per second in the final quiet second
  std::map<std::string, double> byKind;  // "verb resource[/subresource]" -> requests
  long snapshotSyncs = 0, contentSyncs = 0;
  long droppedEvents = 0;  // events its recorder dropped with a full queue
};

Figures Run(int snapshots, int namespaces, int verbosity) {
  Figures f;
  kubesim::Options opts;
  opts.token = "tarnwick-token";
  opts.token_user = "tarnwick";
  opts.users = {{"sidecar-token", "sidecar"}};
  opts.history_limit = 200000;
  opts.request_log_limit = 2000000;
  kubesim::Server sim(opts);
  if (!sim.Start()) return f;
  bench::SeedClaims(sim, namespaces);
  const fs::path kubeconfig = fs::temp_directory_path() / ("tarnwick-bench-kc-" + std::to_string(getpid()));
  if (!sim.WriteKubeconfig(kubeconfig)) return f;

  kube::RestConfig sidecarCfg;
  sidecarCfg.host = sim.URL();
  sidecarCfg.bearer_token = "sidecar-token";
  sidecarCfg.qps = -1;
  bench::SnapshotSidecar sidecar(sidecarCfg);

  const char* binary = std::getenv("TARNWICK");
  bench::Child tarnwick({binary && *binary ? binary : TARNWICK_BINARY, "-kubeconfig", kubeconfig.string(), "-kube-api-qps=5000",
                         "-kube-api-burst=10000", "-v=" + std::to_string(verbosity)},
                        {}, {"syncSnapshotByKey[", "syncContentByKey[", "event queue is full"}, "Starting tarnwick");
  if (!tarnwick.Started() || !bench::WaitUntil([&] { return tarnwick.Saw("Starting tarnwick") && sidecar.Synced(); }, 30s)) {
    std::fprintf(stderr, "tarnwick did not start\n");
    return f;
  }
  // Informers have listed; let the idle process settle.
  std::this_thread::sleep_for(500ms);
  auto tarnwickRequests = [&](std::map<std::string, double>* byKind = nullptr) {
    double n = 0;
    for (const auto& r : sim.Requests()) {
      if (r.user != "tarnwick") continue;
      ++n;
      if (byKind) (*byKind)[r.verb + " " + r.resource + (r.subresource.empty() ? "" : "/" + r.subresource)] += 1;
    }
    return n;
  };
  std::map<std::string, double> before;
  const double requests0 = tarnwickRequests(&before);
  const long syncs0 = tarnwick.Count(0), contentSyncs0 = tarnwick.Count(1);
  const double cpu0 = tarnwick.CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < snapshots; ++i) {
    (void)sim.Create("volumesnapshots",
                     json{{"apiVersion", "snapshot.storage.k8s.io/v1"}, {"kind", "VolumeSnapshot"},
                          {"metadata", {{"name", "snap-" + std::to_string(i)}, {"namespace", "ns" + std::to_string(i % namespaces)}}},
                          {"spec", {{"source", {{"persistentVolumeClaimName", "data"}}}}}});
  }
  auto converged = [&] {
    int ready = 0;
    for (const auto& s : sim.List("volumesnapshots")) {
      const auto* st = s.contains("status") ? &s["status"] : nullptr;
      if (st && st->value("readyToUse", false)) ++ready;
    }
    if (ready < snapshots) return false;
    for (const auto& c : sim.List("persistentvolumeclaims"))
      if (c["metadata"].contains("finalizers") && !c["metadata"]["finalizers"].empty()) return false;
    return true;
  };
  f.ok = bench::WaitUntil(converged, 30min);
  // Quiet: no request from tarnwick for a second.
  double last = -1, quietCpu = 0;
  auto quietAt = std::chrono::steady_clock::now();
  while (true) {
    double now = tarnwickRequests();
    if (now == last) break;
    last = now;
    quietCpu = tarnwick.CpuSeconds();
    quietAt = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
  }
  f.cpu = tarnwick.CpuSeconds() - cpu0;  // the quiet second included (see idleCpuRate)
  const auto t1 = std::chrono::steady_clock::now();
  f.seconds = std::chrono::duration<double>(t1 - t0).count();
  f.idleCpuRate = (tarnwick.CpuSeconds() - quietCpu) / std::chrono::duration<double>(t1 - quietAt).count();
  f.requests = tarnwickRequests(&f.byKind) - requests0;
  for (const auto& [k, v] : before) f.byKind[k] -= v;
  if (const char* out = std::getenv("TARNWICK_BENCH_REQUESTS"); out && *out && verbosity == 0) {
    std::ofstream log(out, std::ios::app);
    for (const auto& r : sim.Requests())
      if (r.user == "tarnwick")
        log << json{{"method", r.method}, {"path", r.path}, {"query", r.query}, {"contentType", r.content_type},
                    {"accept", r.accept}, {"body", r.body}}.dump() << "\n";
  }
  f.snapshotSyncs = tarnwick.Count(0) - syncs0;
  f.contentSyncs = tarnwick.Count(1) - contentSyncs0;
  f.droppedEvents = tarnwick.Count(2);
  tarnwick.Stop();
  std::error_code ec;
  fs::remove(kubeconfig, ec);
  return f;
}

bool Case(int snapshots, int namespaces, Figures* out = nullptr) {
  Figures quiet = Run(snapshots, namespaces, 0);
  Figures counted = Run(snapshots, namespaces, 5);
  std::printf("-- %d snapshots, %d per claim, %d namespace%s\n", snapshots, snapshots / namespaces, namespaces,
              namespaces == 1 ? "" : "s");
  if (!quiet.ok || !counted.ok) {
    std::printf("   did not converge\n");
    return false;
  }
  const long syncs = counted.snapshotSyncs + counted.contentSyncs;
  std::printf("   cpu / snapshot          %.3f ms\n", quiet.cpu * 1000 / snapshots);
  std::printf("   requests / snapshot     %.2f\n", quiet.requests / snapshots);
  std::printf("   cpu / request           %.3f ms (watch events included)\n", quiet.cpu * 1000 / quiet.requests);
  std::printf("   window                  %.2f s, idle cpu %.2f ms/s (%.3f ms / request of the figure above)\n",
              quiet.seconds, quiet.idleCpuRate * 1000, quiet.idleCpuRate * quiet.seconds * 1000 / quiet.requests);
  for (const auto& [kind, count] : quiet.byKind)
    if (count > 0) std::printf("     %-34s %.2f\n", kind.c_str(), count / snapshots);
  if (quiet.droppedEvents > 0)
    std::printf("   events dropped          %.2f / snapshot (the recorder's queue was full)\n",
                static_cast<double>(quiet.droppedEvents) / snapshots);
  std::printf("   syncs / snapshot        %.2f snapshot, %.2f content (-v=5 run)\n",
              static_cast<double>(counted.snapshotSyncs) / snapshots,
              static_cast<double>(counted.contentSyncs) / snapshots);
  std::printf("   cpu / sync              %.3f ms (-v=5 run, its logging included)\n", counted.cpu * 1000 / syncs);
  std::printf("   cpu / snapshot sync     %.3f ms (-v=5 run, content syncs counted in)\n",
              counted.cpu * 1000 / counted.snapshotSyncs);
  std::fflush(stdout);
  if (out) *out = quiet;
  return true;
}

// What the larger case adds over the smaller: the fixed costs of a run (idle time of the window,
// the quiet second) cancel out.
void Marginal(const char* what, const Figures& big, const Figures& small, int bigN, int smallN) {
  const double cpu = big.cpu - small.cpu, requests = big.requests - small.requests;
  if (requests <= 0) return;
  std::printf("-- marginal, %s\n", what);
  std::printf("   cpu / request           %.3f ms (watch events included)\n", cpu * 1000 / requests);
  std::printf("   cpu / snapshot          %.3f ms\n", cpu * 1000 / (bigN - smallN));
}

}  // namespace

int main(int argc, char** argv) {
  base::log::SetVerbosity(0);
  base::log::SetSink(std::make_shared<QuietSink>());
  (void)v1::AddToScheme(v1::SharedScheme());
  bool ok = true;
  if (argc > 2) {
    ok = Case(std::atoi(argv[1]), std::atoi(argv[2]));
  } else {
    Figures one2000, one20;
    ok = Case(2000, 1, &one2000);
    ok = Case(2000, 100) && ok;
    ok = Case(20, 1, &one20) && ok;
    if (one2000.ok && one20.ok) Marginal("2000 minus 20 snapshots of one claim", one2000, one20, 2000, 20);
  }
  std::fflush(stdout);
  base::log::FlushAndExit(ok ? 0 : 1);
}
