/*
 * Keeps Services that ask for a load balancer matched with one in the cloud, and keeps the
 * balancers' Nodes current. Informer events put Service keys on a rate-limited queue; worker
 * threads take them and ensure or delete the balancer, adding the cleanup finalizer before an
 * ensure and removing it after the delete. A separate loop reacts to Node changes and updates
 * balancers whose recorded Node names differ from the eligible ones. Both paths hold a per-key
 * lock while they work on a Service. cache_mu_ guards cache_ and ensured_, sync_mu_ guards hosts_
 * and the sync flags, and the two are not held together.
 */
#include "cloudprovider/service_controller.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "kube/errors.h"
#include "kube/ratelimit.h"

namespace cloudprovider {

namespace {

bool HasFinalizer(const kube::Service& s) {
  const auto& f = s.meta.finalizers;
  return std::find(f.begin(), f.end(), kLoadBalancerCleanupFinalizer) != f.end();
}

// The key used on the queue and in cache_, ensured_, hosts_ and service_locks_; SyncService and
// UpdateHosts split it again at the first slash.
std::string KeyOf(const kube::Service& s) { return s.meta.namespace_ + "/" + s.meta.name; }

// The first condition of type "Ready" decides. A status of "Unknown" counts as not ready, and so
// does a Node without that condition.
bool NodeReady(const kube::Node& n) {
  for (const auto& c : n.conditions)
    if (c.type == "Ready") return c.status == "True";
  return false;
}

// Whether a change of the Service concerns its balancer.
bool NeedsUpdate(const kube::Service& o, const kube::Service& n) {
  bool wo = WantsLoadBalancer(o), wn = WantsLoadBalancer(n);
  if (!wo && !wn) return false;
  // A switch in either direction matters: a balancer has to be made or removed.
  if (wo != wn) return true;
  // externalIPs is compared in the raw JSON, where a missing field reads as null on both sides and
  // so compares equal. The uid catches a Service deleted and created again under the same name
  // that arrives as a single update.
  return o.spec.ports != n.spec.ports || o.spec.loadBalancerSourceRanges != n.spec.loadBalancerSourceRanges ||
         o.spec.sessionAffinity != n.spec.sessionAffinity || o.spec.loadBalancerIP != n.spec.loadBalancerIP ||
         o.spec.externalTrafficPolicy != n.spec.externalTrafficPolicy ||
         o.spec.healthCheckNodePort != n.spec.healthCheckNodePort || o.meta.annotations != n.meta.annotations ||
         o.meta.uid != n.meta.uid || o.raw.value("spec", kube::Json::object()).value("externalIPs", kube::Json()) !=
                                         n.raw.value("spec", kube::Json::object()).value("externalIPs", kube::Json());
}

kube::Json IngressJson(const LoadBalancerStatus& st) {
  // In a merge patch null removes the "ingress" key, which is how PatchStatus clears the status.
  if (st.Ingress.empty()) return nullptr;
  kube::Json arr = kube::Json::array();
  for (const auto& in : st.Ingress) {
    kube::Json e = kube::Json::object();
    // Unset fields are left out: an entry with an ip and no hostname becomes an object with "ip"
    // alone.
    if (!in.ip.empty()) e["ip"] = in.ip;
    if (!in.hostname.empty()) e["hostname"] = in.hostname;
    arr.push_back(std::move(e));
  }
  return arr;
}

std::vector<std::string> NamesOf(const NodeList& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n->meta.name);
  // Sorted so that equal sets of Nodes give equal vectors; NodeSync and RecordHosts compare them
  // with a plain !=.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// A Service that names a loadBalancerClass belongs to another implementation, so it counts as not
// wanting a balancer here, whatever its type.
bool WantsLoadBalancer(const kube::Service& s) {
  return s.spec.type == "LoadBalancer" && !s.spec.loadBalancerClass.has_value();
}

// The finalizer marks a Service that may still have a balancer. Cleanup is due once such a Service
// is being deleted or has stopped wanting one, for example when its type goes from LoadBalancer to
// ClusterIP.
bool NeedsCleanup(const kube::Service& s) {
  if (!HasFinalizer(s)) return false;
  return s.meta.deletionTimestamp.has_value() || !WantsLoadBalancer(s);
}

bool NodeEligibleForLoadBalancer(const kube::Node& n) {
  // The label excludes the Node by being present; its value is not read.
  if (n.meta.labels.count(kLabelNodeExcludeBalancers)) return false;
  return NodeReady(n);
}

// Wires the controller to the informers but starts no thread; Run does that. The handlers hold a
// plain pointer to the controller, so it has to outlive their calls.
base::Result<std::unique_ptr<ServiceController>> ServiceController::New(
    std::shared_ptr<Interface> cloud, std::shared_ptr<kube::Clientset> client,
    kube::SharedInformerFactory& informers, std::shared_ptr<kube::EventRecorder> recorder,
    ServiceControllerOptions options) {
  auto [lb, ok] = cloud->LoadBalancer();
  if (!ok || !lb) return base::Fail("the cloud provider does not support external load balancers");
  std::unique_ptr<ServiceController> c(new ServiceController());
  c->cloud_ = std::move(cloud);
  c->balancer_ = lb;
  c->client_ = std::move(client);
  c->recorder_ = std::move(recorder);
  c->opts_ = std::move(options);
  c->clock_ = c->opts_.clock ? c->opts_.clock : kube::RealClock();
  // With no worker, Run would start only the Node loop and the queue would never drain.
  if (c->opts_.workers < 1) c->opts_.workers = 1;
  c->queue_ = std::make_unique<kube::RateLimitingQueue>(
      "service",
      std::make_unique<kube::ItemExponentialFailureRateLimiter>(c->opts_.minRetryDelay, c->opts_.maxRetryDelay),
      c->clock_);
  c->service_informer_ = informers.InformerFor<kube::Service>();
  c->node_informer_ = informers.InformerFor<kube::Node>();
  c->services_ = std::make_unique<kube::Lister<kube::Service>>(c->service_informer_->GetIndexer());
  c->nodes_ = std::make_unique<kube::Lister<kube::Node>>(c->node_informer_->GetIndexer());

  ServiceController* self = c.get();
  kube::ResourceEventHandler<kube::Service> sh;
  sh.on_add = [self](const kube::Shared<kube::Service>& s) {
    // The NeedsCleanup half catches a Service that stopped wanting a balancer while no controller
    // was running: it still carries the finalizer when it is first listed.
    if (WantsLoadBalancer(*s) || NeedsCleanup(*s)) self->queue_->Add(KeyOf(*s));
  };
  sh.on_update = [self](const kube::Shared<kube::Service>& o, const kube::Shared<kube::Service>& n) {
    // Neither test looks at the status, and NeedsUpdate ignores finalizers, so this controller's
    // own status patch and finalizer write on a live Service do not queue it again.
    if (NeedsUpdate(*o, *n) || NeedsCleanup(*n)) self->queue_->Add(KeyOf(*n));
  };
  // Queued without a test: SyncService finds the Service gone from the lister, and ProcessDeletion
  // decides from the cached copy whether there is anything to remove.
  sh.on_delete = [self](const kube::DeleteNotice<kube::Service>& d) { self->queue_->Add(d.key); };
  c->service_informer_->AddEventHandler(std::move(sh));

  kube::ResourceEventHandler<kube::Node> nh;
  nh.on_add = [self](const kube::Shared<kube::Node>&) { self->TriggerNodeSync(); };
  nh.on_update = [self](const kube::Shared<kube::Node>& o, const kube::Shared<kube::Node>& n) {
    if (NodeEligibleForLoadBalancer(*o) != NodeEligibleForLoadBalancer(*n) || o->providerID != n->providerID)
      self->TriggerNodeSync();
  };
  nh.on_delete = [self](const kube::DeleteNotice<kube::Node>&) { self->TriggerNodeSync(); };
  c->node_informer_->AddEventHandler(std::move(nh));
  return c;
}

ServiceController::~ServiceController() { queue_->ShutDown(); }

void ServiceController::Run(const base::Context& ctx) {
  LOG_INFO("Starting service controller");
  // Work on half-filled caches would mislead: a Service not yet listed looks deleted, and
  // EligibleNodes comes back short. A context cancelled during the wait ends Run here.
  if (!kube::WaitForCacheSync(ctx, {[this] { return service_informer_->HasSynced(); },
                                    [this] { return node_informer_->HasSynced(); }})) {
    return;
  }
  auto reg = ctx.OnCancel([this] {
    queue_->ShutDown();
    {
      // The empty critical section closes a gap: the Node loop tests ctx.Done() under this mutex,
      // so after it the loop has either seen the cancellation or is already waiting. Without it
      // the notify could fall between test and wait, and Run would hang until the loop's deadline.
      std::lock_guard<std::mutex> g(sync_mu_);
    }
    sync_cv_.notify_all();
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < opts_.workers; ++i) threads.emplace_back([this, ctx] { Worker(ctx); });
  threads.emplace_back([this, ctx] { NodeSyncLoop(ctx); });
  for (auto& t : threads) t.join();
  LOG_INFO("Shutting down service controller");
}

void ServiceController::Worker(const base::Context& ctx) {
  while (auto key = queue_->Get()) {
    // The queue hands out what is left after it shuts down; none of it may reach the provider.
    if (ctx.Done()) {
      queue_->Done(*key);
      break;
    }
    base::Status st;
    try {
      st = SyncService(ctx, *key);
    } catch (const std::exception& e) {
      // A service whose work throws (a text that cannot be encoded) fails alone.
      st = base::Fail(e.what());
    }
    if (st) {
      // Clears the key's failure history, so a later failure starts again from the shortest delay.
      queue_->Forget(*key);
    } else if (!ctx.Done()) {
      // A failure after cancellation is neither logged nor retried, since the cancelled context
      // may be its only cause.
      LOG_ERROR("error processing service {} (retrying with exponential backoff): {}", *key, st.error().Message());
      queue_->AddRateLimited(*key);
    }
    queue_->Done(*key);
  }
}

// Brings one key in line with the lister's view. The returned status decides whether Worker
// retries, and a retry runs the whole of it again, so each step has to tolerate being repeated.
base::Status ServiceController::SyncService(const base::Context& ctx, const std::string& key) {
  auto start = std::chrono::steady_clock::now();
  // "default/web" gives namespace "default" and name "web"; a key without a slash is all name,
  // with an empty namespace.
  auto slash = key.find('/');
  std::string ns = slash == std::string::npos ? "" : key.substr(0, slash);
  std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
  // Held to the end, so UpdateHosts cannot touch this balancer while it is being made or removed.
  // The lister is read after the lock is taken, so time spent waiting does not leave an outdated
  // Service.
  KeyedMutex::Guard lock(service_locks_, key);
  auto svc = services_->Namespace(ns).Get(name);
  base::Status st;
  if (!svc) {
    st = ProcessDeletion(ctx, key);
  } else {
    kube::Shared<kube::Service> cached;
    {
      std::lock_guard<std::mutex> g(cache_mu_);
      auto it = cache_.find(key);
      if (it != cache_.end()) cached = it->second;
    }
    if (cached && cached->meta.uid != (*svc)->meta.uid) {
      // Deleted and created again while we were not looking (it had no finalizer): the old
      // balancer goes first. Only the cloud is touched; the stored Service is the new one.
      if (auto d = ProcessDeletion(ctx, key); !d) return d;
    }
    {
      std::lock_guard<std::mutex> g(cache_mu_);
      // Stored before the cloud is called: if the ensure fails half way and the Service then
      // disappears, ProcessDeletion still has a copy to delete the balancer with.
      cache_[key] = *svc;
    }
    bool deleted = false;
    st = SyncLoadBalancerIfNeeded(ctx, **svc, key, deleted);
    if (!st) {
      recorder_->Event(**svc, kube::kEventTypeWarning, "SyncLoadBalancerFailed",
                       fmt::format("Error syncing load balancer: {}", st.error().Message()));
    } else if (deleted) {
      // With the balancer gone the copy goes too, so the delete event that follows finds nothing
      // cached and ends at once.
      std::lock_guard<std::mutex> g(cache_mu_);
      cache_.erase(key);
    }
  }
  LOG_V(4, "Finished syncing service {} ({}ms)", key,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  return st;
}

// Works from the last cached copy, because the stored Service is gone or has another uid. The
// caller holds the key's lock but not cache_mu_. If the cloud delete fails, the copy stays in
// cache_, so that the retry can find it again.
base::Status ServiceController::ProcessDeletion(const base::Context& ctx, const std::string& key) {
  kube::Shared<kube::Service> cached;
  {
    std::lock_guard<std::mutex> g(cache_mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) {
      LOG_V(4, "service {} not in cache even though the watcher thought it was. Ignoring the deletion", key);
      return base::Ok();
    }
    cached = it->second;
  }
  LOG_V(2, "Service {} has been deleted. Attempting to cleanup load balancer resources", key);
  if (WantsLoadBalancer(*cached)) {
    recorder_->Event(*cached, kube::kEventTypeNormal, "DeletingLoadBalancer", "Deleting load balancer");
    if (auto st = balancer_->EnsureLoadBalancerDeleted(ctx, opts_.clusterName, *cached); !st) {
      recorder_->Event(*cached, kube::kEventTypeWarning, "DeleteLoadBalancerFailed",
                       fmt::format("Error deleting load balancer: {}", st.error().Message()));
      return st;
    }
    recorder_->Event(*cached, kube::kEventTypeNormal, "DeletedLoadBalancer", "Deleted load balancer");
  }
  // Done before cache_mu_ is taken, since it locks sync_mu_ itself. Without the entry, NodeSync no
  // longer picks this key.
  RecordHosts(key, std::nullopt);
  std::lock_guard<std::mutex> g(cache_mu_);
  cache_.erase(key);
  ensured_.erase(key);
  return base::Ok();
}

// Either cleans up or ensures. `deleted` is set on entering the cleanup branch, even if a later
// step there fails; SyncService reads it only on success.
base::Status ServiceController::SyncLoadBalancerIfNeeded(const base::Context& ctx, const kube::Service& svc,
                                                         const std::string& key, bool& deleted) {
  LoadBalancerStatus status;
  // A Service being deleted without our finalizer cannot take one any more: clean up.
  if (!WantsLoadBalancer(svc) || NeedsCleanup(svc) || svc.meta.deletionTimestamp) {
    deleted = true;
    {
      std::lock_guard<std::mutex> g(cache_mu_);
      // Forgotten first, so that a Service which wants a balancer again later is not mistaken for
      // one already ensured.
      ensured_.erase(key);
    }
    // Asking first lets a retry that follows a successful delete go straight on to the finalizer
    // and status, with no second delete.
    auto got = balancer_->GetLoadBalancer(ctx, opts_.clusterName, svc);
    if (!got)
      return base::Fail(base::Error::WithCause(
          fmt::format("failed to check if load balancer exists before cleanup: {}", got.error().Message()),
          got.error()));
    if (got->exists) {
      LOG_V(2, "Deleting existing load balancer for service {}", key);
      recorder_->Event(svc, kube::kEventTypeNormal, "DeletingLoadBalancer", "Deleting load balancer");
      if (auto st = balancer_->EnsureLoadBalancerDeleted(ctx, opts_.clusterName, svc); !st)
        return base::Fail(base::Error::WithCause(
            fmt::format("failed to delete load balancer: {}", st.error().Message()), st.error()));
    }
    // The finalizer comes off only after the cloud delete has succeeded, since it is what keeps
    // the Service object in place until then. NotFound means the object is already gone, which
    // serves as well.
    if (HasFinalizer(svc)) {
      if (auto st = SetFinalizer(ctx, svc, false); !st && !kube::IsNotFound(st.error()))
        return base::Fail(base::Error::WithCause(
            fmt::format("failed to remove load balancer cleanup finalizer: {}", st.error().Message()), st.error()));
    }
    // A Service being deleted goes with its status.
    if (!svc.meta.deletionTimestamp) {
      // `status` is still empty here, so this clears the stored ingress.
      if (auto st = PatchStatus(ctx, svc, status); !st && !kube::IsNotFound(st.error()))
        return base::Fail(base::Error::WithCause(
            fmt::format("failed to update load balancer status: {}", st.error().Message()), st.error()));
    }
    RecordHosts(key, std::nullopt);
    if (got->exists) recorder_->Event(svc, kube::kEventTypeNormal, "DeletedLoadBalancer", "Deleted load balancer");
    return base::Ok();
  }

  {
    std::lock_guard<std::mutex> g(cache_mu_);
    if (auto it = ensured_.find(key); it != ensured_.end()) {
      // For example, an ensure of a Service annotated a=1 during which the provider adds b=2
      // leaves a copy with both. The update event for b=2 then compares equal and ends here
      // without a cloud call. A missing finalizer rules out the shortcut, as it has to be put
      // back.
      if (HasFinalizer(svc) && !NeedsUpdate(*it->second, svc)) {
        // The change that queued it was the provider's own write during the last ensure.
        LOG_V(4, "Service {} is as its load balancer was last ensured", key);
        return base::Ok();
      }
      // Dropped before the work starts, so that a failure below leaves no record and the retry
      // ensures again.
      ensured_.erase(it);
    }
  }
  LOG_V(2, "Ensuring load balancer for service {}", key);
  recorder_->Event(svc, kube::kEventTypeNormal, "EnsuringLoadBalancer", "Ensuring load balancer");
  if (!HasFinalizer(svc)) {
    // Added before the balancer exists, so a Service deleted during the ensure stays until cleanup
    // has run. Unlike on removal, NotFound counts as a failure and the cloud is not called.
    if (auto st = SetFinalizer(ctx, svc, true); !st)
      return base::Fail(base::Error::WithCause(
          fmt::format("failed to add load balancer cleanup finalizer: {}", st.error().Message()), st.error()));
  }
  NodeList nodes = EligibleNodes();
  // Only a warning: the balancer is still made, and NodeSync gives it Nodes once some are
  // eligible.
  if (nodes.empty())
    recorder_->Event(svc, kube::kEventTypeWarning, "UnAvailableLoadBalancer",
                     "There are no available nodes for LoadBalancer");
  auto given = std::make_shared<kube::Service>(svc);
  base::Result<LoadBalancerStatus> ensured;
  {
    // Has to be alive during the call and is read before it goes out of scope; the annotations it
    // noted are folded into `given` for the comparison above on the next sync.
    OwnServiceAnnotations own;
    ensured = balancer_->EnsureLoadBalancer(ctx, opts_.clusterName, svc, nodes);
    for (const auto& [k, v] : own.Noted()) given->meta.annotations[k] = v;
  }
  if (!ensured)
    return base::Fail(base::Error::WithCause(
        fmt::format("failed to ensure load balancer: {}", ensured.error().Message()), ensured.error()));
  // Recorded before the status patch, so that Node changes reach the balancer even if that patch
  // fails.
  RecordHosts(key, NamesOf(nodes));
  recorder_->Event(svc, kube::kEventTypeNormal, "EnsuredLoadBalancer", "Ensured load balancer");
  if (auto st = PatchStatus(ctx, svc, *ensured); !st && !kube::IsNotFound(st.error()))
    return base::Fail(base::Error::WithCause(
        fmt::format("failed to update load balancer status: {}", st.error().Message()), st.error()));
  // Reached only after both the ensure and the status patch are through, so a partial success is
  // not skipped on retry.
  std::lock_guard<std::mutex> g(cache_mu_);
  ensured_[key] = std::move(given);
  return base::Ok();
}

NodeList ServiceController::EligibleNodes() const {
  NodeList out;
  auto all = nodes_->List();
  if (!all) return out;
  for (auto& n : *all)
    if (NodeEligibleForLoadBalancer(*n)) out.push_back(n);
  // Gives the provider the same order for the same set of Nodes on each call.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->meta.name < b->meta.name; });
  return out;
}

base::Status ServiceController::SetFinalizer(const base::Context& ctx, const kube::Service& svc, bool present) {
  // Other controllers share the list: every write is conditional on the version it was
  // computed from, and a conflict computes it again from the Service as it is now.
  constexpr int kAttempts = 5;
  kube::Service cur = svc;
  for (int attempt = 1;; ++attempt) {
    std::vector<std::string> next;
    // The entry is taken out and, if wanted, put back at the end, so it cannot appear twice: ["x"]
    // becomes ["x", ours] when adding, and ["x", ours] becomes ["x"] when removing.
    for (const auto& f : cur.meta.finalizers)
      if (f != kLoadBalancerCleanupFinalizer) next.push_back(f);
    if (present) next.push_back(kLoadBalancerCleanupFinalizer);
    // Nothing to change, for instance when the re-read after a conflict shows that another write
    // already did it.
    if (next == cur.meta.finalizers) return base::Ok();
    // A merge patch replaces the list as a whole, so `next` has to carry the other controllers'
    // entries too.
    kube::Json patch = {{"metadata", {{"finalizers", next}, {"resourceVersion", cur.meta.resourceVersion}}}};
    auto services = client_->Services(svc.meta.namespace_);
    auto r = services.Patch(ctx, svc.meta.name, kube::PatchType::kMergePatch, patch.dump());
    if (r) return base::Ok();
    // The fifth conflict is returned like any other error, and the queue's backoff takes over.
    if (!kube::IsConflict(r.error()) || attempt == kAttempts) return base::Fail(r.error());
    auto fresh = services.Get(ctx, svc.meta.name);
    if (!fresh) return base::Fail(fresh.error());
    // Same name but another uid: the Service this was meant for is gone. The caller that removes
    // accepts this NotFound; the one that adds fails and is retried.
    if (fresh->meta.uid != svc.meta.uid) return base::Fail(kube::NewNotFound("", "services", svc.meta.name));
    cur = std::move(*fresh);
  }
}

base::Status ServiceController::PatchStatus(const base::Context& ctx, const kube::Service& svc,
                                            const LoadBalancerStatus& status) {
  // Compared with the ingress in the caller's copy of the Service, so an unchanged status costs no
  // request.
  if (svc.loadBalancerIngress == status.Ingress) return base::Ok();
  kube::Json patch = {{"status", {{"loadBalancer", {{"ingress", IngressJson(status)}}}}}};
  auto r = client_->Services(svc.meta.namespace_)
               .Patch(ctx, svc.meta.name, kube::PatchType::kMergePatch, patch.dump(), {}, {"status"});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

void ServiceController::TriggerNodeSync() {
  {
    std::lock_guard<std::mutex> g(sync_mu_);
    sync_requested_ = true;
    // The flag asks for a pass; the counter lets NodeSyncLoop notice a further trigger while the
    // flag is already set.
    ++sync_triggers_;
  }
  sync_cv_.notify_all();
}

void ServiceController::NodeSyncLoop(const base::Context& ctx) {
  const auto quiet = std::min(opts_.nodeSyncQuiet, opts_.nodeSyncPeriod);
  while (!ctx.Done()) {
    // Runs at once on start and then at least once a period, trigger or not, which is what retries
    // updates that failed.
    NodeSync(ctx);
    std::unique_lock<std::mutex> l(sync_mu_);
    auto deadline = clock_->Now() + opts_.nodeSyncPeriod;
    clock_->WaitUntil(sync_cv_, l, deadline, [&] { return sync_requested_ || ctx.Done(); });
    // After a timeout, or with no balancer recorded, there is no burst to wait out; the next
    // NodeSync clears the flag.
    if (!sync_requested_ || hosts_.empty()) continue;
    // A burst of Node changes (Nodes joining one by one) makes one sync once it pauses.
    for (auto first = clock_->Now(); !ctx.Done();) {
      // Each trigger restarts the quiet wait, up to one period after the first. With a quiet of 1s
      // and a period of 10s, triggers at 0s, 0.5s and 1.2s give one pass at about 2.2s, while
      // triggers every 0.5s without pause give one at 10s.
      const auto seen = sync_triggers_;
      const auto until = std::min(clock_->Now() + quiet, first + opts_.nodeSyncPeriod);
      clock_->WaitUntil(sync_cv_, l, until, [&] { return sync_triggers_ != seen || ctx.Done(); });
      if (sync_triggers_ == seen || clock_->Now() >= first + opts_.nodeSyncPeriod) break;
    }
  }
}

void ServiceController::NodeSync(const base::Context& ctx) {
  {
    // The request is taken before the Nodes are read: a change from here on asks for the
    // next pass. No balancer, nothing to compare: a balancer made later is given the Nodes
    // of its time.
    std::lock_guard<std::mutex> g(sync_mu_);
    sync_requested_ = false;
    if (hosts_.empty()) return;
  }
  std::vector<std::string> names = NamesOf(EligibleNodes());
  // Runs between reading the Nodes and comparing them, with no lock held.
  if (opts_.nodesRead) opts_.nodesRead();
  std::vector<std::string> keys;
  {
    std::lock_guard<std::mutex> g(sync_mu_);
    // Balancers given another set of Nodes than the current one; failed updates stay here.
    for (const auto& [key, given] : hosts_)
      if (given != names) keys.push_back(key);
  }
  if (keys.empty()) return;
  LOG_V(2, "Syncing load balancers for {} services: the set of Nodes changed", keys.size());
  // The keys were copied out because UpdateHosts takes sync_mu_ itself. One failure does not stop
  // the others.
  for (const auto& key : keys) {
    if (ctx.Done()) return;
    if (auto st = UpdateHosts(ctx, key); !st)
      LOG_ERROR("External error while updating load balancer: {}", st.error().Message());
  }
}

// nullopt drops the key, while an empty list records a balancer that has no Nodes. Must not be
// called with sync_mu_ held.
void ServiceController::RecordHosts(const std::string& key, std::optional<std::vector<std::string>> names) {
  {
    std::lock_guard<std::mutex> g(sync_mu_);
    if (!names) {
      hosts_.erase(key);
      return;
    }
    hosts_[key] = *names;
  }
  // The Nodes may have changed while the balancer was being made.
  if (NamesOf(EligibleNodes()) != *names) TriggerNodeSync();
}

base::Status ServiceController::UpdateHosts(const base::Context& ctx, const std::string& key) {
  KeyedMutex::Guard lock(service_locks_, key);
  auto slash = key.find('/');
  auto svc = services_->Namespace(key.substr(0, slash)).Get(key.substr(slash + 1));
  // The Service may have changed between NodeSync picking the key and this lock; any cleanup is
  // left to the workers.
  if (!svc || !WantsLoadBalancer(**svc) || NeedsCleanup(**svc)) {
    RecordHosts(key, std::nullopt);
    return base::Ok();
  }
  // The Nodes as they are now: a sync waiting for this lock may have seen an older set.
  NodeList now = EligibleNodes();
  auto st = balancer_->UpdateLoadBalancer(ctx, opts_.clusterName, **svc, now);
  if (st) {
    {
      std::lock_guard<std::mutex> g(sync_mu_);
      // Only an existing entry is refreshed, as the key may have been dropped while this waited
      // for the lock.
      if (hosts_.count(key)) hosts_[key] = NamesOf(now);
    }
    if (now.empty())
      recorder_->Event(**svc, kube::kEventTypeWarning, "UnAvailableLoadBalancer",
                       "There are no available nodes for LoadBalancer");
    else
      recorder_->Event(**svc, kube::kEventTypeNormal, "UpdatedLoadBalancer", "Updated load balancer with new hosts");
    return base::Ok();
  }
  // A failed update may just mean that there is no balancer, which is not an error here.
  auto got = balancer_->GetLoadBalancer(ctx, opts_.clusterName, **svc);
  if (!got) {
    LOG_ERROR("failed to check if load balancer exists for service {}: {}", key, got.error().Message());
  } else if (!got->exists) {
    // Nothing to update; the next ensure gives the balancer its Nodes.
    std::lock_guard<std::mutex> g(sync_mu_);
    if (hosts_.count(key)) hosts_[key] = NamesOf(now);
    return base::Ok();
  }
  auto names = NamesOf(now);
  // Keeps the event short: with 8 Nodes it lists the first five by name and gives 8 as the total.
  if (names.size() > 5) names.resize(5);
  recorder_->Event(**svc, kube::kEventTypeWarning, "UpdateLoadBalancerFailed",
                   fmt::format("Error updating load balancer with new hosts [{}] [node names limited, total number "
                               "of nodes: {}], error: {}",
                               fmt::join(names, " "), now.size(), st.error().Message()));
  // hosts_ still holds the old names, so the next NodeSync picks this key again if they differ
  // from the eligible ones.
  return st;
}

}  // namespace cloudprovider
