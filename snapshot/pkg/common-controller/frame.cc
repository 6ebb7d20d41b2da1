/*
 * Connects the synchronisation logic to the platform by wrapping informer caches, queues, the
 * event recorder and the API client in the small interfaces that logic takes. Informer events put
 * keys on a snapshot or a content queue; workers take one key at a time, sync it, and put it back
 * with back-off on failure. API replies are read in place where possible and through a JSON tree
 * otherwise. The controller's own error status writes are remembered, so that the update they
 * cause does not bypass the back-off. Run must see the caches synced and the stores filled before
 * workers start.
 */
#include "snapshot/pkg/common-controller/frame.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strconv.h"
#include "kube/json_view.h"
#include "snapshot/client/errors.h"
#include "snapshot/client/register.h"

namespace tarnwick::controller {

namespace {

using clientset::FromPlatformError;

// Decoding may throw, so the callers run this inside the try block that turns an exception into an
// error result.
meta::ObjectMeta MetaOf(const kube::Json& raw) {
  return meta::DecodeObjectMeta(meta::ObjectMember(raw, "metadata"));
}

// A missing list, or one that is not an array, gives no requirements and is not an error.
std::vector<core::NodeSelectorRequirement> Requirements(const kube::Json& j, const char* key) {
  std::vector<core::NodeSelectorRequirement> out;
  const kube::Json* list = meta::Member(j, key);
  if (!list || !list->is_array()) return out;
  for (const auto& r : *list) {
    core::NodeSelectorRequirement req;
    req.key = meta::GetString(r, "key");
    req.op = meta::GetString(r, "operator");
    // Entries that are not strings are left out: ["a", 3] becomes just "a".
    if (const kube::Json* v = meta::Member(r, "values"); v && v->is_array())
      for (const auto& s : *v)
        if (s.is_string()) req.values.push_back(s.get<std::string>());
    out.push_back(std::move(req));
  }
  return out;
}

// In place: the member `key` of `j` as meta::Member reads it (none for a non-object `j`).
std::optional<kube::JsonElement> MemberOf(kube::JsonElement j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  return kube::view::Member(j, key);
}

// As Requirements, from an element; throws kube::DecodeError where it does.
std::vector<core::NodeSelectorRequirement> RequirementsIn(kube::JsonElement j, const char* key) {
  std::vector<core::NodeSelectorRequirement> out;
  auto list = MemberOf(j, key);
  if (!list || !list->is_array()) return out;
  // An absent member reads as an empty string, but one of another type throws. InPlace catches
  // that and gives up, which leaves the tree path to report the error.
  auto text = [](kube::JsonElement r, std::string_view k) {
    auto m = MemberOf(r, k);
    if (!m) return std::string();
    if (!m->is_string()) throw kube::DecodeError("not a string");
    return std::string(kube::view::String(*m));
  };
  for (auto r : kube::view::Items(*list)) {
    core::NodeSelectorRequirement req;
    req.key = text(r, "key");
    req.op = text(r, "operator");
    if (auto v = MemberOf(r, "values"); v && v->is_array())
      for (auto s : kube::view::Items(*v))
        if (s.is_string()) req.values.emplace_back(kube::view::String(s));
    out.push_back(std::move(req));
  }
  return out;
}

// The parts of a volume's spec both readers take from the platform record.
void SpecFrom(const kube::PersistentVolume& v, core::PersistentVolume::Spec& spec) {
  if (v.claimRef) {
    const auto& r = *v.claimRef;
    // The initialisers are positional and must follow the member order of ObjectReference; two
    // swapped members of the same type would still compile.
    spec.claimRef = meta::ObjectReference{r.kind, r.namespace_, r.name, r.uid, r.apiVersion,
                                          r.resourceVersion, r.fieldPath};
  }
  if (v.csi) spec.csi = core::PersistentVolume::CSISource{v.csi->driver, v.csi->volumeHandle};
  spec.volumeMode = v.volumeMode;
}

// The metadata as MetaOf reads it from the object `root`.
meta::ObjectMeta MetaIn(kube::JsonElement root) {
  auto md = kube::view::Member(root, "metadata");
  // Missing metadata is passed on as a null pointer, so the codec decides what that means. `md` is
  // a named local because the pointer refers into it.
  return kube::view::Codec<meta::ObjectMeta>::Read(md ? &*md : nullptr, "metadata", 0);
}

// Reads the object of `text` in place with `read`: nullopt where the tree path must decide (it
// names the errors too).
template <class T, class Read>
std::optional<T> InPlace(std::string_view text, Read read) {
  kube::JsonElement root;
  // Text that cannot be parsed, or whose root is not an object, is not reported here: an empty
  // result only tells the caller to take the tree path.
  if (!kube::ReadDocument(text, &root) || !root.is_object()) return std::nullopt;
  try {
    return read(root);
  } catch (const kube::NotExact&) {
  } catch (const kube::DecodeError&) {
  }
  return std::nullopt;
}

// The index of the snapshot cache that answers whether a claim is in use: every snapshot taken
// from a claim and not ready, under "<namespace>/<claim>".
constexpr const char* kUnreadyByClaimIndex = "unready-by-source-claim";

// Gives one key or none: an unready snapshot in namespace "ns1" taken from claim "data" is filed
// under "ns1/data". Snapshots that are ready have no key, which keeps the lookup small. The key
// format must stay the same as the one ListUnreadyFromClaim builds.
std::vector<std::string> UnreadyByClaim(const informers::CachedSnapshot& e) {
  if (!e.obj) return {};
  const auto& claim = e.obj->spec.source.persistentVolumeClaimName;
  if (!claim || claim->empty() || utils::IsSnapshotReady(*e.obj)) return {};
  return {e.obj->metadata.namespace_ + "/" + *claim};
}

// Combines the informer's lister with the claim index of the same cache, so asking who still uses
// a claim needs no walk over the whole namespace.
class SnapshotListerAdapter : public VolumeSnapshotLister {
 public:
  using Index = kube::Indexer<informers::CachedSnapshot>;
  SnapshotListerAdapter(informers::VolumeSnapshotLister l, std::shared_ptr<Index> index)
      : l_(std::move(l)), index_(std::move(index)) {}
  base::Result<std::vector<Ptr<v1::VolumeSnapshot>>> List() override { return l_.List(); }
  std::unique_ptr<VolumeSnapshotNamespaceLister> VolumeSnapshots(const std::string& ns) override {
    struct NS : VolumeSnapshotNamespaceLister {
      NS(informers::VolumeSnapshotNamespaceLister l, Index* index, std::string ns)
          : l(std::move(l)), index(index), ns(std::move(ns)) {}
      base::Result<Ptr<v1::VolumeSnapshot>> Get(const std::string& name) override { return l.Get(name); }
      base::Result<std::vector<Ptr<v1::VolumeSnapshot>>> List() override { return l.List(); }
      base::Result<std::vector<Ptr<v1::VolumeSnapshot>>> ListUnreadyFromClaim(const std::string& claim,
                                                                              size_t limit) override {
        // `limit` goes to the index itself, so a caller that needs to know only whether there is a
        // user can stop the search early.
        auto found = index->ByIndex(kUnreadyByClaimIndex, ns + "/" + claim, limit);
        if (!found) return std::unexpected(found.error());
        std::vector<Ptr<v1::VolumeSnapshot>> out;
        out.reserve(found->size());
        for (const auto& e : *found)
          if (e->obj) out.push_back(e->obj);
        return out;
      }
      informers::VolumeSnapshotNamespaceLister l;
      // Not owned: a namespace lister must not outlive the adapter, which keeps the index alive.
      Index* index;
      std::string ns;
    };
    return std::make_unique<NS>(l_.Namespace(ns), index_.get(), ns);
  }

