// tarnwick: binds VolumeSnapshots to VolumeSnapshotContents, creating contents for snapshots
// of claims and tearing both down in order.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/build_info.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/log_flags.h"
#include "base/metrics.h"
#include "base/signals.h"
#include "base/strconv.h"
#include "kube/cache.h"
#include "kube/client.h"
#include "kube/config.h"
#include "kube/controller_flags.h"
#include "kube/errors.h"
#include "kube/ratelimit.h"
#include "snapshot/client/errors.h"
#include "snapshot/client/informers.h"
#include "snapshot/client/register.h"
#include "snapshot/client/rest.h"
#include "snapshot/pkg/common-controller/frame.h"
#include "snapshot/pkg/leaderelection/leader_election.h"
#include "snapshot/pkg/metrics/metrics.h"

namespace {

using namespace tarnwick;
using std::chrono::nanoseconds;

const char* const version = "v6.3.0";

// Receives the parsed command line. The durations are zero until the flags are bound and parsed;
// their working defaults are the ones given in AddFlags.
struct Settings {
  kube::ClientFlags client;
  nanoseconds resyncPeriod{};
  bool showVersion = false;
  int threads = 10;
  kube::LeaderElectionFlags election;
  std::string leaderElectionNamespace;
  std::string httpEndpoint;
  std::string metricsPath;
  nanoseconds retryIntervalStart{}, retryIntervalMax{};
  bool enableDistributedSnapshotting = false;
  bool preventVolumeModeConversion = false;
  nanoseconds retryCRDIntervalMax{};
};

// The flags are bound to the addresses of members of s, so s has to stay in place until parsing is
// done, and its values mean something only after that.
void AddFlags(base::flags::FlagSet& fs, Settings& s) {
  using namespace std::chrono_literals;
  s.client.AddFlags(fs, kube::FlagStyle::kSidecar);
  s.election.AddFlags(fs, kube::FlagStyle::kSidecar);
  fs.DurationVar(&s.resyncPeriod, "resync-period", 15min, "Resync interval of the controller.");
  fs.BoolVar(&s.showVersion, "version", false, "Show version.");
  fs.IntVar(&s.threads, "worker-threads", 10, "Number of worker threads.");
  fs.StringVar(&s.leaderElectionNamespace, "leader-election-namespace", "",
               "The namespace where the leader election resource exists. Defaults to the pod namespace if not set.");
  fs.StringVar(&s.httpEndpoint, "http-endpoint", "",
               "The TCP network address where the HTTP server for diagnostics, including metrics, will listen "
               "(example: :8080). The default is empty string, which means the server is disabled.");
  fs.StringVar(&s.metricsPath, "metrics-path", "/metrics",
               "The HTTP path where prometheus metrics will be exposed. Default is `/metrics`.");
  fs.DurationVar(&s.retryIntervalStart, "retry-interval-start", 1s,
                 "Initial retry interval of failed volume snapshot creation or deletion. It doubles with each "
                 "failure, up to retry-interval-max. Default is 1 second.");
  fs.DurationVar(&s.retryIntervalMax, "retry-interval-max", 5min,
                 "Maximum retry interval of failed volume snapshot creation or deletion. Default is 5 minutes.");
  fs.BoolVar(&s.enableDistributedSnapshotting, "enable-distributed-snapshotting", false,
             "Enables each node to handle snapshotting for the local volumes created on that node");
  fs.BoolVar(&s.preventVolumeModeConversion, "prevent-volume-mode-conversion", false,
             "Prevents an unauthorised user from modifying the volume mode when creating a PVC from an existing "
             "VolumeSnapshot.");
  fs.DurationVar(&s.retryCRDIntervalMax, "retry-crd-interval-max", 5s,
                 "Maximum retry interval to wait for CRDs to appear. The default is 5 seconds.");
}

// The metrics handler's error log.
class promklog : public metrics::ErrorLogger {
 public:
  // The line is passed as an argument and not as the format string, so braces inside it are
  // printed as they are.
  void Println(const std::string& line) override { LOG_ERROR("{}", line); }
};

// The metrics manager's router view of the diagnostics mux. The metrics path also serves the
// process's own series and those of the work queues and API clients.
class MuxServer : public metrics::Server {
 public:
  explicit MuxServer(base::http::Mux& mux) : mux_(mux) {
    for (auto& c : base::metrics::NewProcessCollectors(/*withStartTime=*/false)) (void)process_->Register(std::move(c));
  }
  base::Status Handle(const std::string& path, metrics::HttpHandler handler) override {
    // The handler captures the registry by shared pointer and not this object, because the mux
    // keeps the handler long after the MuxServer, a short-lived local in main, has been destroyed.
    return mux_.Handle(path, [handler, process = process_](const base::http::Request&, base::http::Response& resp) {
      auto r = handler();
      resp.status = r.status;
      resp.content_type = r.contentType;
      resp.body = std::move(r.body);
      // The extra series are appended only to a successful page; an error response keeps just its
      // own text.
      if (r.status == 200) resp.body += base::metrics::GatherAll({process.get(), &base::metrics::DefaultRegistry()});
    });
  }

