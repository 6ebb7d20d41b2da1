/*
 * Runs two control loops that keep Node objects in step with the cloud provider. The first queues
 * the names of nodes that carry the kTaintExternalCloudProvider taint, and its workers fill in
 * addresses, labels and provider ID before lifting that taint. The second walks the cached nodes
 * at a set period, deletes those whose instance is gone and taints those whose instance is shut
 * down. Both find nodes through the informer cache, but their taint changes go through UpdateNode,
 * which edits a freshly read copy, so a stale cached copy is not written back.
 */
#include "cloudprovider/node_controllers.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strconv.h"
#include "kube/errors.h"
#include "kube/ratelimit.h"

namespace cloudprovider {

namespace {

bool HasTaint(const kube::Node& n, std::string_view key) {
  return std::any_of(n.taints.begin(), n.taints.end(), [&](const kube::Taint& t) { return t.key == key; });
}

// Reads the Node afresh, applies `modify` and writes it back; retries on conflicts.
base::Status UpdateNode(const base::Context& ctx, kube::Clientset& client, const std::string& name,
                        const std::function<bool(kube::Node&)>& modify) {
  // Each attempt calls `modify` on a new copy, so it can run up to five times and must not rely on
  // an earlier run. When it returns false nothing is written and the result is success. After five
  // conflicts the last one is returned.
  base::Error last = base::Error::New("no attempt");
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto node = client.Nodes().Get(ctx, name);
    if (!node) return base::Fail(node.error());
    if (!modify(*node)) return base::Ok();
    auto r = client.Nodes().Update(ctx, *node);
    if (r) return base::Ok();
    if (!kube::IsConflict(r.error())) return base::Fail(r.error());
    last = r.error();
  }
  return base::Fail(last);
}

kube::ObjectReference NodeRef(const kube::Node& n) {
  kube::ObjectReference ref;
  ref.kind = "Node";
  ref.name = n.meta.name;
  ref.uid = n.meta.uid;
  ref.apiVersion = "v1";
  return ref;
}

}  // namespace

// Kubernetes allows 63 characters in a label value and wants a letter or digit at the end. A
// 70-character value is cut to 63, and if the cut leaves a single dash at the end that goes too,
// giving 62; a value with no letter or digit becomes empty.
std::string CutLabelValue(std::string_view value) {
  std::string v(value.substr(0, std::min<size_t>(value.size(), 63)));
  while (!v.empty() && !std::isalnum(static_cast<unsigned char>(v.back()))) v.pop_back();
  return v;
}

// ---- cloud-node ----

base::Result<std::unique_ptr<CloudNodeController>> CloudNodeController::New(
    std::shared_ptr<Interface> cloud, std::shared_ptr<kube::Clientset> client,
    kube::SharedInformerFactory& informers, std::shared_ptr<kube::EventRecorder> recorder,
    CloudNodeControllerOptions options) {
  auto [inst, ok] = cloud->InstancesV2();
  if (!ok || !inst) return base::Fail("the cloud provider does not support instances");
  std::unique_ptr<CloudNodeController> c(new CloudNodeController());
  c->cloud_ = std::move(cloud);
  c->instances_ = inst;
  c->client_ = std::move(client);
  c->recorder_ = std::move(recorder);
  c->opts_ = std::move(options);
  // With no worker, Run would start no thread and return at once, leaving the queue unserved.
  if (c->opts_.workers < 1) c->opts_.workers = 1;
  c->queue_ = std::make_unique<kube::RateLimitingQueue>(
      "node",
      std::make_unique<kube::ItemExponentialFailureRateLimiter>(c->opts_.minRetryDelay, c->opts_.maxRetryDelay),
      c->opts_.clock ? c->opts_.clock : kube::RealClock());
  c->informer_ = informers.InformerFor<kube::Node>();
  c->nodes_ = std::make_unique<kube::Lister<kube::Node>>(c->informer_->GetIndexer());
  CloudNodeController* self = c.get();
  kube::ResourceEventHandler<kube::Node> h;
  // Only the name is queued; SyncNode looks up the node's state when its turn comes. The handler
  // holds a plain pointer, so the controller must outlive its calls.
  h.on_add = [self](const kube::Shared<kube::Node>& n) {
    if (HasTaint(*n, kTaintExternalCloudProvider)) self->queue_->Add(n->meta.name);
  };
  h.on_update = [self](const kube::Shared<kube::Node>&, const kube::Shared<kube::Node>& n) {
    if (HasTaint(*n, kTaintExternalCloudProvider)) self->queue_->Add(n->meta.name);
  };
  c->informer_->AddEventHandler(std::move(h));
  return c;
}

CloudNodeController::~CloudNodeController() { queue_->ShutDown(); }