 private:
  informers::VolumeSnapshotLister l_;
  std::shared_ptr<Index> index_;
};

// Serves both contents and classes. These are cluster-wide objects, so the name alone identifies
// one.
template <class Base, class V>
class ClusterListerAdapter : public Base {
 public:
  explicit ClusterListerAdapter(informers::Lister<V> l) : l_(std::move(l)) {}
  base::Result<Ptr<V>> Get(const std::string& name) override { return l_.Get(name); }
  base::Result<std::vector<Ptr<V>>> List() override { return l_.List(); }

 private:
  informers::Lister<V> l_;
};

// Converts every object of a lister's result; the first failure is the result.
template <class T, class Listed, class Convert>
base::Result<std::vector<Ptr<T>>> ConvertAll(const Listed& all, Convert convert) {
  // There is no partial result: a shortened list could be mistaken for the full one, for instance
  // by a node search that then finds no match.
  if (!all) return std::unexpected(all.error());
  std::vector<Ptr<T>> out;
  out.reserve(all->size());
  for (const auto& o : *all) {
    auto conv = convert(*o);
    if (!conv) return std::unexpected(conv.error());
    out.push_back(std::make_shared<const T>(std::move(*conv)));
  }
  return out;
}

// Cached claims are immutable, so each is converted once, while the cache holds it; a claim
// that cannot be converted is tried again on every read, for its error.
class ClaimListerAdapter : public PersistentVolumeClaimLister {
 public:
  explicit ClaimListerAdapter(kube::Lister<kube::PersistentVolumeClaim> l) : l_(std::move(l)) {}
  base::Result<Ptr<core::PersistentVolumeClaim>> Get(const std::string& ns, const std::string& name) override {
    auto c = l_.Namespace(ns).Get(name);
    if (!c) return std::unexpected(FromPlatformError(c.error()));
    return Converted(*c);
  }
  // Goes through the memo as Get does, so both hand out the same converted object for a claim that
  // stays in the cache. One claim that cannot be converted fails the whole listing.
  base::Result<std::vector<Ptr<core::PersistentVolumeClaim>>> List(const std::string& ns) override {
    auto all = l_.Namespace(ns).List();
    if (!all) return std::unexpected(all.error());
    std::vector<Ptr<core::PersistentVolumeClaim>> out;
    out.reserve(all->size());
    for (const auto& c : *all) {
      auto conv = Converted(c);
      if (!conv) return std::unexpected(conv.error());
      out.push_back(std::move(*conv));
    }
    return out;
  }

