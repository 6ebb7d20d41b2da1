/*
 * Turns a command line into a running controller manager. RunCommand parses and validates the
 * flags, prepares the client configuration and the serving certificate, asks the initializer for
 * the provider, opens the diagnostics server and then runs the controllers, either directly or
 * from the leader election callback. RunControllers builds the enabled controllers over one
 * informer factory, gives each one that could be built a thread and joins them once its context
 * ends. Both Run functions go through RunCommand and differ in what a lost Lease does;
 * CheckCommandLine shares CommandLine and Validate with it but starts nothing.
 */
#include "cloudprovider/app.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "base/build_info.h"
#include "base/flags.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/log_flags.h"
#include "base/metrics.h"
#include "base/strconv.h"
#include "cloudprovider/node_controllers.h"
#include "cloudprovider/service_controller.h"
#include "kube/cache.h"
#include "kube/config.h"
#include "kube/controller_flags.h"
#include "kube/events.h"
#include "kube/leaderelection.h"
#include "self_signed.h"

namespace cloudprovider::app {

namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// A comma-separated list flag.
class ListValue : public base::flags::Value {
 public:
  explicit ListValue(std::vector<std::string>* v) : v_(v) {}
  base::Status Set(std::string_view text) override {
    // Replaces the whole list, so the default "*" is gone once the flag is given, and of two uses
    // the later one counts.
    v_->clear();
    if (text.empty()) return base::Ok();
    size_t start = 0;
    // The bound is <= so that a trailing comma still yields its empty item: for "a," the second
    // round starts at 2, the size of the text, and adds "". EnabledControllers skips empty items.
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      if (comma == std::string_view::npos) comma = text.size();
      v_->emplace_back(text.substr(start, comma - start));
      start = comma + 1;
    }
    return base::Ok();
  }
  std::string String() const override;
  std::string TypeName() const override { return "strings"; }

 private:
  std::vector<std::string>* v_;
};

struct Options {
  std::string cloudProvider, cloudConfig, master, clusterName;
  // This default stands here because the flag is registered through fs.Var, which is given no
  // default value; the durations below get theirs in AddFlags.
  std::vector<std::string> controllers = {"*"};
  int concurrentServiceSyncs = 1;
  nanoseconds nodeMonitorPeriod{}, nodeSyncPeriod{}, serviceRetryMin{}, serviceRetryMax{};
  bool configureCloudRoutes = true;
  kube::LeaderElectionFlags election;
  std::string resourceLock, resourceName, resourceNamespace;
  int securePort = 10258;
  std::string bindAddress, certDir, tlsCertFile, tlsKeyFile;
  kube::ClientFlags client;
  bool version = false;
};

