// The ombrix-ccm binary against an in-process kube-sim and ombrix-sim: new Nodes waiting for
// their cloud identity, then new Services of type LoadBalancer. Prints, per Node and per
// Service, the Kubernetes requests (by the program's user) and management-server commands it
// sent, the ensures per Service, and the CPU time of its process. These are figures to keep:
// the lookups the provider makes per Node are fixed (four by name, each two VM listings), not
// waste to cut. Without arguments it runs 100 and 1,000 Nodes, each with 50 Services, and
// compares the CPU per Node of the two.
//   ccm_bench [nodes services]
// OMBRIX_CCM=path runs another build of the program.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "bench/child.h"
#include "kubesim/server.h"
#include "ombrix_sim/cloud.h"
#include "ombrix_sim/server.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The taint by which Kubernetes marks a Node that its cloud provider has yet to initialise.
// NodeJson puts it on each Node it builds.
constexpr const char* kUninitialized = "node.cloudprovider.kubernetes.io/uninitialized";
// Names the offering and is also how each seeded VM refers to it, so both uses in CloudSeed have
// to share this one spelling.
constexpr const char* kOffering = "Medium Instance (2 vCPU, 4GB)";

// The VMs seeded here pair up with the Nodes of NodeJson: VM i and Node i share the name node-i
// and the same 10.1.x.y address. A change to either formula has to be made in both functions.
json CloudSeed(int nodes, int services) {
  json s = {
      {"version", "4.22.0.0"},
      {"accounts", {{{"name", "admin"}, {"domain", "ROOT"}, {"apikey", "bench-api-key"}, {"secretkey", "bench-secret-key"}}}},
      {"zones", {{{"id", "9a1c5d7e-3b2f-4e8a-8c1d-2f4b6a8c0001"}, {"name", "zone-1"}}}},
      {"serviceofferings", {{{"name", kOffering}, {"cpunumber", 2}, {"memory", 4096}}}},
      {"networks",
       {{{"id", "1d4f7a2c-5e8b-4c1f-a6d9-2b5e8c1f0001"}, {"name", "k8s-guest"}, {"zone", "zone-1"}, {"cidr", "10.1.0.0/16"},
         {"gateway", "10.1.0.1"}, {"services", {"Dhcp", "Dns", "Firewall", "Lb", "SourceNat", "StaticNat", "PortForwarding"}}}}},
      {"publicips", json::array()},
      {"vms", json::array()},
  };
  s["publicips"].push_back({{"ipaddress", "203.0.113.1"}, {"sourcenat", "k8s-guest"}});
  for (int i = 0; i < services + 10; ++i)
    s["publicips"].push_back({{"ipaddress", fmt::format("198.51.{}.{}", 100 + i / 250, 1 + i % 250)}});
  for (int i = 0; i < nodes; ++i) {
    s["vms"].push_back({{"id", fmt::format("c2e4a6b8-1d3f-4a5c-9e7b-{:012d}", i + 1)},
                        {"name", fmt::format("node-{}", i)},
                        {"hostname", fmt::format("kvm-host-{}", i)},
                        {"serviceoffering", kOffering},
                        {"nics", {{{"network", "k8s-guest"}, {"ipaddress", fmt::format("10.1.{}.{}", 1 + i / 250, 1 + i % 250)}}}}});
  }
  return s;
}

// The spec carries no providerID. Its later appearance is how RunCase tells that a Node has been
// handled, so it must not be set here.
json NodeJson(int i) {
  return {{"apiVersion", "v1"},
          {"kind", "Node"},
          {"metadata", {{"name", fmt::format("node-{}", i)}, {"labels", {{"kubernetes.io/hostname", fmt::format("node-{}", i)}}}}},
          {"spec", {{"taints", {{{"key", kUninitialized}, {"value", "true"}, {"effect", "NoSchedule"}}}}}},
          {"status",
           {{"addresses", {{{"type", "InternalIP"}, {"address", fmt::format("10.1.{}.{}", 1 + i / 250, 1 + i % 250)}}}},
            {"conditions", {{{"type", "Ready"}, {"status", "True"}}}}}}};
}