 private:
  base::http::Mux& mux_;
  std::shared_ptr<base::metrics::Registry> process_ = std::make_shared<base::metrics::Registry>();
};

// Why a wait whose last attempt failed listing `what` with `err` ran out, and what to do about
// it, when the API server could not be reached, does not serve the resource or refuses to list
// it; empty for any other answer.
std::string waitFailureCause(const char* what, const base::Error& err) {
  // The snapshot client turns the reasons it knows into kinds of its own; others stay API errors.
  const bool notFound = apierrors::IsNotFound(err) || kube::IsNotFound(err);
  // An API error or a known reason proves that a server replied. Anything else is taken below as a
  // failure to reach it.
  const bool answered = kube::IsApiError(err) || apierrors::ReasonOf(err) != apierrors::Reason::kUnknown;
  if (notFound) {
    return fmt::format("the API server does not serve v1 {} of {} ({}); apply deploy/snapshot-crds.yaml", what,
                       v1::GroupName, err.Message());
  }
  if (kube::IsForbidden(err)) {
    return fmt::format(
        "the API server refused to list v1 {} ({}); grant the user of --kubeconfig, or the Pod's service "
        "account, list and watch on the {} resources (deploy/tarnwick.yaml)",
        what, err.Message(), v1::GroupName);
  }
  // Must come after the two specific cases. Some other reply, such as an internal server error,
  // gives no cause, because the advice about connectivity would mislead.
  if (answered) return "";
  return fmt::format(
      "the API server could not be reached ({}); check the server of --kubeconfig, or the in-cluster "
      "configuration",
      err.Message());
}

// Lists the three kinds until all succeed, with 100 ms growing by 1.5 between attempts.
base::Status ensureCustomResourceDefinitionsExist(clientset::Clientset& client, nanoseconds retryCRDIntervalMax) {
  long long maxMs = std::chrono::duration_cast<std::chrono::milliseconds>(retryCRDIntervalMax).count();
  // The floor of 100 ms keeps the logarithm below from going negative, or from being taken of
  // zero.
  if (maxMs < 100) maxMs = 100;
  // Counts how many growth factors of 1.5 lead from 100 ms to the maximum. For the default 5000
  // ms, ln(50) / ln(1.5) is about 9.65, so 10 attempts are made with 9 sleeps between them, from
  // 100 ms up to about 2.56 s and about 7.5 s in total. The flag thus bounds the single delay, not
  // the whole wait.
  int steps = static_cast<int>(std::ceil(std::log(static_cast<double>(maxMs) / 100.0) / std::log(1.5)));
  // At exactly 100 ms the formula yields 0. At least one attempt is needed, also because the code
  // after the loop dereferences last, which only a failed attempt fills.
  if (steps < 1) steps = 1;
  const auto ctx = base::Context::Background();
  // The last failure: the list and its error.
  const char* lastWhat = "";
  std::optional<base::Error> last;
  // Returns false so that the condition can record a failure and report it in one statement.
  // Keeping only the pointer in lastWhat works because the callers pass string literals.
  auto failed = [&](const char* what, const base::Error& err) {
    LOG_ERROR("Failed to list v1 {} with error={}", what, err.Message());
    lastWhat = what;
    last = err;
    return false;
  };
  // Stops at the first kind that cannot be listed, so a missing later kind shows up in the log
  // only once the earlier ones succeed. Each attempt starts again from the first kind.
  auto condition = [&] {
    if (auto l = client.SnapshotV1().VolumeSnapshots("")->List(ctx, {}); !l) return failed("volumesnapshots", l.error());
    if (auto l = client.SnapshotV1().VolumeSnapshotClasses()->List(ctx, {}); !l) {
      return failed("volumesnapshotclasses", l.error());
    }
    if (auto l = client.SnapshotV1().VolumeSnapshotContents()->List(ctx, {}); !l) {
      return failed("volumesnapshotcontents", l.error());
    }
    return true;
  };
  double delayNs = 100e6;
  for (int i = 0; i < steps; ++i) {
    if (condition()) return base::Ok();
    // No sleep after the last attempt, since nothing would follow it.
    if (i + 1 == steps) break;
    std::this_thread::sleep_for(nanoseconds(static_cast<long long>(delayNs)));
    delayNs = std::floor(delayNs * 1.5);
  }
  // The cause goes on a line of its own, so that the wait's error stays its own text.
  if (auto cause = waitFailureCause(lastWhat, *last); !cause.empty()) {
    LOG_ERROR("The snapshot resources could not be listed: {}", cause);
  }
  return base::Fail("timed out waiting for the condition");
}

// SIGINT wakes the run function through a pipe; the handler stays installed afterwards.
int interruptPipe[2] = {-1, -1};
// Does nothing but write, which is allowed inside a signal handler, unlike logging or locking. The
// result can be ignored: if the pipe is full, there are already bytes waiting to wake the reader.
void onInterrupt(int) {
  char c = 1;
  ssize_t n = write(interruptPipe[1], &c, 1);
  (void)n;
}
// Before the controller starts: an interrupt once it runs must reach waitForInterrupt.
void catchInterrupts() {
  // Makes repeated calls harmless: the run function calls this early and waitForInterrupt calls it
  // again. A second pipe would lose an interrupt already stored in the first.
  if (interruptPipe[0] >= 0) return;
  if (pipe(interruptPipe) != 0) LOG_FATAL("cannot create the interrupt pipe: {}", std::strerror(errno));
  // Only the write end is non-blocking, so the handler can never hang on a full pipe, while the
  // reader still sleeps until a byte arrives.
  fcntl(interruptPipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}
void waitForInterrupt() {
  catchInterrupts();
  char c;
  // The handler is installed without SA_RESTART, so the signal itself can break off the read with
  // EINTR. The loop then reads again and finds the byte the handler wrote.
  while (read(interruptPipe[0], &c, 1) < 0 && errno == EINTR) {
  }
}

// Being noreturn matters to main: the code after a failed check dereferences the config and
// clients without testing them again.
[[noreturn]] void exitWith(int status) { base::log::FlushAndExit(status); }

}  // namespace

int main(int argc, char** argv) {
  // Until the run function catches SIGINT, it ends the process as the other termination
  // signals do, also as PID 1; the Lease is left to run out.
  base::EndOnTerminationSignals();
  // With kExitOnError a bad command line ends the process inside Parse, which is why its result is
  // discarded below.
  base::flags::FlagSet fs(argv[0], base::flags::ErrorHandling::kExitOnError);
  Settings s;
  AddFlags(fs, s);
  base::log::LogFlags logf;
  logf.logtostderr = true;
  logf.AddKlogFlags(fs);
  (void)fs.Parse(argc, argv);

  if (s.showVersion) {
    std::printf("%s %s\n", argv[0], version);
    std::fflush(stdout);
    exitWith(0);
  }
  // Logging is not set up if this fails, so the message goes straight to stderr.
  if (auto st = logf.Apply("tarnwick"); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    exitWith(2);
  }
  LOG_INFO("Version: {}", version);
  LOG_INFO("Build: {}", base::build::Summary("tarnwick"));

  auto config = s.client.Build();
  if (!config) {
    LOG_ERROR("{}", config.error().Message());
    exitWith(1);
  }

  auto kubeClient = kube::Clientset::NewForConfig(*config);
  if (!kubeClient) {
    LOG_ERROR("{}", kubeClient.error().Message());
    exitWith(1);
  }
  auto snapClient = clientset::Clientset::NewForConfig(*config);
  if (!snapClient) {
    LOG_ERROR("Error building snapshot clientset: {}", snapClient.error().Message());
    exitWith(1);
  }

  // The factories only collect informers at this point. Nothing is watched until the run function
  // starts them, so the informers needed are requested before that.
  auto factory = std::make_shared<informers::SharedInformerFactory>(*snapClient, s.resyncPeriod);
  auto coreFactory = std::make_shared<kube::SharedInformerFactory>(*kubeClient, s.resyncPeriod);
  std::shared_ptr<controller::NodeInformer> nodeInformer;
  // Stays null when distributed snapshotting is off, and the controller is handed that null
  // pointer.
  if (s.enableDistributedSnapshotting) nodeInformer = coreFactory->InformerFor<kube::Node>();

  std::shared_ptr<metrics::MetricsManager> metricsManager = metrics::NewMetricsManager();
  auto mux = std::make_shared<base::http::Mux>();

  if (!s.httpEndpoint.empty()) {
    MuxServer server(*mux);
    base::Status st = base::Ok();
    // The health check is added to the same mux much later, after the controller has been built.
    // Testing for the clash here turns it into an early, clear error.
    if (s.election.enabled && s.metricsPath == leaderelection::healthCheckPath) {
      st = base::Fail(fmt::format("pattern {} is taken by the leader-election health check", s.metricsPath));
    } else {
      st = metricsManager->PrepareMetricsPath(server, s.metricsPath, std::make_shared<promklog>());
    }
    if (!st) {
      LOG_ERROR("Failed to prepare metrics path: {}", st.error().Message());
      exitWith(1);
    }
    LOG_INFO("Metrics path successfully registered at {}", s.metricsPath);
  }

  (void)v1::AddToScheme(v1::SharedScheme());

  LOG_V(2, "Start NewCSITarnwick with kubeconfig [{}] resyncPeriod [{}]", s.client.kubeconfig,
        base::FormatDuration(s.resyncPeriod));

  auto snapshots = factory->Snapshot().V1().VolumeSnapshots();
  auto contents = factory->Snapshot().V1().VolumeSnapshotContents();
  auto classes = factory->Snapshot().V1().VolumeSnapshotClasses();
  auto pvcInformer = coreFactory->InformerFor<kube::PersistentVolumeClaim>();

  // Snapshots and contents get separate limiters, so failures of one kind do not lengthen the
  // delays of the other. With the default flags an item waits 1 s, 2 s, 4 s and so on up to 256 s,
  // then 300 s each time.
  auto snapshotRateLimiter =
      std::make_unique<kube::ItemExponentialFailureRateLimiter>(s.retryIntervalStart, s.retryIntervalMax);
  auto contentRateLimiter =
      std::make_unique<kube::ItemExponentialFailureRateLimiter>(s.retryIntervalStart, s.retryIntervalMax);

  // The metrics manager is passed as a raw pointer, so the shared pointer in main has to live as
  // long as the controller. The limiters are moved in and are empty here afterwards.
  auto ctrl = controller::NewCSISnapshotCommonController(
      *snapClient, *kubeClient, snapshots, contents, classes, pvcInformer, nodeInformer, metricsManager.get(),
      s.resyncPeriod, std::move(snapshotRateLimiter), std::move(contentRateLimiter),
      s.enableDistributedSnapshotting, s.preventVolumeModeConversion);

  // Has to succeed before the run function starts the informers, which list and watch these same
  // resources.
  if (auto st = ensureCustomResourceDefinitionsExist(**snapClient, s.retryCRDIntervalMax); !st) {
    LOG_ERROR("Exiting due to failure to ensure CRDs exist during startup: {}", st.error().Message());
    exitWith(1);
  }

  const int threads = s.threads;
  // The run function holds only this raw pointer; ctrl remains the owner and must outlive each
  // call of it.
  controller::CommonController* c = ctrl.get();
  auto run = [factory, coreFactory, c, threads](const base::Context&) {
    catchInterrupts();
    auto [stopCh, stop] = base::Context::Background().WithCancel();
    factory->Start(stopCh);
    coreFactory->Start(stopCh);
    // Run gets a thread of its own so that this one can block on the interrupt pipe. The order
    // afterwards matters: joining before the stop would wait forever for a Run that nobody has
    // told to end.
    std::thread runner([c, threads, stopCh = stopCh] { c->Run(threads, stopCh); });
    waitForInterrupt();
    stop();
    // Run returns at once after the stop; its workers end on their own.
    runner.join();
  };

  std::unique_ptr<base::http::Server> srv;
  // The server starts before the leader election, so a replica that is still waiting for the lease
  // already answers metrics requests.
  if (!s.httpEndpoint.empty()) {
    auto listened = base::http::Server::Listen(s.httpEndpoint, mux);
    if (!listened) {
      LOG_FATAL("failed to listen on address[{}], error[{}]", s.httpEndpoint, listened.error().Message());
    }
    srv = std::move(*listened);
    const std::string endpoint = s.httpEndpoint, path = s.metricsPath;
    srv->Start([endpoint, path](base::Status st) {
      // ErrServerClosed is the normal result of the Shutdown at the end of main and must not be
      // treated as fatal.
      if (!st && !st.error().Is(base::http::ErrServerClosed())) {
        LOG_FATAL("failed to start endpoint at:{}/{}, error: {}", endpoint, path, st.error().Message());
      }
    });
    LOG_INFO("Metrics http server successfully started on {}, {}", s.httpEndpoint, s.metricsPath);
  }

  if (s.election.enabled) {
    auto leClientset = kube::Clientset::NewForConfig(*config);
    if (!leClientset) LOG_FATAL("failed to create leaderelection client: {}", leClientset.error().Message());
    auto le = leaderelection::NewLeaderElection(*leClientset, "tarnwick-leader", run);
    // Without an endpoint no server uses the mux, so a health check registered there could not be
    // reached.
    if (!s.httpEndpoint.empty()) {
      if (auto st = le.PrepareHealthCheck(*mux, std::chrono::seconds(20)); !st) {
        LOG_FATAL("failed to initialize leader election: {}", st.error().Message());
      }
    }
    if (!s.leaderElectionNamespace.empty()) le.WithNamespace(s.leaderElectionNamespace);
    le.WithLeaseDuration(s.election.leaseDuration)
        .WithRenewDeadline(s.election.renewDeadline)
        .WithRetryPeriod(s.election.retryPeriod);
    if (auto st = le.Run(); !st) LOG_FATAL("failed to initialize leader election: {}", st.error().Message());
    // The elector returns only when its context ends, which never happens here.
    exitWith(0);
  }

  // Without leader election this blocks the main thread until SIGINT. The HTTP server is shut down
  // only afterwards, so metrics stay available while the controller stops.
  run(base::Context::Background());
  if (srv) {
    srv->Shutdown();
    LOG_INFO("Metrics server successfully shutdown");
  }
  exitWith(0);
}