 private:
  struct Memo {
    std::weak_ptr<const kube::PersistentVolumeClaim> from;  // tells a new object at the same address
    Ptr<core::PersistentVolumeClaim> claim;
  };

  // Looks the claim up by its address, converts it on a miss and remembers the outcome. The lock
  // is released while converting, so two threads may convert the same claim at once; the later one
  // replaces the entry, and both results are equally good because the source does not change.
  base::Result<Ptr<core::PersistentVolumeClaim>> Converted(const kube::Shared<kube::PersistentVolumeClaim>& c) {
    {
      std::lock_guard lock(mu_);
      // The address alone is not proof. If a claim was freed and a new one placed at its address,
      // the old weak pointer locks to null, differs from `c`, and the claim is converted anew.
      if (auto it = memo_.find(c.get()); it != memo_.end() && it->second.from.lock() == c) return it->second.claim;
    }
    // A failure returns before the memo is touched, so errors are not remembered.
    auto conv = ClaimFromPlatform(*c);
    if (!conv) return std::unexpected(conv.error());
    auto claim = std::make_shared<const core::PersistentVolumeClaim>(std::move(*conv));
    std::lock_guard lock(mu_);
    memo_[c.get()] = Memo{c, claim};
    // Claims the cache let go of.
    if (memo_.size() >= pruneAt_) {
      std::erase_if(memo_, [](const auto& kv) { return kv.second.from.expired(); });
      // Doubling the mark keeps sweeps rare as the memo grows. If 900 of 1024 entries survive, the
      // next sweep comes at 1800; if 300 survive, twice that is 600 and the floor keeps the mark
      // at 1024.
      pruneAt_ = std::max<std::size_t>(kMinPrune, 2 * memo_.size());
    }
    return claim;
  }

  static constexpr std::size_t kMinPrune = 1024;
  kube::Lister<kube::PersistentVolumeClaim> l_;
  std::mutex mu_;  // guards memo_ and pruneAt_
  std::unordered_map<const kube::PersistentVolumeClaim*, Memo> memo_;
  std::size_t pruneAt_ = kMinPrune;
};

// Has no memo: each call converts the whole node cache, and one unreadable node fails the listing.
class NodeListerAdapter : public NodeLister {
 public:
  explicit NodeListerAdapter(kube::Lister<kube::Node> l) : l_(std::move(l)) {}
  base::Result<std::vector<Ptr<core::Node>>> List() override {
    return ConvertAll<core::Node>(l_.List(), NodeFromPlatform);
  }

 private:
  kube::Lister<kube::Node> l_;
};

// Events need a reference to their object, which is built here through the scheme. When that fails
// the event is logged and dropped; the caller is not told, so recording an event cannot fail a
// sync.
class RecorderAdapter : public EventRecorder {
 public:
  RecorderAdapter(std::shared_ptr<kube::EventRecorder> r, const meta::Scheme* scheme)
      : r_(std::move(r)), scheme_(scheme) {}
  void Event(const meta::Object& obj, const std::string& type, const std::string& reason,
             const std::string& message) override {
    auto ref = meta::GetReference(*scheme_, obj);
    if (!ref) {
      LOG_ERROR("Could not construct reference to: '{}' due to: '{}'. Will not report event: '{}' '{}' '{}'",
                obj.GetObjectMeta() ? obj.GetObjectMeta()->name : std::string(), ref.error().Message(), type,
                reason, message);
      return;
    }
    r_->Event(std::move(*ref), type, reason, message);
  }

 private:
  std::shared_ptr<kube::EventRecorder> r_;
  const meta::Scheme* scheme_;
};

// Offers the plain add alone; back-off stays with the worker loop. The queue is not owned and must
// outlive the adapter.
class QueueAdapter : public WorkQueue {
 public:
  explicit QueueAdapter(kube::RateLimitingQueue* q) : q_(q) {}
  void Add(const std::string& key) override { q_->Add(key); }