// Binds the flags to addresses inside `o` and to `controllers` itself, so both must stay in place
// for as long as `fs` is used.
void AddFlags(base::flags::FlagSet& fs, Options& o, ListValue& controllers) {
  fs.StringVar(&o.cloudProvider, "cloud-provider", "", "The provider for cloud services. Empty string for no provider.");
  fs.StringVar(&o.cloudConfig, "cloud-config", "",
               "The path to the cloud provider configuration file. Empty string for no configuration file.");
  fs.StringVar(&o.master, "master", "",
               "The address of the Kubernetes API server (overrides any value in kubeconfig).");
  fs.StringVar(&o.clusterName, "cluster-name", "kubernetes", "The instance prefix for the cluster.");
  fs.Var(&controllers, "controllers",
         "A list of controllers to enable. '*' enables all on-by-default controllers, 'foo' enables the "
         "controller named 'foo', '-foo' disables the controller named 'foo'.\nAll controllers: cloud-node, "
         "cloud-node-lifecycle, route, service");
  fs.IntVar(&o.concurrentServiceSyncs, "concurrent-service-syncs", 1,
            "The number of services that are allowed to sync concurrently.");
  fs.DurationVar(&o.nodeMonitorPeriod, "node-monitor-period", 5s,
                 "The period for syncing NodeStatus in the cloud node lifecycle controller.");
  fs.DurationVar(&o.nodeSyncPeriod, "node-sync-period", 100s,
                 "The period for syncing the hosts of load balancers with the Nodes.");
  fs.DurationVar(&o.serviceRetryMin, "service-sync-retry-min", 5s,
                 "The first delay before a failed Service sync is retried; it doubles on every failure.");
  fs.DurationVar(&o.serviceRetryMax, "service-sync-retry-max", 300s,
                 "The longest delay before a failed Service sync is retried.");
  fs.BoolVar(&o.configureCloudRoutes, "configure-cloud-routes", true,
             "Should the route controller configure routes for the Nodes' pod CIDRs on the cloud provider. It "
             "runs only with a provider that offers routes; otherwise the route controller is skipped.");
  fs.StringVar(&o.resourceLock, "leader-elect-resource-lock", "leases",
               "The type of resource object that is used for locking during leader election.");
  fs.StringVar(&o.resourceName, "leader-elect-resource-name", "cloud-controller-manager",
               "The name of resource object that is used for locking during leader election.");
  fs.StringVar(&o.resourceNamespace, "leader-elect-resource-namespace", "kube-system",
               "The namespace of resource object that is used for locking during leader election.");
  fs.IntVar(&o.securePort, "secure-port", 10258,
            "The port on which to serve /healthz, /readyz and /metrics over HTTPS, to any client: no "
            "authentication or authorization. If 0, don't serve HTTPS at all.");
  fs.StringVar(&o.bindAddress, "bind-address", "0.0.0.0", "The IP address on which to listen for the --secure-port port.");
  fs.StringVar(&o.certDir, "cert-dir", "",
               "The directory where the TLS certs are located. If --tls-cert-file and --tls-private-key-file are "
               "provided, this flag will be ignored.");
  fs.StringVar(&o.tlsCertFile, "tls-cert-file", "",
               "File containing the default x509 Certificate for HTTPS. If not given, a self-signed certificate "
               "is generated in --cert-dir, or held in memory when --cert-dir is empty.");
  fs.StringVar(&o.tlsKeyFile, "tls-private-key-file", "", "File containing the default x509 private key matching --tls-cert-file.");
  o.client.AddFlags(fs, kube::FlagStyle::kControllerManager);
  o.election.AddFlags(fs, kube::FlagStyle::kControllerManager);
  fs.BoolVar(&o.version, "version", false, "Print version information and quit.");
}

std::string ListValue::String() const {
  std::string out;
  for (size_t i = 0; i < v_->size(); ++i) out += (i ? "," : "") + (*v_)[i];
  return out;
}

// Collects all problems before answering, so that one run shows the user everything to correct. A
// single problem comes back bare, two come back as "[first, second]".
base::Status Validate(const Options& o) {
  std::vector<std::string> errs;
  if (o.cloudProvider.empty()) errs.push_back("--cloud-provider cannot be empty");
  if (o.concurrentServiceSyncs < 1) errs.push_back("--concurrent-service-syncs must be at least 1");
  // The lock type counts only with election on; RunCommand builds a LeaseLock without looking at
  // this option again, which is why other values are refused here.
  if (o.election.enabled && o.resourceLock != "leases")
    errs.push_back(fmt::format("--leader-elect-resource-lock: {} is not supported (only \"leases\")", base::Quote(o.resourceLock)));
  if (o.securePort < 0 || o.securePort > 65535) errs.push_back("--secure-port must be between 0 and 65535");
  // Unequal emptiness means exactly one of the two was given. RunCommand relies on this and tests
  // only the certificate file before using both.
  if (o.tlsCertFile.empty() != o.tlsKeyFile.empty())
    errs.push_back("--tls-cert-file and --tls-private-key-file must be given together");
  // The names are checked here, so that RunCommand can use its own EnabledControllers result for
  // the same list without testing it.
  if (auto c = EnabledControllers(o.controllers); !c) errs.push_back(c.error().Message());
  if (errs.empty()) return base::Ok();
  if (errs.size() == 1) return base::Fail(errs[0]);
  return base::Fail(fmt::format("[{}]", fmt::join(errs, ", ")));
}