// Created without a status, because an ingress entry in the status is what RunCase waits for. Each
// Service takes its own node port from 30000 up, the start of Kubernetes' default range, which
// ends at 32767.
json ServiceJson(int i) {
  return {{"apiVersion", "v1"},
          {"kind", "Service"},
          {"metadata", {{"name", fmt::format("web-{}", i)}, {"namespace", "default"}}},
          {"spec",
           {{"type", "LoadBalancer"},
            {"selector", {{"app", "web"}}},
            {"ports", {{{"name", "http"}, {"port", 80}, {"protocol", "TCP"}, {"nodePort", 30000 + i}}}}}}};
}

// What one phase cost. kube, cloud and cpu (seconds) are totals, while commands already holds
// figures per item. A cpu of -1 marks a phase that did not converge.
struct Counts {
  double kube = 0, cloud = 0, cpu = 0;
  std::map<std::string, double> commands;
};

struct Result {
  bool ok = false;
  // Milliseconds, unlike Counts::cpu.
  double cpuPerNode = 0;
};

// One cluster of `nodes` Nodes and `services` Services, from an empty start.
Result RunCase(int nodes, int services) {
  std::printf("== %d Nodes, %d Services of type LoadBalancer\n", nodes, services);
  auto cloud = ombrix_sim::Cloud::FromSeed(CloudSeed(nodes, services));
  if (!cloud) {
    std::fprintf(stderr, "%s\n", cloud.error().Message().c_str());
    return {};
  }
  ombrix_sim::Server osim(**cloud, {});
  if (!osim.Start()) return {};
  kubesim::Options kopts;
  kopts.token = "ccm-token";
  // kubeRequests picks log entries by this user name, so the two must change together.
  kopts.token_user = "ombrix-ccm";
  kopts.history_limit = 100000;
  // The request figures are differences between counts of this log. The limit has to stay above
  // what a run sends, since dropped entries would make the counts too low.
  kopts.request_log_limit = 1000000;
  kubesim::Server ksim(kopts);
  if (!ksim.Start()) return {};
  (void)ksim.Create("namespaces", {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "kube-system"}}}});

  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/ccm-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return {};
  const fs::path dir = tmpl;
  if (!ksim.WriteKubeconfig(dir / "kubeconfig")) return {};
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the child process reads it. The keys are those of the account in CloudSeed.
  std::ofstream(dir / "cloud-config") << "[Global]\napi-url = " << osim.ApiUrl()
                                      << "\napi-key = bench-api-key\nsecret-key = bench-secret-key\n";
  fs::permissions(dir / "cloud-config", fs::perms::owner_read | fs::perms::owner_write);

  const char* binary = std::getenv("OMBRIX_CCM");
  // Leader election stays off because renewing its lease would add requests that belong to no Node
  // or Service, and would disturb the standstill that quiet waits for. The raised request limits
  // keep client-side throttling from stretching the run.
  bench::Child ccm({binary && *binary ? binary : CCM_BINARY, "--cloud-provider=external-ombrix", "--cloud-config=" + (dir / "cloud-config").string(),
                    "--kubeconfig=" + (dir / "kubeconfig").string(), "--leader-elect=false",
                    "--configure-cloud-routes=false", "--secure-port=0", "--kube-api-qps=1000", "--kube-api-burst=2000",
                    "--v=0"},
                   {"POD_NAMESPACE=kube-system", "HOSTNAME=ccm-bench"}, {});
  if (!ccm.Started()) return {};
  // Walks the whole log on each call. That work burns CPU in this process, not in the child, so it
  // does not enter the CPU figures.
  auto kubeRequests = [&] {
    double n = 0;
    for (const auto& r : ksim.Requests())
      if (r.user == "ombrix-ccm") ++n;
    return n;
  };
  // Started once it has listed Nodes and Services and sends nothing more.
  auto quiet = [&] {
    // No count can be -1, so the first comparison fails and at least one full second is observed
    // before returning.
    double lastK = -1, lastC = -1;
    while (true) {
      double k = kubeRequests(), c = static_cast<double>((*cloud)->Requests().size());
      if (k == lastK && c == lastC) return;
      lastK = k;
      lastC = c;
      std::this_thread::sleep_for(1s);
    }
  };
  // Without this wait, quiet could see zero requests twice in a row before the program has sent
  // its first one, and take that for the end of its start-up.
  if (!bench::WaitUntil([&] { return kubeRequests() > 0; }, 30s)) {
    std::fprintf(stderr, "ombrix-ccm did not start\n");
    return {};
  }
  quiet();

  // Takes the counters, runs create, waits for done, lets the traffic settle, and reports the
  // differences. The phases run one after the other, so each one's traffic lands in its own
  // figures.
  auto measure = [&](auto create, auto done, int count) {
    Counts c;
    const double k0 = kubeRequests(), cpu0 = ccm.CpuSeconds();
    const auto before = (*cloud)->Requests();
    create();
    bool ok = bench::WaitUntil(done, 10min);
    // The condition can hold while the program still has follow-up requests to send. Waiting again
    // puts them in this phase and not in the next.
    quiet();
    c.cpu = ccm.CpuSeconds() - cpu0;
    c.kube = kubeRequests() - k0;
    const auto after = (*cloud)->Requests();
    c.cloud = static_cast<double>(after.size() - before.size());
    // Entries from before.size() on are those added during the phase. Each adds its share of one
    // item: with 50 Services a command adds 0.02, so 100 sends of it come to 2.00.
    for (size_t i = before.size(); i < after.size(); ++i) c.commands[after[i].command] += 1.0 / count;
    // Overwrites the measured time with the failure mark that print and the end of RunCase test
    // for.
    if (!ok) c.cpu = -1;
    return c;
  };
  auto print = [](const char* what, int count, const Counts& c) {
    if (c.cpu < 0) {
      std::printf("%s: did not converge\n", what);
      return;
    }
    std::printf("%d new %ss\n", count, what);
    std::printf("  kubernetes requests / %s   %.2f\n", what, c.kube / count);
    std::printf("  ombrix commands / %s       %.2f\n", what, c.cloud / count);
    for (const auto& [cmd, n] : c.commands) std::printf("    %-32s %.2f\n", cmd.c_str(), n);
    std::printf("  cpu / %s                   %.3f ms\n", what, c.cpu * 1000 / count);
  };

  Counts n = measure(
      [&] {
        for (int i = 0; i < nodes; ++i) (void)ksim.Create("nodes", NodeJson(i));
      },
      [&] {
        for (const auto& node : ksim.List("nodes"))
          if (!node["spec"].contains("providerID")) return false;
        return true;
      },
      nodes);
  print("Node", nodes, n);
  Counts s = measure(
      [&] {
        for (int i = 0; i < services; ++i) (void)ksim.Create("services", ServiceJson(i));
      },
      [&] {
        for (const auto& svc : ksim.List("services", "default")) {
          // The status is looked up only after contains, because operator[] on a const json object
          // requires the key to exist. A status without ingress still counts as unfinished.
          const json* st = svc.contains("status") ? &svc["status"] : nullptr;
          if (!st || !st->contains("loadBalancer") || !(*st)["loadBalancer"].contains("ingress")) return false;
        }
        return true;
      },
      services);
  print("Service", services, s);
  if (s.cpu >= 0) {
    // One Event can stand for several occurrences through its count, so the counts are added up
    // instead of the Events. Three Events with counts 1, 1 and 2 make 4 ensures; an Event without
    // a count is taken as one.
    double ensures = 0;
    for (const auto& e : ksim.List("events", "default"))
      if (e.value("reason", "") == "EnsuringLoadBalancer") ensures += e.value("count", 1);
    std::printf("  ensures / Service               %.2f\n", ensures / services);
  }
  std::fflush(stdout);
  // The child goes first, while both servers it talks to still run. Its CPU time has been read by
  // now, as its /proc entry disappears with it.
  ccm.Stop();
  ksim.Stop();
  osim.Stop();
  fs::remove_all(dir);
  return {n.cpu >= 0 && s.cpu >= 0, n.cpu * 1000 / nodes};
}

}  // namespace

int main(int argc, char** argv) {
  // Both numbers are needed to choose a case; with only one argument the default pair runs.
  if (argc > 2) return RunCase(std::atoi(argv[1]), std::atoi(argv[2])).ok ? 0 : 1;
  const Result small = RunCase(100, 50);
  const Result large = RunCase(1000, 50);
  // Compared only when both runs converged, since a failed one carries no usable CPU figure. With
  // 2 ms per Node at 100 and 3 ms at 1,000 this prints 1.50x; a value near 1 means the cost per
  // Node does not grow with the cluster.
  if (small.ok && large.ok)
    std::printf("cpu / Node at 1,000 Nodes: %.2fx its figure at 100\n", large.cpuPerNode / small.cpuPerNode);
  return small.ok && large.ok ? 0 : 1;
}