 private:
  kube::RateLimitingQueue* q_;
};

}  // namespace

// The metadata is decoded from the raw record, while `c.meta` serves just to name the claim in the
// error. What the decoding throws becomes an error result, so callers need no try block.
base::Result<core::PersistentVolumeClaim> ClaimFromPlatform(const kube::PersistentVolumeClaim& c) {
  try {
    core::PersistentVolumeClaim out;
    out.metadata = MetaOf(c.raw);
    out.spec.volumeName = c.volumeName;
    if (c.dataSource) out.spec.dataSource = core::TypedLocalObjectReference{c.dataSource->apiGroup,
                                                                            c.dataSource->kind, c.dataSource->name};
    out.status.phase = c.phase;
    return out;
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("cannot read PersistentVolumeClaim {}/{}: {}", c.meta.namespace_, c.meta.name,
                                  e.what()));
  }
}

// Node affinity is taken from the raw JSON and the other spec members from the typed record. Each
// level keeps absence apart from emptiness: without `nodeAffinity` or `required` the matching
// optional stays unset.
base::Result<core::PersistentVolume> VolumeFromPlatform(const kube::PersistentVolume& v) {
  try {
    core::PersistentVolume out;
    out.metadata = MetaOf(v.raw);
    SpecFrom(v, out.spec);
    const kube::Json& spec = meta::ObjectMember(v.raw, "spec");
    if (const kube::Json* na = meta::Member(spec, "nodeAffinity")) {
      core::PersistentVolume::NodeAffinity aff;
      if (const kube::Json* req = meta::Member(*na, "required")) {
        core::NodeSelector sel;
        if (const kube::Json* terms = meta::Member(*req, "nodeSelectorTerms"); terms && terms->is_array()) {
          for (const auto& t : *terms) {
            sel.nodeSelectorTerms.push_back(
                core::NodeSelectorTerm{Requirements(t, "matchExpressions"), Requirements(t, "matchFields")});
          }
        }
        // Set even when the terms are missing or not an array; the selector then has no terms and
        // matches no node.
        aff.required = std::move(sel);
      }
      out.spec.nodeAffinity = std::move(aff);
    }
    return out;
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("cannot read PersistentVolume {}: {}", v.meta.name, e.what()));
  }
}

base::Result<core::Node> NodeFromPlatform(const kube::Node& n) {
  try {
    core::Node out;
    out.metadata = MetaOf(n.raw);
    return out;
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("cannot read Node {}: {}", n.meta.name, e.what()));
  }
}

// Must give the same claim as ClaimFromPlatform for text that both can read, so a member added to
// one has to be added to the other. An empty result is no error, only a request to use the slower
// path.
std::optional<core::PersistentVolumeClaim> ClaimFromText(std::string_view text) {
  return InPlace<core::PersistentVolumeClaim>(text, [](kube::JsonElement root) {
    const kube::PersistentVolumeClaim c = kube::PersistentVolumeClaim::DecodeInPlace(root);
    core::PersistentVolumeClaim out;
    out.metadata = MetaIn(root);
    out.spec.volumeName = c.volumeName;
    if (c.dataSource) out.spec.dataSource = core::TypedLocalObjectReference{c.dataSource->apiGroup,
                                                                            c.dataSource->kind, c.dataSource->name};
    out.status.phase = c.phase;
    return out;
  });
}

// The in-place twin of VolumeFromPlatform, node affinity included; the two must be changed
// together.
std::optional<core::PersistentVolume> VolumeFromText(std::string_view text) {
  return InPlace<core::PersistentVolume>(text, [](kube::JsonElement root) {
    const kube::PersistentVolume v = kube::PersistentVolume::DecodeInPlace(root);
    core::PersistentVolume out;
    out.metadata = MetaIn(root);
    SpecFrom(v, out.spec);
    // DecodeInPlace took the spec for an object, or found none.
    if (auto spec = kube::view::Member(root, "spec")) {
      if (auto na = kube::view::Member(*spec, "nodeAffinity")) {
        core::PersistentVolume::NodeAffinity aff;
        // Nothing has checked the type of the affinity value yet, so MemberOf is used: a value
        // that is not an object counts as having no `required`.
        if (auto req = MemberOf(*na, "required")) {
          core::NodeSelector sel;
          if (auto terms = MemberOf(*req, "nodeSelectorTerms"); terms && terms->is_array()) {
            for (auto t : kube::view::Items(*terms)) {
              sel.nodeSelectorTerms.push_back(
                  core::NodeSelectorTerm{RequirementsIn(t, "matchExpressions"), RequirementsIn(t, "matchFields")});
            }
          }
          aff.required = std::move(sel);
        }
        out.spec.nodeAffinity = std::move(aff);
      }
    }
    return out;
  });
}

// One request serves both ways of decoding. The reply's text is first read in place; if that
// declines, the same reply is moved into the tree decoder. A failed request skips the first step,
// and its error comes out of the second.
base::Result<core::PersistentVolume> PlatformCoreClient::GetPersistentVolume(const std::string& name) {
  auto reply = client_->PersistentVolumes().GetReply(base::Context::Background(), name);
  if (reply) {
    if (auto v = VolumeFromText(reply->body)) return std::move(*v);
  }
  auto pv = kube::ResourceClient<kube::PersistentVolume>::DecodeReply(std::move(reply));
  if (!pv) return std::unexpected(FromPlatformError(pv.error()));
  return VolumeFromPlatform(*pv);
}