void CloudNodeController::Run(const base::Context& ctx) {
  LOG_INFO("Starting cloud node controller");
  // SyncNode takes a cache miss to mean a deleted node, so the cache has to be filled before the
  // workers start.
  if (!kube::WaitForCacheSync(ctx, {[this] { return informer_->HasSynced(); }})) return;
  // Shutting the queue down makes Get come back empty, which ends the worker loops and lets the
  // joins below finish.
  auto reg = ctx.OnCancel([this] { queue_->ShutDown(); });
  std::vector<std::thread> threads;
  for (int i = 0; i < opts_.workers; ++i)
    threads.emplace_back([this, ctx] {
      while (auto name = queue_->Get()) {
        base::Status st;
        try {
          st = SyncNode(ctx, *name);
        } catch (const std::exception& e) {
          // A node whose work throws (a text that cannot be encoded) fails alone.
          st = base::Fail(e.what());
        }
        if (st) {
          // Clears the failure count, so the next error for this node starts again from the
          // shortest delay.
          queue_->Forget(*name);
        } else if (!ctx.Done()) {
          LOG_ERROR("error syncing node {}, requeuing: {}", *name, st.error().Message());
          queue_->AddRateLimited(*name);
        }
        // Needed after each Get, on success and failure alike: until then the queue holds back a
        // repeat of the same name.
        queue_->Done(*name);
      }
    });
  for (auto& t : threads) t.join();
  LOG_INFO("Shutting down cloud node controller");
}

base::Status CloudNodeController::SyncNode(const base::Context& ctx, const std::string& name) {
  auto cached = nodes_->Get(name);
  if (!cached) return base::Ok();
  if (!HasTaint(**cached, kTaintExternalCloudProvider)) return base::Ok();
  // The cache may lag behind our own last write; asking the provider costs more than a read.
  auto fresh = client_->Nodes().Get(ctx, name);
  // A node deleted in the meantime is finished work; returning an error would requeue it for
  // nothing.
  if (!fresh) return kube::IsNotFound(fresh.error()) ? base::Ok() : base::Fail(fresh.error());
  if (!HasTaint(*fresh, kTaintExternalCloudProvider)) return base::Ok();
  const kube::Node& node = *fresh;

  auto md = instances_->InstanceMetadata(ctx, node);
  if (!md)
    return base::Fail(base::Error::WithCause(
        fmt::format("failed to get instance metadata for node {}: {}", name, md.error().Message()), md.error()));

  // Addresses first: the taint goes only once the Node is complete.
  if (!md->NodeAddresses.empty()) {
    auto addrs = md->NodeAddresses;
    // The patch replaces the whole address list, so a Hostname entry already on the Node is
    // carried over when the provider gives none. If the provider returns only an InternalIP and
    // the Node has a Hostname, the patch lists both.
    bool has_hostname = std::any_of(addrs.begin(), addrs.end(), [](const auto& a) { return a.type == "Hostname"; });
    if (!has_hostname)
      for (const auto& a : node.addresses)
        if (a.type == "Hostname") addrs.push_back(a);
    if (addrs != node.addresses) {
      kube::Json list = kube::Json::array();
      for (const auto& a : addrs) list.push_back({{"type", a.type}, {"address", a.address}});
      kube::Json patch = {{"status", {{"addresses", list}}}};
      // Addresses belong to the status subresource, which an ordinary Node update leaves alone,
      // hence a request apart from UpdateNode below.
      auto r = client_->Nodes().Patch(ctx, name, kube::PatchType::kMergePatch, patch.dump(), {}, {"status"});
      if (!r)
        return base::Fail(base::Error::WithCause(
            fmt::format("failed to update the addresses of node {}: {}", name, r.error().Message()), r.error()));
    }
  }

  std::map<std::string, std::string> labels;
  if (!md->InstanceType.empty()) labels[kLabelInstanceType] = CutLabelValue(md->InstanceType);
  if (!md->Zone.empty()) labels[kLabelTopologyZone] = CutLabelValue(md->Zone);
  if (!md->Region.empty()) labels[kLabelTopologyRegion] = CutLabelValue(md->Region);
  auto st = UpdateNode(ctx, *client_, name, [&](kube::Node& n) {
    // Tested again on the fresh copy: another writer may have lifted the taint while the provider
    // was being asked.
    if (!HasTaint(n, kTaintExternalCloudProvider)) return false;
    // Kubernetes rejects a change to a provider ID that is already set, so only an empty one is
    // filled.
    if (n.providerID.empty() && !md->ProviderID.empty()) n.providerID = md->ProviderID;
    for (const auto& [k, v] : labels) {
      LOG_V(2, "Adding node label from cloud provider: {}={}", k, v);
      n.meta.labels[k] = v;
    }
    // Goes out in the same write as the labels and provider ID, so no reader sees the node
    // untainted without them.
    std::erase_if(n.taints, [](const kube::Taint& t) { return t.key == kTaintExternalCloudProvider; });
    return true;
  });
  if (!st) {
    if (kube::IsNotFound(st.error())) return base::Ok();
    return base::Fail(base::Error::WithCause(
        fmt::format("failed to initialize node {}: {}", name, st.error().Message()), st.error()));
  }
  recorder_->Event(NodeRef(node), kube::kEventTypeNormal, "Synced", "Node synced successfully");
  LOG_INFO("Successfully initialized node {} with cloud provider", name);
  return base::Ok();
}