// A random identifier in the form of a version 4 UUID: the fixed 4 is the version, and the y
// position takes 8, 9, a or b as the variant requires. Masking a draw of 0 to 15 with 3 keeps
// those four equally likely; a draw of 14 gives index 2, hence "a".
std::string RandomID() {
  std::random_device rd;
  std::uniform_int_distribution<int> d(0, 15);
  std::string s = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
  for (auto& c : s) {
    if (c == 'x') c = "0123456789abcdef"[d(rd)];
    else if (c == 'y') c = "89ab"[d(rd) & 3];
  }
  return s;
}

std::string Hostname() {
  // The buffer is zeroed and its last byte withheld from gethostname, so the text stays terminated
  // even when a long name is cut.
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "localhost";
  return buf;
}

int CommandFailed(const std::string& message) {
  std::fprintf(stderr, "error: %s\n", message.c_str());
  return 1;
}

// Hands the status back rather than ending the process itself, so that an in-process caller of Run
// gets 255 as a return value. The log is flushed first because the caller may exit right away.
int Fatal(const std::string& message) {
  base::log::internal::EmitText(base::log::Severity::kFatal, 0, __FILE__, __LINE__, message);
  base::log::Flush();
  return 255;
}

// Runs the enabled controllers until ctx ends.
void RunControllers(const base::Context& ctx, const Options& o, const std::vector<std::string>& enabled,
                    const std::shared_ptr<Interface>& cloud,
                    const std::shared_ptr<ControllerClientBuilder>& builder) {
  // Comes before any controller is built, so the provider has its client builder by the time its
  // capabilities are asked for.
  cloud->Initialize(builder, ctx);
  auto informer_client = builder->Client("shared-informers");
  auto event_client = builder->Client("event-broadcaster");
  if (!informer_client || !event_client) {
    LOG_ERROR("error building controller clients: {}",
              (!informer_client ? informer_client.error() : event_client.error()).Message());
    // Returning early would look like a finished run to the caller; this path, like the normal
    // one, comes back only when ctx ends.
    ctx.WaitUntilDone();
    return;
  }
  kube::SharedInformerFactory informers(*informer_client, std::chrono::hours(12));
  auto broadcaster = kube::EventBroadcaster::New();
  broadcaster->StartLogging();
  broadcaster->StartRecordingToSink(std::make_shared<kube::ClientEventSink>(*event_client));

  // Owners of the controllers whose raw pointers the entries of `runs` capture. They are declared
  // after the informers and the broadcaster and so are destroyed before them. EnabledControllers
  // yields a name at most once, so no owner is overwritten while an entry still points at its old
  // controller.
  std::unique_ptr<ServiceController> service;
  std::unique_ptr<CloudNodeController> node;
  std::unique_ptr<CloudNodeLifecycleController> lifecycle;
  // Filled while the controllers are built and turned into threads only after informers.Start, so
  // no controller runs while another is still being set up.
  std::vector<std::function<void(const base::Context&)>> runs;
  for (const auto& name : enabled) {
    LOG_V(1, "Starting {}", base::Quote(name));
    bool started = false;
    if (name == "service") {
      ServiceControllerOptions so;
      so.clusterName = o.clusterName;
      so.workers = o.concurrentServiceSyncs;
      so.minRetryDelay = o.serviceRetryMin;
      so.maxRetryDelay = o.serviceRetryMax;
      so.nodeSyncPeriod = o.nodeSyncPeriod;
      auto client = builder->Client("service-controller");
      // A failed client is folded into the same result type as a failed New, leaving one error
      // branch for both. Such a failure drops this controller only; the loop goes on with the
      // rest.
      auto c = client ? ServiceController::New(cloud, *client, informers,
                                               broadcaster->NewRecorder({"service-controller", ""}), so)
                      : base::Result<std::unique_ptr<ServiceController>>(base::Fail(client.error()));
      if (!c) {
        LOG_ERROR("Failed to start service controller: {}", c.error().Message());
      } else {
        service = std::move(*c);
        runs.push_back([s = service.get()](const base::Context& x) { s->Run(x); });
        started = true;
      }
    } else if (name == "cloud-node") {
      auto client = builder->Client("node-controller");
      auto c = client ? CloudNodeController::New(cloud, *client, informers,
                                                 broadcaster->NewRecorder({"cloud-node-controller", ""}), {})
                      : base::Result<std::unique_ptr<CloudNodeController>>(base::Fail(client.error()));
      if (!c) {
        LOG_WARNING("failed to start cloud node controller: {}", c.error().Message());
      } else {
        node = std::move(*c);
        runs.push_back([n = node.get()](const base::Context& x) { n->Run(x); });
        started = true;
      }
    } else if (name == "cloud-node-lifecycle") {
      CloudNodeLifecycleControllerOptions lo;
      lo.nodeMonitorPeriod = o.nodeMonitorPeriod;
      auto client = builder->Client("node-lifecycle-controller");
      auto c = client ? CloudNodeLifecycleController::New(
                            cloud, *client, informers,
                            broadcaster->NewRecorder({"cloud-node-lifecycle-controller", ""}), lo)
                      : base::Result<std::unique_ptr<CloudNodeLifecycleController>>(base::Fail(client.error()));
      if (!c) {
        LOG_ERROR("failed to start cloud node lifecycle controller: {}", c.error().Message());
      } else {
        lifecycle = std::move(*c);
        runs.push_back([l = lifecycle.get()](const base::Context& x) { l->Run(x); });
        started = true;
      }
    } else if (name == "route") {
      if (!o.configureCloudRoutes) {
        LOG_INFO("Will not configure cloud provider routes, --configure-cloud-routes: false");
      } else if (auto [routes, ok] = cloud->Routes(); !ok) {
        LOG_WARNING("configure-cloud-routes is set, but cloud provider does not support routes. Will not "
                    "configure cloud provider routes.");
      } else {
        LOG_INFO("Will not configure cloud provider routes for allocate-node-cidrs: false, "
                 "--configure-cloud-routes: true.");
      }
    }
    if (!started) {
      LOG_WARNING("Skipping {}", base::Quote(name));
      continue;
    }
    LOG_INFO("Started {}", base::Quote(name));
  }
  // Started after the loop because the controllers' New functions are handed this factory and must
  // have had their turn with it first.
  informers.Start(ctx);
  std::vector<std::thread> threads;
  // Each thread takes its own copy of the function and of the context, as the loop variable is
  // gone before the thread needs it.
  for (auto& run : runs) threads.emplace_back([run, ctx] { run(ctx); });
  ctx.WaitUntilDone();
  // The joins keep the controllers alive until no thread uses them; the owners above are released
  // only when this function returns.
  for (auto& t : threads) t.join();
  // Informers stop before the controllers whose handlers they call go.
  informers.Shutdown();
  broadcaster->Shutdown();
}