// Reads like GetPersistentVolume: in place first, then the same reply through the tree decoder,
// without asking the server again.
base::Result<core::PersistentVolumeClaim> PlatformCoreClient::GetPersistentVolumeClaim(const std::string& ns,
                                                                                   const std::string& name) {
  auto reply = client_->PersistentVolumeClaims(ns).GetReply(base::Context::Background(), name);
  if (reply) {
    if (auto c = ClaimFromText(reply->body)) return std::move(*c);
  }
  auto c = kube::ResourceClient<kube::PersistentVolumeClaim>::DecodeReply(std::move(reply));
  if (!c) return std::unexpected(FromPlatformError(c.error()));
  return ClaimFromPlatform(*c);
}

// Writes the caller's finalizers and nothing else. The result is the claim as the server returned
// it, so its version can be used for a further update.
base::Result<core::PersistentVolumeClaim> PlatformCoreClient::UpdatePersistentVolumeClaim(
    const core::PersistentVolumeClaim& claim) {
  const auto ctx = base::Context::Background();
  auto claims = client_->PersistentVolumeClaims(claim.metadata.namespace_);
  // The fresh record supplies the members that core::PersistentVolumeClaim does not carry; an
  // update built from the reduced claim alone would leave them out.
  auto fresh = claims.Get(ctx, claim.metadata.name);
  if (!fresh) return std::unexpected(FromPlatformError(fresh.error()));
  // The update carries the caller's version, so a claim changed since it was read conflicts.
  fresh->meta.resourceVersion = claim.metadata.resourceVersion;
  fresh->meta.finalizers = claim.metadata.finalizers;
  auto reply = claims.UpdateReply(ctx, *fresh);
  if (reply) {
    if (auto c = ClaimFromText(reply->body)) return std::move(*c);
  }
  auto updated = kube::ResourceClient<kube::PersistentVolumeClaim>::DecodeReply(std::move(reply));
  if (!updated) return std::unexpected(FromPlatformError(updated.error()));
  return ClaimFromPlatform(*updated);
}

// Owns what ControllerDeps points to with raw pointers, so it has to live as long as the logic
// uses them.
struct CommonController::Adapters {
  std::unique_ptr<PlatformCoreClient> core;
  std::unique_ptr<RecorderAdapter> recorder;
  std::unique_ptr<QueueAdapter> snapshotQueue, contentQueue;
  std::unique_ptr<SnapshotListerAdapter> snapshots;
  std::unique_ptr<ClusterListerAdapter<VolumeSnapshotContentLister, v1::VolumeSnapshotContent>> contents;
  std::unique_ptr<ClusterListerAdapter<VolumeSnapshotClassLister, v1::VolumeSnapshotClass>> classes;
  std::unique_ptr<ClaimListerAdapter> claims;
  std::unique_ptr<NodeListerAdapter> nodes;
  // Held because the logic gets only a raw pointer to it.
  std::shared_ptr<clientset::Clientset> clientset;
};

