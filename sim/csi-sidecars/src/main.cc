// csi-sidecars: provisioner, attacher, node agent, resizer and snapshotter for one CSI driver,
// between the driver's sockets and an API server.
#include <signal.h>

#include <iostream>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "base/context.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/log_flags.h"
#include "csisidecars/sidecars.h"
#include "kube/client.h"
#include "kube/config.h"

namespace {

// "unix:///path", "/path" or "host:port" as a gRPC target.
std::string Target(const std::string& address) {
  // gRPC parses the unix: scheme itself, so such an address is passed on unchanged.
  if (address.rfind("unix:", 0) == 0) return address;
  if (!address.empty() && address[0] == '/') return "unix://" + address;
  return address;
}

}  // namespace

int main(int argc, char** argv) {
  base::flags::FlagSet fs("csi-sidecars", base::flags::ErrorHandling::kExitOnError);
  std::string csi_address, node_csi_address, kubeconfig, roles;
  csisidecars::Options opts;
  // Options holds milliseconds while the flags parse nanoseconds, so the durations land in locals
  // first and are converted after parsing.
  std::chrono::nanoseconds interval{}, timeout{};
  fs.StringVar(&csi_address, "csi-address", "/run/csi/socket", "Endpoint of the driver's controller service (unix socket path, unix:// URL or host:port).");
  fs.StringVar(&node_csi_address, "node-csi-address", "", "Endpoint of the driver's node service (default: --csi-address).");
  fs.StringVar(&kubeconfig, "kubeconfig", "", "Kubeconfig of the API server (empty: in-cluster configuration).");
  fs.StringVar(&opts.driver_name, "driver-name", "", "Name of the driver (empty: the name the driver reports).");
  fs.StringVar(&opts.node_name, "node-name", "", "Node whose Pods get their volumes staged and published here (empty: no node agent).");
  fs.StringVar(&opts.kubelet_dir, "kubelet-dir", "/var/lib/kubelet", "Root of the staging and publish paths.");
  fs.StringVar(&roles, "roles", "provisioner,attacher,resizer,snapshotter", "Controller roles to run, comma-separated.");
  fs.DurationVar(&interval, "interval", std::chrono::seconds(1), "Time between passes.");
  fs.DurationVar(&timeout, "timeout", std::chrono::seconds(60), "Limit of each CSI call.");
  std::chrono::nanoseconds retry_start{}, retry_max{};
  fs.DurationVar(&retry_start, "retry-interval-start", std::chrono::seconds(1), "First delay before a failed operation is tried again; it doubles on each failure.");
  fs.DurationVar(&retry_max, "retry-interval-max", std::chrono::minutes(5), "Longest delay before a failed operation is tried again.");
  base::log::LogFlags logf;
  logf.AddKlogFlags(fs);
  (void)fs.Parse(argc, argv);
  if (auto st = logf.Apply("csi-sidecars"); !st) {
    std::cerr << st.error().Message() << "\n";
    return 2;
  }
  // The cast truncates towards zero: 1500 microseconds become 1 ms.
  opts.interval = std::chrono::duration_cast<std::chrono::milliseconds>(interval);
  opts.call_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  opts.retry_start = std::chrono::duration_cast<std::chrono::milliseconds>(retry_start);
  opts.retry_max = std::chrono::duration_cast<std::chrono::milliseconds>(retry_max);
  // Commas around both sides make the search match whole names: with roles "attacher,resizer" the
  // text ",resizer," is found, but ",size," is not. Spaces are not trimmed and unknown names are
  // ignored.
  auto has = [&](const char* r) { return ("," + roles + ",").find("," + std::string(r) + ",") != std::string::npos; };
  opts.provisioner = has("provisioner");
  opts.attacher = has("attacher");
  opts.resizer = has("resizer");
  opts.snapshotter = has("snapshotter");

  auto cfg = kube::BuildConfigFromFlags(kubeconfig);
  if (!cfg) {
    LOG_ERROR("{}", cfg.error().Message());
    return 1;
  }
  cfg->user_agent = "csi-sidecars";
  auto cs = kube::Clientset::NewForConfig(*cfg);
  if (!cs) {
    LOG_ERROR("{}", cs.error().Message());
    return 1;
  }
  auto controller = grpc::CreateChannel(Target(csi_address), grpc::InsecureChannelCredentials());
  // A null channel means no node agent. When both services share an address they share one channel
  // as well.
  auto node = opts.node_name.empty()
                  ? nullptr
                  : (node_csi_address.empty() || node_csi_address == csi_address
                         ? controller
                         : grpc::CreateChannel(Target(node_csi_address), grpc::InsecureChannelCredentials()));

  // sigtimedwait and sigwait below need both signals blocked in this thread. Threads started from
  // here on, the worker included, inherit the mask and leave the signals to main.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto [ctx, cancel] = base::Context::Background().WithCancel();
  csisidecars::Sidecars sidecars(opts, *cs, controller, node);
  // The driver may still be starting: Init is retried until it answers.
  for (;;) {
    auto st = sidecars.Init(ctx);
    if (st) break;
    LOG_WARNING("waiting for the driver: {}", st.error().Message());
    struct timespec ts{1, 0};
    siginfo_t info;
    // The wait is both the one-second pause between tries and the check for a stop request: a
    // signal number means exit, -1 on timeout means another Init.
    if (sigtimedwait(&set, &info, &ts) > 0) return 0;
  }
  LOG_INFO("csi-sidecars for driver {} (node {}, node id {})", sidecars.DriverName(),
           opts.node_name.empty() ? "-" : opts.node_name, sidecars.NodeID().empty() ? "-" : sidecars.NodeID());
  // ctx is a structured binding, so the worker takes its own copy through an init capture.
  // sidecars is captured by reference and has to outlive the thread, which the join below ensures.
  std::thread worker([&, c = ctx] { sidecars.Run(c); });
  int sig = 0;
  sigwait(&set, &sig);
  LOG_INFO("csi-sidecars stopping");
  // Cancelling lets Run leave its loop, after a pass that is under way. The join must follow
  // before sidecars goes out of scope, and destroying a thread not yet joined would end the
  // process.
  cancel();
  worker.join();
  base::log::Flush();
  return 0;
}
