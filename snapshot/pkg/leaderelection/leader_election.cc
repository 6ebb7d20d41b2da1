/*
 * Runs a function while this process holds a Kubernetes Lease. The With... setters only store
 * settings; Run fills in a missing identity and namespace, builds the lock and the elector from
 * them, and blocks while campaigning and leading. PrepareHealthCheck has to come before Run, which
 * hands the adaptor it creates to the elector as watchdog and connects the two.
 */
#include "snapshot/pkg/leaderelection/leader_election.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/log.h"

namespace tarnwick::leaderelection {

leaderElection::leaderElection(std::shared_ptr<kube::Clientset> client, std::string lockName, RunFunc runFunc)
    : client_(std::move(client)), lockName_(std::move(lockName)), runFunc_(std::move(runFunc)) {}

leaderElection NewLeaderElection(std::shared_ptr<kube::Clientset> client, std::string lockName, RunFunc runFunc) {
  return leaderElection(std::move(client), std::move(lockName), std::move(runFunc));
}

// Like the other setters, returns a reference to this object for chaining, so a chain started on a
// temporary must not be kept by reference.
leaderElection& leaderElection::WithNamespace(std::string ns) {
  namespace_ = std::move(ns);
  return *this;
}
leaderElection& leaderElection::WithIdentity(std::string identity) {
  identity_ = std::move(identity);
  return *this;
}
leaderElection& leaderElection::WithLeaseDuration(std::chrono::nanoseconds d) {
  leaseDuration_ = d;
  return *this;
}
leaderElection& leaderElection::WithRenewDeadline(std::chrono::nanoseconds d) {
  renewDeadline_ = d;
  return *this;
}
leaderElection& leaderElection::WithRetryPeriod(std::chrono::nanoseconds d) {
  retryPeriod_ = d;
  return *this;
}
leaderElection& leaderElection::WithContext(base::Context ctx) {
  ctx_ = std::move(ctx);
  return *this;
}
leaderElection& leaderElection::WithOnStoppedLeading(std::function<void()> fn) {
  onStopped_ = std::move(fn);
  return *this;
}
leaderElection& leaderElection::WithBroadcaster(std::shared_ptr<kube::EventBroadcaster> b) {
  broadcaster_ = std::move(b);
  return *this;
}

base::Status leaderElection::PrepareHealthCheck(base::http::Mux& mux, std::chrono::nanoseconds timeout) {
  healthCheck_ = std::make_shared<kube::HealthzAdaptor>(timeout);
  auto check = healthCheck_;
  // The handler holds its own share of the adaptor and not `this`, so it stays valid on the mux
  // after this object is gone.
  return mux.Handle(healthCheckPath, [check](const base::http::Request&, base::http::Response& resp) {
    auto st = check->Check();
    if (st) {
      resp.status = 200;
      resp.body = "ok";
    } else {
      resp.status = 500;
      resp.body = fmt::format("internal server error: {}", st.error().Message());
    }
  });
}

base::Status leaderElection::Run() {
  if (identity_.empty()) {
    auto id = defaultLeaderElectionIdentity();
    if (!id) return base::Fail(fmt::format("error getting the default leader identity: {}", id.error().Message()));
    identity_ = *id;
  }
  if (namespace_.empty()) namespace_ = inClusterNamespace();

  auto broadcaster = broadcaster_;
  if (!broadcaster) {
    broadcaster = kube::EventBroadcaster::New();
    broadcaster->StartRecordingToSink(std::make_shared<kube::ClientEventSink>(client_));
  }
  auto recorder = broadcaster->NewRecorder(kube::EventSource{lockName_ + "/" + identity_, ""});
  // The lock gets the sanitized names, while the event source above and Identity() keep the raw
  // ones: identity "node.1" appears in the Lease as "node-1".
  auto lock = std::make_shared<kube::LeaseLock>(client_, namespace_, sanitizeName(lockName_),
                                                sanitizeName(identity_), recorder);

  kube::LeaderElectionConfig cfg;
  cfg.lock = lock;
  cfg.lease_duration = leaseDuration_;
  cfg.renew_deadline = renewDeadline_;
  cfg.retry_period = retryPeriod_;
  cfg.watchdog = healthCheck_;
  // When the context ends the Lease is not given up, so other candidates wait for it to expire, 15
  // s by default.
  cfg.release_on_cancel = false;
  RunFunc run = runFunc_;
  cfg.callbacks.on_started_leading = [run](const base::Context& ctx) {
    LOG_V(2, "became leader, starting");
    run(ctx);
  };
  auto stopped = onStopped_;
  cfg.callbacks.on_stopped_leading = [stopped] {
    if (stopped) {
      stopped();
      return;
    }
    LOG_FATAL("stopped leading");
  };
  cfg.callbacks.on_new_leader = [](const std::string& id) {
    LOG_V(3, "new leader detected, current leader: {}", id);
  };
  auto le = kube::LeaderElector::New(std::move(cfg));
  if (!le) return std::unexpected(le.error());
  // Must precede the elector's Run, which blocks; afterwards the health check would be connected
  // too late to watch the renewals.
  if (healthCheck_) healthCheck_->SetLeaderElection(*le);
  (*le)->Run(ctx_);
  return base::Ok();
}

std::string inClusterNamespace(const std::string& namespaceFile) {
  // A variable that is set but empty counts as unset.
  if (const char* ns = std::getenv("POD_NAMESPACE"); ns && *ns) return ns;
  std::ifstream in(namespaceFile);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    // A file holding only whitespace falls through to "default". For " kube\n", b is 1 and e is 4,
    // giving 4 characters.
    if (b != std::string::npos) {
      auto e = s.find_last_not_of(ws);
      return s.substr(b, e - b + 1);
    }
  }
  return "default";
}

base::Result<std::string> defaultLeaderElectionIdentity() {
  // In a Pod HOSTNAME holds the Pod's host name; it also tells processes on one host apart.
  if (const char* h = std::getenv("HOSTNAME"); h && *h) return std::string(h);
  // gethostname need not terminate a name it truncates; the zeroed buffer and the size less one
  // keep a final zero.
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return base::Fail(fmt::format("gethostname: {}", std::strerror(errno)));
  return std::string(buf);
}

// For "a_/" the result is "a--X": both other characters become "-", then one X follows the
// trailing "-". An empty name stays empty.
std::string sanitizeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // A multi-byte UTF-8 character counts once: its continuation bytes are dropped.
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += ok ? c : '-';
  }
  if (!out.empty() && out.back() == '-') out += 'X';
  return out;
}

}  // namespace tarnwick::leaderelection