// Builds the adapters, hooks the informers to the queues and hands the finished dependencies to
// the logic. It starts no workers: keys may gather in the queues from now on, but they are handled
// only after Run has filled the stores.
std::unique_ptr<CommonController> NewCSISnapshotCommonController(
    std::shared_ptr<clientset::Clientset> clientset, std::shared_ptr<kube::Clientset> client,
    informers::VolumeSnapshotInformer volumeSnapshotInformer,
    informers::VolumeSnapshotContentInformer volumeSnapshotContentInformer,
    informers::VolumeSnapshotClassInformer volumeSnapshotClassInformer, std::shared_ptr<PvcInformer> pvcInformer,
    std::shared_ptr<NodeInformer> nodeInformer, metrics::MetricsManager* metricsManager,
    kube::Clock::Duration resyncPeriod, std::unique_ptr<kube::RateLimiter> snapshotRateLimiter,
    std::unique_ptr<kube::RateLimiter> contentRateLimiter, bool enableDistributedSnapshotting,
    bool preventVolumeModeConversion, FrameOptions options) {
  std::unique_ptr<CommonController> c(new CommonController());
  auto a = std::make_unique<CommonController::Adapters>();
  a->clientset = clientset;

  c->broadcaster_ = options.broadcaster;
  // A broadcaster that was passed in is used as it is; logging and the sink are started only for
  // one created here, since starting them again could record events twice.
  if (!c->broadcaster_) {
    c->broadcaster_ = kube::EventBroadcaster::New(options.clock);
    c->broadcaster_->StartLogging();
    c->broadcaster_->StartRecordingToSink(std::make_shared<kube::ClientEventSink>(client));
  }
  auto recorder = c->broadcaster_->NewRecorder(kube::EventSource{"tarnwick", ""});
  // The recorder and the logic share one scheme, so references in events and in contents name the
  // kinds alike.
  const meta::Scheme* scheme = options.scheme ? options.scheme : &v1::SharedScheme();
  a->recorder = std::make_unique<RecorderAdapter>(recorder, scheme);

  c->snapshotQueue_ = std::make_unique<kube::RateLimitingQueue>("tarnwick-snapshot", std::move(snapshotRateLimiter),
                                                                options.clock);
  c->contentQueue_ = std::make_unique<kube::RateLimitingQueue>("tarnwick-content", std::move(contentRateLimiter),
                                                               options.clock);
  a->snapshotQueue = std::make_unique<QueueAdapter>(c->snapshotQueue_.get());
  a->contentQueue = std::make_unique<QueueAdapter>(c->contentQueue_.get());
  a->core = std::make_unique<PlatformCoreClient>(client);

  a->claims = std::make_unique<ClaimListerAdapter>(kube::Lister<kube::PersistentVolumeClaim>(pvcInformer->GetIndexer()));
  std::function<bool()> pvcSynced = [pvcInformer] { return pvcInformer->HasSynced(); };

  // Captured by the handlers and callbacks below. The address stays valid when the unique_ptr is
  // returned, but the handlers do not keep the controller alive, so it must outlive their calls.
  CommonController* self = c.get();
  auto snapInf = volumeSnapshotInformer.Informer();
  // A second controller on a shared informer finds the index already there.
  if (auto st = snapInf->GetIndexer()->AddIndexers({{kUnreadyByClaimIndex, UnreadyByClaim}}); !st)
    LOG_V(4, "snapshot cache: {}", st.error().Message());
  snapInf->AddEventHandlerWithResyncPeriod(
      {[self](const auto& o) { self->enqueueSnapshotWork(o); },
       [self](const auto& o, const auto& n) {
         // An update that merely shows the error status a pass has just written is not queued
         // here; snapshotWorker or `errorStatusNotWritten` settles it later.
         if (!self->holdBackOwnErrorStatus(*o, *n)) self->enqueueSnapshotWork(n);
       },
       [self](const kube::DeleteNotice<informers::CachedSnapshot>& d) {
         // A notice can come without the object, and then there is no key to queue. Otherwise a
         // deletion takes the same queue as other events, and the sync finds out that the object
         // is gone.
         if (d.object) self->enqueueSnapshotWork(d.object);
       },
       /*quick=*/true},
      resyncPeriod);
  a->snapshots = std::make_unique<SnapshotListerAdapter>(volumeSnapshotInformer.Lister(), snapInf->GetIndexer());
  auto contentInf = volumeSnapshotContentInformer.Informer();
  contentInf->AddEventHandlerWithResyncPeriod(
      {[self](const auto& o) { self->enqueueContentWork(o); },
       [self](const auto&, const auto& n) { self->enqueueContentWork(n); },
       [self](const kube::DeleteNotice<informers::CachedContent>& d) {
         if (d.object) self->enqueueContentWork(d.object);
       },
       /*quick=*/true},
      resyncPeriod);
  a->contents = std::make_unique<ClusterListerAdapter<VolumeSnapshotContentLister, v1::VolumeSnapshotContent>>(
      volumeSnapshotContentInformer.Lister());
  auto classInf = volumeSnapshotClassInformer.Informer();
  a->classes = std::make_unique<ClusterListerAdapter<VolumeSnapshotClassLister, v1::VolumeSnapshotClass>>(
      volumeSnapshotClassInformer.Lister());

  // Run waits until all of these are true. Each entry keeps its informer alive through a captured
  // shared pointer.
  c->synced_ = {[snapInf] { return snapInf->HasSynced(); }, [contentInf] { return contentInf->HasSynced(); },
                [classInf] { return classInf->HasSynced(); }, pvcSynced};
  // The node cache joins the wait only when it is going to be read, so startup does not depend on
  // it otherwise.
  if (enableDistributedSnapshotting && nodeInformer) {
    a->nodes = std::make_unique<NodeListerAdapter>(kube::Lister<kube::Node>(nodeInformer->GetIndexer()));
    c->synced_.push_back([nodeInformer] { return nodeInformer->HasSynced(); });
  }

  ControllerDeps d;
  d.clientset = clientset.get();
  d.client = a->core.get();
  d.eventRecorder = a->recorder.get();
  d.snapshotQueue = a->snapshotQueue.get();
  d.contentQueue = a->contentQueue.get();
  d.snapshotLister = a->snapshots.get();
  d.contentLister = a->contents.get();
  d.classLister = a->classes.get();
  d.pvcLister = a->claims.get();
  d.nodeLister = a->nodes.get();
  d.metricsManager = metricsManager;
  d.scheme = scheme;
  d.enableDistributedSnapshotting = enableDistributedSnapshotting;
  d.preventVolumeModeConversion = preventVolumeModeConversion;
  d.syncPoints = options.syncPoints;
  // Called before the write is sent, because the informer may deliver the resulting update before
  // the write call has returned.
  d.errorStatusWriting = [self](const v1::VolumeSnapshot& base) { self->noteOwnErrorStatus(base); };
  // An update held back meanwhile was someone else's: it is queued as it came.
  d.errorStatusNotWritten = [self](const v1::VolumeSnapshot& base) {
    const std::string key = utils::SnapshotKey(base);
    if (self->takeOwnErrorStatus(key)) self->snapshotQueue_->Add(key);
  };
  c->ctrl_ = std::make_unique<csiSnapshotCommonController>(std::move(d));
  // Moving the unique_ptr leaves the adapters where they are, so the raw pointers already given to
  // the logic stay valid.
  c->adapters_ = std::move(a);
  return c;
}