// The program's flags, bound to the options they fill.
struct CommandLine {
  // The flags in `fs` point into `o` and `controllers`, and `controllers` points at o.controllers.
  // A copied or moved CommandLine would still write to the old object, so keep it where it was
  // built.
  base::flags::FlagSet fs;
  Options o;
  ListValue controllers{&o.controllers};
  base::log::LogFlags logf;

  explicit CommandLine(const std::string& program) : fs(program, base::flags::ErrorHandling::kContinueOnError) {
    // Makes "--cloud_provider" and "--cloud-provider" the same flag. It is set before the flags
    // are added, so that their names are registered under the same rule.
    fs.SetNormalizeFunc([](std::string_view name) {
      std::string n(name);
      std::replace(n.begin(), n.end(), '_', '-');
      return n;
    });
    AddFlags(fs, o, controllers);
    logf.AddKlogFlags(fs);
  }
  base::Status Parse(const std::vector<std::string>& args) { return fs.Parse(args); }
  // A word left after the flags is an error.
  base::Status NoArguments(const std::string& program) const {
    // Empty words are tolerated, as a script may pass an unset variable in quotes; one non-empty
    // word is enough to fail, and the message then lists all the words.
    for (const auto& a : fs.Args())
      if (!a.empty())
        return base::Fail(fmt::format("{} does not take any arguments, got [{}]", base::Quote(program),
                                      fmt::join(fs.Args(), " ")));
    return base::Ok();
  }
};