// ---- cloud-node-lifecycle ----

base::Result<std::unique_ptr<CloudNodeLifecycleController>> CloudNodeLifecycleController::New(
    std::shared_ptr<Interface> cloud, std::shared_ptr<kube::Clientset> client,
    kube::SharedInformerFactory& informers, std::shared_ptr<kube::EventRecorder> recorder,
    CloudNodeLifecycleControllerOptions options) {
  auto [inst, ok] = cloud->InstancesV2();
  if (!ok || !inst) return base::Fail("the cloud provider does not support instances");
  std::unique_ptr<CloudNodeLifecycleController> c(new CloudNodeLifecycleController());
  c->cloud_ = std::move(cloud);
  c->instances_ = inst;
  c->client_ = std::move(client);
  c->recorder_ = std::move(recorder);
  c->opts_ = std::move(options);
  c->clock_ = c->opts_.clock ? c->opts_.clock : kube::RealClock();
  c->informer_ = informers.InformerFor<kube::Node>();
  c->nodes_ = std::make_unique<kube::Lister<kube::Node>>(c->informer_->GetIndexer());
  return c;
}

void CloudNodeLifecycleController::Run(const base::Context& ctx) {
  LOG_INFO("Starting cloud node lifecycle controller");
  if (!kube::WaitForCacheSync(ctx, {[this] { return informer_->HasSynced(); }})) return;
  while (!ctx.Done()) {
    MonitorNodes(ctx);
    if (!clock_->Sleep(ctx, opts_.nodeMonitorPeriod)) break;
  }
  LOG_INFO("Shutting down cloud node lifecycle controller");
}

void CloudNodeLifecycleController::MonitorNodes(const base::Context& ctx) {
  auto nodes = nodes_->List();
  if (!nodes) {
    LOG_ERROR("error listing nodes from cache: {}", nodes.error().Message());
    return;
  }
  for (const auto& np : *nodes) {
    if (ctx.Done()) return;
    const kube::Node& node = *np;
    // A node without a Ready condition keeps this value and is checked against the provider like
    // one that is not ready.
    std::string status = "Unknown";
    for (const auto& c : node.conditions)
      if (c.type == "Ready") status = c.status;
    // A ready node needs no call to the provider; at most it loses a leftover shutdown taint.
    if (status == "True") {
      if (HasTaint(node, kTaintNodeShutdown)) {
        auto st = UpdateNode(ctx, *client_, node.meta.name, [](kube::Node& n) {
          return std::erase_if(n.taints, [](const kube::Taint& t) { return t.key == kTaintNodeShutdown; }) > 0;
        });
        if (!st) LOG_ERROR("error patching node taints: {}", st.error().Message());
      }
      continue;
    }
    // The provider gets the whole Node, provider ID included, to decide.
    auto exists = instances_->InstanceExists(ctx, node);
    // A failed check is not taken as absence: the node stays and is looked at again in a later
    // round.
    if (!exists) {
      LOG_ERROR("error checking if node {} exists: {}", node.meta.name, exists.error().Message());
      continue;
    }
    if (!*exists) {
      LOG_V(2, "deleting node since it is no longer present in cloud provider: {}", node.meta.name);
      recorder_->Event(NodeRef(node), kube::kEventTypeNormal, "DeletingNode",
                       fmt::format("Deleting node {} because it does not exist in the cloud provider", node.meta.name));
      kube::DeleteOptions opts;
      // Ties the delete to the UID that was checked, so a node registered again under the same
      // name survives.
      opts.preconditions = kube::Preconditions{node.meta.uid, std::nullopt};
      if (auto st = client_->Nodes().Delete(ctx, node.meta.name, opts); !st)
        LOG_ERROR("unable to delete node {}: {}", base::Quote(node.meta.name), st.error().Message());
      continue;
    }
    auto shutdown = instances_->InstanceShutdown(ctx, node);
    if (!shutdown) {
      // A provider without a shutdown check is passed over quietly; otherwise the error would be
      // logged for such nodes in each round.
      if (!shutdown.error().Is(NotImplemented()))
        LOG_ERROR("error checking if node {} is shutdown: {}", node.meta.name, shutdown.error().Message());
      continue;
    }
    // The cached copy spares a request when the taint is already there; the lambda tests again
    // because the cache may lag. The taint keeps new pods off and is lifted once the node reports
    // Ready.
    if (*shutdown && !HasTaint(node, kTaintNodeShutdown)) {
      auto st = UpdateNode(ctx, *client_, node.meta.name, [](kube::Node& n) {
        if (HasTaint(n, kTaintNodeShutdown)) return false;
        n.taints.push_back(kube::Taint{kTaintNodeShutdown, "", "NoSchedule", std::nullopt});
        return true;
      });
      if (!st) LOG_ERROR("failed to apply shutdown taint to node {}, it may have been deleted.", node.meta.name);
    }
  }
}

}  // namespace cloudprovider