// Shuts the queues first, since a worker blocked on an empty queue would otherwise never return
// and the join would hang. It must not run on a worker thread, which would then join itself.
CommonController::~CommonController() {
  snapshotQueue_->ShutDown();
  contentQueue_->ShutDown();
  // Ends each worker loop after its current key, even if `stop` was never signalled.
  stopped_ = true;
  std::vector<std::thread> ws;
  {
    std::lock_guard<std::mutex> g(workersMu_);
    // Taken out under the lock and joined outside it, so the lock is not held for as long as the
    // last sync lasts.
    ws.swap(workers_);
  }
  for (auto& t : ws) t.join();
}

namespace {

// Queues the key of a cached object; an object without a usable key is logged and dropped.
template <class CachedObject>
void EnqueueKeyOf(kube::RateLimitingQueue& queue, const std::shared_ptr<const CachedObject>& obj) {
  if (!obj || !obj->obj) return;
  auto key = utils::keyFunc(*obj->obj);
  if (!key) {
    LOG_ERROR("failed to get key from object: {}, {}", key.error().Message(), obj->meta.name);
    return;
  }
  LOG_V(5, "enqueued {} for sync", base::Quote(*key));
  queue.Add(*key);
}

// One key of `queue` through `sync`; a failure puts the key back with back-off. `passed` is
// called after a pass with its outcome, before the key is done.
template <class Sync, class Passed>
bool ProcessNext(kube::RateLimitingQueue& queue, const char* what, Sync sync, Passed passed) {
  auto key = queue.Get();
  // Get waits for a key; an empty result means the queue was shut down, and the false returned
  // here ends the worker's loop.
  if (!key) return false;
  base::Status st;
  try {
    st = sync(*key);
  } catch (const std::exception& e) {
    // A key whose work throws (an object that cannot be encoded) fails alone.
    st = base::Fail(e.what());
  }
  if (!st) {
    // The sync is retried without limit on the number of attempts; what grows is the delay the
    // rate limiter sets.
    queue.AddRateLimited(*key);
    LOG_V(4, "Failed to sync {} {}, will retry again: {}", what, base::Quote(*key),
          st.error().Message());
  } else {
    // Clears the key's failure record, so a later failure starts again from the shortest delay.
    queue.Forget(*key);
  }
  // Runs while the key still counts as being worked on, so a key added again here is not handled
  // by a second worker before this pass has ended.
  passed(*key, st.has_value());
  // Must follow each successful Get, after failures as well; a key that is never marked done would
  // not be handed out again.
  queue.Done(*key);
  return true;
}

}  // namespace

void CommonController::enqueueSnapshotWork(const std::shared_ptr<const informers::CachedSnapshot>& obj) {
  EnqueueKeyOf(*snapshotQueue_, obj);
}

void CommonController::enqueueContentWork(const std::shared_ptr<const informers::CachedContent>& obj) {
  EnqueueKeyOf(*contentQueue_, obj);
}

// Keeps a failing snapshot from retrying at once. A failed pass often writes an error status,
// whose own update would queue the key without delay. After a failure the note is left in place,
// so even an update that arrives later is held back, and the delayed retry clears it. After a
// success the note is removed, and an update already held back is queued now.
bool CommonController::snapshotWorker() {
  return ProcessNext(
      *snapshotQueue_, "snapshot",
      [this](const std::string& key) {
        (void)takeOwnErrorStatus(key);  // a new pass: what an earlier one wrote is past
        return ctrl_->syncSnapshotByKey(key);
      },
      [this](const std::string& key, bool ok) {
        // A failed pass comes back after its back-off, whatever it wrote; after a good one the
        // update of its own error status gets the pass it would have had.
        if (ok && takeOwnErrorStatus(key)) snapshotQueue_->Add(key);
      });
}

// Keeps no notes on its own writes, so there is nothing to settle after a pass.
bool CommonController::contentWorker() {
  return ProcessNext(
      *contentQueue_, "content", [this](const std::string& key) { return ctrl_->syncContentByKey(key); },
      [](const std::string&, bool) {});
}