// The steps run from cheap and local to visible outside: nothing is contacted or listened on
// before the command line has passed its checks. `exitOnLostLease` tells whether losing the Lease
// ends the process or only this call.
int RunCommand(const std::string& program, const std::vector<std::string>& args,
               const CloudInitializer& cloudInitializer, const base::Context& ctx, bool exitOnLostLease) {
  CommandLine cl(program);
  auto& fs = cl.fs;
  auto& o = cl.o;
  auto& logf = cl.logf;
  if (auto st = cl.Parse(args); !st) {
    // Asking for help also arrives as an error from Parse, but counts as success.
    if (st.error().SameAs(base::flags::ErrHelp())) return 0;
    return CommandFailed(st.error().Message());
  }
  // Handled before the stray-word check and Validate, so that "--version" works alone, without the
  // otherwise required --cloud-provider.
  if (o.version) {
    std::printf("%s\n", base::build::Summary(program).c_str());
    std::fflush(stdout);
    return 0;
  }
  if (auto st = cl.NoArguments(program); !st) return CommandFailed(st.error().Message());
  // Must come before the first log line, or the build and flag lines below would not follow the
  // logging flags.
  if (auto st = logf.Apply(program); !st) return CommandFailed(st.error().Message());
  LOG_INFO("Build: {}", base::build::Summary(program));
  fs.VisitAll([](const base::flags::Flag& f) {
    LOG_V(1, "FLAG: --{}={}", f.name, base::Quote(f.value->String()));
  });
  if (auto st = Validate(o); !st) return CommandFailed(st.error().Message());
  // Not tested for an error here: Validate has just accepted the same list, which is what makes
  // the later *enabled valid.
  auto enabled = EnabledControllers(o.controllers);

  auto rest = o.client.Build();
  if (!rest) return CommandFailed(rest.error().Message());
  // Has to happen before the builder is made, since the builder keeps its own copy of the
  // configuration and would not see a later change.
  if (!o.master.empty()) rest->host = o.master;
  auto builder = std::make_shared<SimpleControllerClientBuilder>(*rest);

  // Serving certificate. Without files or a directory it is held in memory only, so that a
  // read-only root filesystem needs no writable volume.
  std::optional<base::http::TlsFiles> tls;
  if (o.securePort != 0) {
    if (!o.tlsCertFile.empty()) {
      tls = base::http::TlsFiles{o.tlsCertFile, o.tlsKeyFile};
    } else if (!o.certDir.empty()) {
      if (auto st = internal::EnsureSelfSignedCert(o.certDir, "cloud-controller-manager", "localhost"); !st)
        return CommandFailed(fmt::format("error creating self-signed certificates: {}", st.error().Message()));
      // Both paths use the name given to EnsureSelfSignedCert as their stem. With
      // --cert-dir=/certs they are /certs/cloud-controller-manager.crt and
      // /certs/cloud-controller-manager.key.
      tls = base::http::TlsFiles{o.certDir + "/cloud-controller-manager.crt",
                                 o.certDir + "/cloud-controller-manager.key"};
    } else {
      auto pair = internal::GenerateSelfSignedCert("localhost");
      if (!pair)
        return CommandFailed(fmt::format("error creating self-signed certificates: {}", pair.error().Message()));
      tls = base::http::TlsFiles{};
      tls->cert_pem = std::move(pair->cert_pem);
      tls->key_pem = std::move(pair->key_pem);
    }
  }

  CompletedConfig cc{o.cloudProvider, o.cloudConfig, o.clusterName, builder};
  // Runs ahead of the listener and the election, so a provider that cannot be built ends the
  // program without ever holding the Lease.
  auto cloud = cloudInitializer(cc);
  if (!cloud) return Fatal(cloud.error().Message());
  // A null provider without an error is a possible answer, for example from InitCloudProvider with
  // the name "external", and RunControllers dereferences the pointer unchecked.
  if (!*cloud) return Fatal("Cloud provider is nil");

  // One registry per call, so that a second in-process run registers its gauges afresh; /metrics
  // joins it with the process-wide default registry.
  auto registry = std::make_shared<base::metrics::Registry>();
  auto leader_status = base::metrics::NewGaugeVec(
      {.name = "leader_election_master_status",
       .help = "Gauge of if the reporting system is master of the relevant lease, 0 indicates backup, 1 indicates master.",
       .labels = {"name"}});
  (void)registry->Register(leader_status);
  for (auto& c : base::metrics::NewProcessCollectors()) (void)registry->Register(std::move(c));
  // Creates the labelled series at 0, so a standby reports itself as such before any election
  // callback has run.
  leader_status->WithLabelValues({o.resourceName}).Set(0);

  auto watchdog = std::make_shared<kube::HealthzAdaptor>(20s);
  auto mux = std::make_shared<base::http::Mux>();
  // Copied into the /healthz handler: without election there is no Lease to watch and the check
  // passes at once. /readyz answers "ok" on a standby too, since it does not depend on leading.
  bool elect = o.election.enabled;
  (void)mux->Handle("/healthz", [watchdog, elect](const base::http::Request&, base::http::Response& r) {
    base::Status st = elect ? watchdog->Check() : base::Ok();
    if (st) {
      r.body = "ok";
      return;
    }
    // The cause goes to the log only; the response says just that the leader election check
    // failed, as the endpoint answers clients without authentication.
    LOG_INFO("healthz check failed: leaderElection: {}", st.error().Message());
    r.status = 500;
    r.body = "[+]ping ok\n[-]leaderElection failed: reason withheld\nhealthz check failed\n";
  });
  (void)mux->Handle("/readyz", [](const base::http::Request&, base::http::Response& r) { r.body = "ok"; });
  (void)mux->Handle("/metrics", base::http::MetricsHandler([registry] {
    return base::metrics::GatherAll({registry.get(), &base::metrics::DefaultRegistry()});
  }));
  std::unique_ptr<base::http::Server> server;
  if (o.securePort != 0) {
    std::string addr = o.bindAddress.find(':') != std::string::npos ? "[" + o.bindAddress + "]" : o.bindAddress;
    auto srv = base::http::Server::Listen(fmt::format("{}:{}", addr, o.securePort), mux, tls);
    if (!srv) return CommandFailed(fmt::format("failed to create listener: {}", srv.error().Message()));
    server = std::move(*srv);
    LOG_INFO("Serving securely on {}", server->Address());
    // Serving begins before the election, so probes and metrics are answered while this process is
    // still waiting for the Lease. ErrServerClosed is the normal end after Shutdown and is not
    // logged.
    server->Start([](base::Status st) {
      if (!st && !st.error().SameAs(base::http::ErrServerClosed()))
        LOG_ERROR("serving diagnostics failed: {}", st.error().Message());
    });
  }

  // Captures locals of this function by reference, as the election callbacks below do, so none of
  // them may still be running when the function returns.
  auto run = [&](const base::Context& c) { RunControllers(c, o, *enabled, *cloud, builder); };
  if (!o.election.enabled) {
    // Blocks on the calling thread until ctx ends.
    run(ctx);
    return 0;
  }

  auto le_client = builder->Client("leader-election");
  if (!le_client) return CommandFailed(le_client.error().Message());
  // The random part tells apart two processes on one host, and a restarted process from its
  // predecessor, which the host name alone could not.
  std::string id = Hostname() + "_" + RandomID();
  // The election needs a broadcaster of its own: the one for the controllers exists only inside
  // RunControllers, that is, after the Lease has been won.
  auto le_broadcaster = kube::EventBroadcaster::New();
  le_broadcaster->StartRecordingToSink(std::make_shared<kube::ClientEventSink>(*le_client));
  auto lock = std::make_shared<kube::LeaseLock>(*le_client, o.resourceNamespace, o.resourceName, id,
                                                le_broadcaster->NewRecorder({program, ""}));
  // Set by the stop callback and read after the elector's Run has returned, to choose between
  // status 1 and 0.
  std::atomic<bool> lost{false};
  kube::LeaderElectionConfig lc;
  lc.lock = lock;
  lc.lease_duration = o.election.leaseDuration;
  lc.renew_deadline = o.election.renewDeadline;
  lc.retry_period = o.election.retryPeriod;
  lc.watchdog = watchdog;
  lc.name = o.resourceName;
  // `c` is the context handed over by the elector, not the caller's `ctx`; the controllers stop
  // when it ends.
  lc.callbacks.on_started_leading = [&](const base::Context& c) {
    leader_status->WithLabelValues({o.resourceName}).Set(1);
    run(c);
  };
  lc.callbacks.on_stopped_leading = [&] {
    leader_status->WithLabelValues({o.resourceName}).Set(0);
    // Leadership also ends when the caller ends ctx. That is an orderly stop, so it is neither
    // logged as a loss nor turned into status 1.
    if (!ctx.Done()) {
      LOG_ERROR("leaderelection lost");
      // Another process leads now: stop at once rather than finish calls in flight.
      if (exitOnLostLease) base::log::FlushAndExit(1);
      lost = true;
    }
  };
  auto le = kube::LeaderElector::New(std::move(lc));
  if (!le) return CommandFailed(fmt::format("couldn't create leader elector: {}", le.error().Message()));
  // Must precede the elector's Run, so that /healthz watches this elector from the start of the
  // election.
  watchdog->SetLeaderElection(*le);
  (*le)->Run(ctx);
  // The elector goes before the broadcaster that its lock's recorder reports to is shut down.
  le->reset();
  le_broadcaster->Shutdown();
  if (server) server->Shutdown();
  if (lost) {
    base::log::Flush();
    return 1;
  }
  return 0;
}

}  // namespace

