// Informer and work-queue figures of the Kubernetes client layer against an in-process kube-sim:
// resident memory per cached Service, Services decoded per second during the initial list, and
// work-queue throughput with 10 workers.
//   kube_informer_bench [services=10000] [queue-items=200000]
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kube/cache.h"
#include "kube/client.h"
#include "kube/workqueue.h"
#include "kubesim/server.h"

namespace {

using namespace std::chrono_literals;

// Resident memory after freed heap went back to the system (transient list buffers are not cached objects).
long ResidentKiB() {
  malloc_trim(0);
  std::ifstream in("/proc/self/status");
  std::string line;
  // The value follows the six characters of the label. strtol skips the blanks and stops at the
  // unit, so a line with 5120 kB yields 5120.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// A Service of the size a cluster holds: labels, annotations, two ports, selector, status.
nlohmann::json ServiceJson(int i) {
  // The index makes each name unique, and the remainders only spread the objects: i = 23 gives
  // svc-23 in ns3 with team-2.
  std::string n = "svc-" + std::to_string(i);
  return {{"apiVersion", "v1"},
          {"kind", "Service"},
          {"metadata",
           {{"name", n},
            {"namespace", "ns" + std::to_string(i % 20)},
            {"labels", {{"app", n}, {"tier", "web"}, {"team", "team-" + std::to_string(i % 7)}}},
            {"annotations",
             {{"service.beta.kubernetes.io/ombrix-load-balancer-proxy-protocol", "true"},
              {"kubectl.kubernetes.io/last-applied-configuration", std::string(300, 'x')}}}}},
          {"spec",
           {{"type", "LoadBalancer"},
            {"selector", {{"app", n}}},
            {"ports", {{{"name", "http"}, {"port", 80}, {"targetPort", 8080}, {"protocol", "TCP"}},
                       {{"name", "https"}, {"port", 443}, {"targetPort", 8443}, {"protocol", "TCP"}}}},
            {"externalTrafficPolicy", "Cluster"}}},
          {"status", {{"loadBalancer", {{"ingress", {{{"ip", "192.0.2." + std::to_string(i % 250)}}}}}}}}};
}

}  // namespace

int main(int argc, char** argv) {
  int services = argc > 1 ? std::atoi(argv[1]) : 10000;
  int items = argc > 2 ? std::atoi(argv[2]) : 200000;

  kubesim::Server sim;
  if (!sim.Start()) return 1;
  // All Services exist before the informer starts, so they reach it through the initial list,
  // which is what gets timed, and not as single watch events.
  for (int i = 0; i < services; ++i)
    if (!sim.Create("services", ServiceJson(i))) return 1;

  kube::RestConfig cfg;
  cfg.host = sim.URL();
  cfg.qps = -1;
  auto cs = kube::Clientset::NewForConfig(cfg);
  if (!cs) return 1;
  auto bg = base::Context::Background();
  // The simulator lives in this process and already holds its own copy of the Services. Taking the
  // baseline now leaves that copy out of the figure per object.
  long before = ResidentKiB();
  auto informer = std::make_shared<kube::SharedInformer<kube::Service>>(
      kube::NewListWatchFromClient((*cs)->Services("")), kube::Clock::Duration(0));
  auto [ctx, cancel] = bg.WithCancel();
  // Started before the thread, so the time covers the list request, the decoding and filling the
  // cache until HasSynced holds.
  auto start = std::chrono::steady_clock::now();
  // The context is copied into the lambda under a new name, because C++17 does not let a lambda
  // capture a structured binding directly.
  std::thread runner([&, c = ctx] { informer->Run(c); });
  if (!kube::WaitForCacheSync(bg, {[&] { return informer->HasSynced(); }})) return 1;
  // Read before ResidentKiB, whose heap trimming would otherwise be timed as well.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long after = ResidentKiB();
  // Listed only after the memory reading, so the list returned here does not add to it. A growth
  // of 40,000 KiB over 10,000 cached Services prints 4.00 KiB each.
  std::size_t cached = informer->GetIndexer()->List().size();
  std::printf("informer: %zu Services cached in %.3f s: %.0f objects/s decoded, %.2f KiB resident per object\n",
              cached, secs, cached / secs, cached ? double(after - before) / cached : 0.0);
  // The informer's thread runs until its context is cancelled, so joining first would wait
  // forever.
  cancel();
  runner.join();

  kube::RateLimitingQueue q("bench", kube::DefaultControllerRateLimiter());
  std::vector<std::thread> workers;
  std::atomic<int> done{0};
  start = std::chrono::steady_clock::now();
  for (int w = 0; w < 10; ++w)
    workers.emplace_back([&] {
      // Get blocks while the queue is empty and returns nothing once it has been shut down, which
      // ends the worker.
      while (auto item = q.Get()) {
        q.Forget(*item);
        // Done tells the queue that the key is no longer being processed. The counter rises only
        // afterwards, so the measured time includes the full cycle of each item.
        q.Done(*item);
        ++done;
      }
    });
  // Every key is different on purpose: the queue merges equal keys that are waiting, so repeats
  // would leave the counter short of items and the loop below would not end.
  for (int i = 0; i < items; ++i) q.Add("ns/item-" + std::to_string(i));
  while (done.load() < items) std::this_thread::sleep_for(1ms);
  secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Wakes the workers blocked in Get, so it has to come before the joins.
  q.ShutDown();
  for (auto& t : workers) t.join();
  std::printf("work queue: %d items through 10 workers in %.3f s: %.0f items/s\n", items, secs, items / secs);
  return 0;
}