void CommonController::noteOwnErrorStatus(const v1::VolumeSnapshot& written) {
  // Copied before the lock is taken, to keep the locked part short. The copy still has the version
  // the write is based on, which holdBackOwnErrorStatus compares with the old side of an update.
  auto copy = std::make_shared<const v1::VolumeSnapshot>(written);
  std::lock_guard<std::mutex> g(ownErrorMu_);
  // Replaces the noted snapshot but leaves `heldBack` alone, so an update held back for an earlier
  // write of the same pass is not forgotten.
  ownError_[utils::SnapshotKey(written)].written = std::move(copy);
}

namespace {

// Whether the server's `got` is `sent` as written: the same but for what the server sets on
// every write (the version, the field owners) and the kind, which lists leave out.
bool AsWritten(const v1::VolumeSnapshot& got, const v1::VolumeSnapshot& sent) {
  if (got.spec != sent.spec || got.status != sent.status) return false;
  // Works on a copy with the two server-set members levelled out, so a difference elsewhere in the
  // metadata, such as a label or a finalizer, still counts as a foreign change.
  meta::ObjectMeta m = got.metadata;
  m.resourceVersion = sent.metadata.resourceVersion;
  m.managedFields = sent.metadata.managedFields;
  return m == sent.metadata;
}

}  // namespace

// Returns true if the update is the controller's own error status and should not be queued. Say
// the status was written onto version 7: an update from 7 to 8 with just that content is held
// back. One from 7 to 9 that also brings a new finalizer differs from what was sent, and one from
// 8 to 9 starts at another version, so both are queued.
bool CommonController::holdBackOwnErrorStatus(const informers::CachedSnapshot& o,
                                              const informers::CachedSnapshot& n) {
  // A resync replays the same version; it is never held back.
  if (!n.obj || o.meta.resourceVersion == n.meta.resourceVersion) return false;
  std::lock_guard<std::mutex> g(ownErrorMu_);
  // Saves building the key in the usual case that no error status is pending.
  if (ownError_.empty()) return false;
  auto it = ownError_.find(utils::SnapshotKey(*n.obj));
  if (it == ownError_.end() || !it->second.written) return false;
  const v1::VolumeSnapshot& sent = *it->second.written;
  // Only the pass's own write: after a relist one update can also carry another party's change.
  if (sent.metadata.resourceVersion != o.meta.resourceVersion || !AsWritten(*n.obj, sent))
    return false;
  // The note stays, now marked, so that takeOwnErrorStatus can still give this update its pass;
  // without the mark the update would be lost.
  it->second.heldBack = true;
  LOG_V(5, "update of the error status of {} waits for the outcome of its sync", base::Quote(it->first));
  return true;
}

// Removes the note and tells whether an update was held back for it. Reading and erasing happen
// under one lock, so a held-back update is reported to one caller only; a key without a note gives
// false.
bool CommonController::takeOwnErrorStatus(const std::string& key) {
  std::lock_guard<std::mutex> g(ownErrorMu_);
  auto it = ownError_.find(key);
  if (it == ownError_.end()) return false;
  const bool heldBack = it->second.heldBack;
  ownError_.erase(it);
  return heldBack;
}

// Blocks until `stop` is done, or returns early if the caches do not sync. The workers are not
// joined here but in the destructor.
void CommonController::Run(int workers, const base::Context& stop) {
  // Shuts both queues on either way out of Run, which wakes workers waiting for a key. The keys
  // already being synced are finished by their workers.
  struct ShutDown {
    CommonController* c;
    ~ShutDown() {
      LOG_INFO("Shutting tarnwick");
      c->contentQueue_->ShutDown();
      c->snapshotQueue_->ShutDown();
    }
  } shutdown{this};
  LOG_INFO("Starting tarnwick");
  if (!kube::WaitForCacheSync(stop, synced_)) {
    LOG_ERROR("Cannot sync caches");
    return;
  }
  // Has to come before the first worker: a sync that ran against half-filled stores could miss a
  // content or snapshot that already exists.
  ctrl_->initializeCaches();
  {
    std::lock_guard<std::mutex> g(workersMu_);
    // Each round starts two threads, one per queue, so `workers` = 2 gives four. Zero starts none,
    // and Run then just waits.
    for (int i = 0; i < workers; ++i) {
      // `stop` is captured by value because the thread can still be running after Run has returned
      // and the caller's reference is gone.
      workers_.emplace_back([this, stop] {
        // The flags are looked at between keys only; a worker that is waiting inside Get is
        // released by the queue's shutdown instead.
        while (!stop.Done() && !stopped_) {
          if (!snapshotWorker()) return;
        }
      });
      workers_.emplace_back([this, stop] {
        while (!stop.Done() && !stopped_) {
          if (!contentWorker()) return;
        }
      });
    }
  }
  stop.WaitUntilDone();
}

}  // namespace tarnwick::controller