// Works in two passes: the first refuses unknown names, the second decides each known controller
// by itself. Walking `known` on the outside makes the start order that of DefaultControllers
// whatever the order in `list`, and yields no duplicates. An empty list selects nothing.
base::Result<std::vector<std::string>> EnabledControllers(const std::vector<std::string>& list) {
  const auto& known = DefaultControllers();
  for (const auto& item : list) {
    std::string name = item.starts_with("-") ? item.substr(1) : item;
    if (name == "*" || item.empty()) continue;
    if (std::find(known.begin(), known.end(), name) == known.end())
      return base::Fail(fmt::format("{} is not in the list of known controllers", base::Quote(name)));
  }
  std::vector<std::string> out;
  for (const auto& name : known) {
    // Exact mentions take effect in list order, so "route,-route" ends off and "-route,route" ends
    // on. "*" looks for "-name" in the whole list, not just before itself: "*,-route" and
    // "-route,*" both give cloud-node, cloud-node-lifecycle and service.
    bool on = false;
    for (const auto& item : list) {
      if (item == name) on = true;
      else if (item == "-" + name) on = false;
      else if (item == "*") on = on || std::find(list.begin(), list.end(), "-" + name) == list.end();
    }
    if (on) out.push_back(name);
  }
  return out;
}

base::Status CheckCommandLine(const std::string& program, const std::vector<std::string>& args) {
  // A CommandLine of its own is filled and dropped; the logging flags are parsed but not applied,
  // so the caller's logging stays as it was.
  CommandLine cl(program);
  cl.fs.SetOutput([](std::string_view) {});
  cl.fs.SetErrorOutput([](std::string_view) {});
  cl.fs.SetUsage([] {});  // nothing is written: the usage text need not be built
  // A request for help comes back as the ErrHelp error here, where RunCommand turns it into status
  // 0.
  if (auto st = cl.Parse(args); !st) return st;
  // Same order as in RunCommand: with --version, stray words and invalid options are not looked
  // at.
  if (cl.o.version) return base::Ok();
  if (auto st = cl.NoArguments(program); !st) return st;
  return Validate(cl.o);
}

int Run(const std::string& program, const std::vector<std::string>& args, const CloudInitializer& cloudInitializer,
        const base::Context& ctx) {
  // The false keeps the hosting process alive when the Lease is lost.
  return RunCommand(program, args, cloudInitializer, ctx, false);
}

int Run(int argc, char** argv, const CloudInitializer& cloudInitializer) {
  // Only the last path component is used, so "/usr/bin/manager" shows as "manager" in messages;
  // the fixed name covers an empty argv.
  std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "cloud-controller-manager";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // The background context is never cancelled, so with election on, a lost Lease ends the process
  // inside RunCommand.
  int code = RunCommand(program, args, cloudInitializer, base::Context::Background(), true);
  base::log::Flush();
  return code;
}

}  // namespace cloudprovider::app
