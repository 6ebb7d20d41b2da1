/*
 * Serves Kubernetes-style clients and listers from maps held in one cluster object, so that
 * whatever one path writes the others see at once. Client calls lock the cluster, pass through
 * Record, which logs them and may inject a fault, and only then touch the maps. Listers read the
 * same maps without being logged or failed, and some can be overridden to answer differently from
 * the clients. Writes take a fresh number from one shared version counter, and paths that can drop
 * a finalizer end in Finalize, which removes objects whose deletion was waiting on it.
 */
#include "fake_cluster.h"

#include <fmt/format.h>

namespace tarnwick::controller::testing {

using apierrors::Reason;

namespace {

// Left undefined, so using a client with a type that has no specialization fails to compile. Each
// specialization ties a type to its map, its log name and the resource named in its errors.
template <class T>
struct Traits;

template <>
struct Traits<v1::VolumeSnapshot> {
  // Record compares this string with the kind given to FailNext, so tests must use the same
  // spelling.
  static constexpr const char* kind = "snapshot";
  static constexpr bool hasStatus = true;
  static std::map<std::string, v1::VolumeSnapshot>& Map(FakeCluster& c) { return c.snapshots; }
  static meta::GroupResource Resource() { return v1::Resource("volumesnapshots"); }
};
template <>
struct Traits<v1::VolumeSnapshotContent> {
  static constexpr const char* kind = "content";
  static constexpr bool hasStatus = true;
  static std::map<std::string, v1::VolumeSnapshotContent>& Map(FakeCluster& c) { return c.contents; }
  static meta::GroupResource Resource() { return v1::Resource("volumesnapshotcontents"); }
};
template <>
struct Traits<v1::VolumeSnapshotClass> {
  static constexpr const char* kind = "class";
  // False makes the `if constexpr` branches that touch `status` drop out for this type.
  static constexpr bool hasStatus = false;
  static std::map<std::string, v1::VolumeSnapshotClass>& Map(FakeCluster& c) { return c.classes; }
  static meta::GroupResource Resource() { return v1::Resource("volumesnapshotclasses"); }
};

// Puts the stored status back over the decoded one, so a patch of the main resource cannot alter
// status.
template <class T>
void KeepStatus(T& obj, const T& stored) {
  if constexpr (Traits<T>::hasStatus) obj.status = stored.status;
}

template <class T>
base::Result<T> Decode(const meta::Json& j) {
  if constexpr (std::is_same_v<T, v1::VolumeSnapshot>) return v1::DecodeVolumeSnapshot(j);
  else if constexpr (std::is_same_v<T, v1::VolumeSnapshotContent>) return v1::DecodeVolumeSnapshotContent(j);
  else return v1::DecodeVolumeSnapshotClass(j);
}

// The API server finishes a deletion once the last finalizer is gone.
template <class T>
bool Finalize(std::map<std::string, T>& m, const std::string& key) {
  // Both conditions matter: an object without finalizers stays until someone deletes it, and a
  // deleted one stays while a finalizer remains. Callers store their change first, because the
  // check reads the map. Once this returns true, iterators and references to the entry are
  // invalid.
  auto it = m.find(key);
  if (it != m.end() && it->second.metadata.deletionTimestamp && it->second.metadata.finalizers.empty()) {
    m.erase(it);
    return true;
  }
  return false;
}

// One implementation of the request verbs for each resource type. `Base` is the interface to
// implement, which lets types with and without a status call share it.
template <class T, class L, class Base>
class ResourceClient : public Base {
 public:
  // The cluster is not owned and must outlive the client.
  ResourceClient(FakeCluster* c, std::string ns) : c_(c), ns_(std::move(ns)) {}

  // With namespace "ns1" the name "snap" becomes "ns1/snap"; a client without a namespace uses
  // "snap" alone.
  std::string Key(const std::string& name) const { return ns_.empty() ? name : ns_ + "/" + name; }

  base::Result<T> Create(const base::Context&, const T& obj, const clientset::CreateOptions&) override {
    std::lock_guard lock(c_->mu);
    std::string key = Key(obj.metadata.name);
    // Recording comes before any lookup, so a request that fails is still logged and an injected
    // fault leaves the map untouched. The other verbs follow the same order.
    if (auto f = c_->Record("create", Traits<T>::kind, key)) return std::unexpected(*f);
    auto& m = Traits<T>::Map(*c_);
    if (m.contains(key)) return std::unexpected(apierrors::NewAlreadyExists(Traits<T>::Resource(), obj.metadata.name));
    T stored = obj;
    stored.typeMeta = {};
    // Generating a uid uses up a number of the shared counter. With the counter at 100, the object
    // gets uid "uid-101" and then resource version "102".
    if (stored.metadata.uid.empty()) stored.metadata.uid = "uid-" + c_->NextRV();
    // The client's namespace wins over whatever the object carries, which keeps the field in step
    // with the map key.
    stored.metadata.namespace_ = ns_;
    stored.metadata.resourceVersion = c_->NextRV();
    stored.metadata.creationTimestamp = c_->now;
    // A status sent with a create is dropped; among the client calls, UpdateStatus is the one that
    // sets it.
    if constexpr (Traits<T>::hasStatus) stored.status.reset();
    m[key] = stored;
    return stored;
  }

  base::Status Delete(const base::Context&, const std::string& name, const clientset::DeleteOptions&) override {
    std::lock_guard lock(c_->mu);
    std::string key = Key(name);
    if (auto f = c_->Record("delete", Traits<T>::kind, key)) return std::unexpected(*f);
    auto& m = Traits<T>::Map(*c_);
    auto it = m.find(key);
    if (it == m.end()) return std::unexpected(apierrors::NewNotFound(Traits<T>::Resource(), name));
    // Without finalizers the object goes at once. Otherwise it is only marked, and a later write
    // that empties the finalizers removes it. Deleting an already marked object succeeds but keeps
    // its first timestamp and version.
    if (it->second.metadata.finalizers.empty()) {
      m.erase(it);
    } else if (!it->second.metadata.deletionTimestamp) {
      it->second.metadata.deletionTimestamp = c_->now;
      it->second.metadata.resourceVersion = c_->NextRV();
    }
    return base::Ok();
  }

  base::Result<T> Get(const base::Context&, const std::string& name, const clientset::GetOptions&) override {
    std::lock_guard lock(c_->mu);
    std::string key = Key(name);
    if (auto f = c_->Record("get", Traits<T>::kind, key)) return std::unexpected(*f);
    auto& m = Traits<T>::Map(*c_);
    auto it = m.find(key);
    if (it == m.end()) return std::unexpected(apierrors::NewNotFound(Traits<T>::Resource(), name));
    return it->second;
  }

  base::Result<L> List(const base::Context&, const clientset::ListOptions&) override {
    std::lock_guard lock(c_->mu);
    if (auto f = c_->Record("list", Traits<T>::kind, ns_)) return std::unexpected(*f);
    L list;
    // Engages the optional first, so an empty result is a present, empty list and the `->` below
    // is valid.
    list.items.emplace();
    for (const auto& [k, v] : Traits<T>::Map(*c_)) {
      // A client without a namespace lists across all of them.
      if (ns_.empty() || v.metadata.namespace_ == ns_) list.items->push_back(v);
    }
    // Reports the current counter without advancing it, since a read changes nothing.
    list.metadata.resourceVersion = std::to_string(c_->rv);
    return list;
  }

  base::Result<T> Patch(const base::Context&, const std::string& name, const std::string& patchType,
                        const std::string& data, const clientset::PatchOptions&,
                        const std::vector<std::string>& subresources) override {
    std::lock_guard lock(c_->mu);
    std::string key = Key(name);
    if (auto f = c_->Record("patch", Traits<T>::kind, key, data)) return std::unexpected(*f);
    // Only JSON patches of the main resource are accepted; any subresource, status included, is
    // refused.
    if (patchType != clientset::JSONPatchType || !subresources.empty()) {
      return std::unexpected(apierrors::New(Reason::kInvalid, "unsupported patch"));
    }
    auto& m = Traits<T>::Map(*c_);
    auto it = m.find(key);
    if (it == m.end()) return std::unexpected(apierrors::NewNotFound(Traits<T>::Resource(), name));
    // The patch works on the encoded form, which is then decoded back into the type. The stored
    // object is assigned only after both steps succeed, so a bad patch changes nothing. No
    // resource version is compared, so a patch based on an old read still applies unless one of
    // its own operations fails.
    auto patched = ApplyJSONPatch(v1::Encode(it->second), data);
    if (!patched) return std::unexpected(patched.error());
    auto obj = Decode<T>(*patched);
    if (!obj) return std::unexpected(apierrors::New(Reason::kInvalid, obj.error().Message()));
    // Status, uid and deletion time come from the stored object whatever the patch says, so a
    // patch cannot revive an object that is being deleted.
    KeepStatus(*obj, it->second);
    obj->metadata.uid = it->second.metadata.uid;
    obj->metadata.deletionTimestamp = it->second.metadata.deletionTimestamp;
    obj->metadata.resourceVersion = c_->NextRV();
    it->second = *obj;
    // A patch that removes the last finalizer of a deleted object erases the entry here. The
    // result is therefore returned from the local copy, as `it` may no longer be valid.
    Finalize(m, key);
    return *obj;
  }

  base::Result<T> Update(const base::Context&, const T& obj, const clientset::UpdateOptions&) override {
    return Write(obj, false);
  }

  // Shared by Update and UpdateStatus. The flag picks the verb that is logged and which half of
  // the object is taken from the caller.
  base::Result<T> Write(const T& obj, bool status) {
    std::lock_guard lock(c_->mu);
    std::string key = Key(obj.metadata.name);
    if (auto f = c_->Record(status ? "updatestatus" : "update", Traits<T>::kind, key)) return std::unexpected(*f);
    auto& m = Traits<T>::Map(*c_);
    auto it = m.find(key);
    if (it == m.end()) return std::unexpected(apierrors::NewNotFound(Traits<T>::Resource(), obj.metadata.name));
    // Optimistic locking: if the stored version is "105" and the caller read "103", the write
    // conflicts. An empty version skips the check and overwrites unconditionally.
    if (!obj.metadata.resourceVersion.empty() && obj.metadata.resourceVersion != it->second.metadata.resourceVersion) {
      return std::unexpected(apierrors::NewConflict(Traits<T>::Resource(), obj.metadata.name,
                                                    "the object has been modified; please apply your changes to the "
                                                    "latest version and try again"));
    }
    T next = obj;
    next.typeMeta = {};
    if constexpr (Traits<T>::hasStatus) {
      // A status write starts from the stored object and takes nothing but status from the caller,
      // so spec and metadata edits sent along are ignored. A plain update does the reverse and
      // ignores the caller's status.
      if (status) {
        next = it->second;
        next.status = obj.status;
      } else {
        next.status = it->second.status;
      }
    }
    // These fields belong to the server. Restoring the deletion time matters most, because a
    // caller holding a copy from before the delete could otherwise undo it.
    next.metadata.uid = it->second.metadata.uid;
    next.metadata.creationTimestamp = it->second.metadata.creationTimestamp;
    next.metadata.deletionTimestamp = it->second.metadata.deletionTimestamp;
    next.metadata.resourceVersion = c_->NextRV();
    it->second = next;
    // Runs after the store for the same reason as in Patch; the caller still gets the final object
    // even if it has just been erased.
    Finalize(m, key);
    return next;
  }

 protected:
  FakeCluster* c_;
  std::string ns_;
};

// Adds the status call for types that have one; classes use ResourceClient directly.
template <class T, class L>
class StatusResourceClient : public ResourceClient<T, L, clientset::StatusResourceInterface<T, L>> {
 public:
  using ResourceClient<T, L, clientset::StatusResourceInterface<T, L>>::ResourceClient;
  base::Result<T> UpdateStatus(const base::Context&, const T& obj, const clientset::UpdateOptions&) override {
    return this->Write(obj, true);
  }
};

// Copies each object into its own shared pointer, so results handed out earlier do not change when
// the cluster does. The namespace is ignored while `all` is true. Callers hold the cluster lock,
// since the map is walked here.
template <class T>
std::vector<Ptr<T>> Shared(const std::map<std::string, T>& m, const std::string& ns = "", bool all = true) {
  std::vector<Ptr<T>> out;
  for (const auto& [k, v] : m) {
    if (all || v.metadata.namespace_ == ns) out.push_back(std::make_shared<const T>(v));
  }
  return out;
}

}  // namespace

// Rewrites the operations first, then applies them to a copy of the document, so the outcome is
// the whole patch or an error.
base::Result<meta::Json> ApplyJSONPatch(const meta::Json& doc, const std::string& patch) {
  try {
    meta::Json ops = meta::Json::parse(patch);
    meta::Json fixed = meta::Json::array();
    for (auto op : ops) {
      // A strict "replace" fails on a missing path. For a document {"spec":{}}, replacing
      // "/spec/x" is turned into an "add" and succeeds, while "/a/b" still fails because its
      // parent is missing. Existence is checked in the document as passed in, not after earlier
      // operations.
      if (op.value("op", "") == "replace" && !doc.contains(meta::Json::json_pointer(op.value("path", "")))) {
        op["op"] = "add";
      }
      fixed.push_back(op);
    }
    return doc.patch(fixed);
  } catch (const std::exception& e) {
    // Malformed JSON, bad paths and failed operations, "test" included, all arrive here and are
    // reported as an invalid request.
    return std::unexpected(apierrors::New(Reason::kInvalid, fmt::format("the patch could not be applied: {}", e.what())));
  }
}

// --- Listers, core client, recorder, queue --------------------------------------------------

namespace {

// Cached view of the snapshots of one namespace. Its calls bypass Record, so they neither show up
// in the request log nor use up faults.
class NamespaceLister : public VolumeSnapshotNamespaceLister {
 public:
  NamespaceLister(FakeCluster* c, std::string ns) : c_(c), ns_(std::move(ns)) {}
  base::Result<Ptr<v1::VolumeSnapshot>> Get(const std::string& name) override {
    std::lock_guard lock(c_->mu);
    auto it = c_->snapshots.find(ns_ + "/" + name);
    if (it == c_->snapshots.end()) return std::unexpected(apierrors::NewNotFound(v1::Resource("volumesnapshot"), name));
    return std::make_shared<const v1::VolumeSnapshot>(it->second);
  }
  base::Result<std::vector<Ptr<v1::VolumeSnapshot>>> List() override {
    // Consulted before the lock is taken, and replaces the answer completely, errors included.
    if (c_->snapshotListOverride) return c_->snapshotListOverride(ns_);
    std::lock_guard lock(c_->mu);
    return Shared(c_->snapshots, ns_, ns_.empty());
  }
  // A filter over List(), so that overrides of the list reach it too.
  base::Result<std::vector<Ptr<v1::VolumeSnapshot>>> ListUnreadyFromClaim(const std::string& claim,
                                                                          size_t limit) override {
    auto all = List();
    if (!all) return all;
    std::vector<Ptr<v1::VolumeSnapshot>> out;
    for (const auto& s : *all) {
      // Checked before each append, so a limit of 0 gives an empty list. Matches come in the order
      // List() returned them.
      if (out.size() >= limit) break;
      // Snapshots that name no source claim never match.
      const auto& src = s->spec.source.persistentVolumeClaimName;
      if (src && *src == claim && !utils::IsSnapshotReady(*s)) out.push_back(s);
    }
    return out;
  }

 private:
  FakeCluster* c_;
  std::string ns_;
};

}  // namespace

base::Result<std::vector<Ptr<v1::VolumeSnapshot>>> FakeSnapshotLister::List() {
  std::lock_guard lock(c_->mu);
  // Lists all namespaces straight from the map; `snapshotListOverride` affects only the
  // per-namespace lister.
  return Shared(c_->snapshots);
}
std::unique_ptr<VolumeSnapshotNamespaceLister> FakeSnapshotLister::VolumeSnapshots(const std::string& ns) {
  return std::make_unique<NamespaceLister>(c_, ns);
}

base::Result<Ptr<v1::VolumeSnapshotContent>> FakeContentLister::Get(const std::string& name) {
  if (c_->contentGetOverride) {
    // An override that returns no value falls through to the stored contents, so a test can fake
    // one name and leave the rest real.
    if (auto o = c_->contentGetOverride(name)) return *o;
  }
  std::lock_guard lock(c_->mu);
  auto it = c_->contents.find(name);
  if (it == c_->contents.end()) return std::unexpected(apierrors::NewNotFound(v1::Resource("volumesnapshotcontent"), name));
  return std::make_shared<const v1::VolumeSnapshotContent>(it->second);
}
base::Result<std::vector<Ptr<v1::VolumeSnapshotContent>>> FakeContentLister::List() {
  std::lock_guard lock(c_->mu);
  return Shared(c_->contents);
}

base::Result<Ptr<v1::VolumeSnapshotClass>> FakeClassLister::Get(const std::string& name) {
  std::lock_guard lock(c_->mu);
  auto it = c_->classes.find(name);
  if (it == c_->classes.end()) return std::unexpected(apierrors::NewNotFound(v1::Resource("volumesnapshotclass"), name));
  return std::make_shared<const v1::VolumeSnapshotClass>(it->second);
}
base::Result<std::vector<Ptr<v1::VolumeSnapshotClass>>> FakeClassLister::List() {
  std::lock_guard lock(c_->mu);
  return Shared(c_->classes);
}

base::Result<Ptr<core::PersistentVolumeClaim>> FakeClaimLister::Get(const std::string& ns, const std::string& name) {
  if (c_->claimGetOverride) {
    // Same fall-through as for contents, keyed by "ns/name".
    if (auto o = c_->claimGetOverride(ns + "/" + name)) return *o;
  }
  std::lock_guard lock(c_->mu);
  auto it = c_->claims.find(ns + "/" + name);
  if (it == c_->claims.end()) {
    return std::unexpected(apierrors::NewNotFound({"", "persistentvolumeclaim"}, name));
  }
  return std::make_shared<const core::PersistentVolumeClaim>(it->second);
}
base::Result<std::vector<Ptr<core::PersistentVolumeClaim>>> FakeClaimLister::List(const std::string& ns) {
  if (c_->claimListOverride) return c_->claimListOverride(ns);
  std::lock_guard lock(c_->mu);
  // Always filters by namespace, unlike the snapshot lister, which treats an empty one as all.
  return Shared(c_->claims, ns, false);
}

base::Result<std::vector<Ptr<core::Node>>> FakeNodeLister::List() {
  std::lock_guard lock(c_->mu);
  std::vector<Ptr<core::Node>> out;
  for (const auto& [k, v] : c_->nodes) out.push_back(std::make_shared<const core::Node>(v));
  return out;
}

base::Result<core::PersistentVolume> FakeCoreClient::GetPersistentVolume(const std::string& name) {
  std::lock_guard lock(c_->mu);
  // Direct reads are logged and can be failed under the kinds "pv" and "pvc", which lister reads
  // cannot.
  if (auto f = c_->Record("get", "pv", name)) return std::unexpected(*f);
  auto it = c_->volumes.find(name);
  if (it == c_->volumes.end()) return std::unexpected(apierrors::NewNotFound({"", "persistentvolumes"}, name));
  return it->second;
}

base::Result<core::PersistentVolumeClaim> FakeCoreClient::GetPersistentVolumeClaim(const std::string& ns,
                                                                                   const std::string& name) {
  std::lock_guard lock(c_->mu);
  if (auto f = c_->Record("get", "pvc", ns + "/" + name)) return std::unexpected(*f);
  // Reads the map and ignores `claimGetOverride`, so a test can make the cached claim stale while
  // this call returns the current one.
  auto it = c_->claims.find(ns + "/" + name);
  if (it == c_->claims.end()) return std::unexpected(apierrors::NewNotFound({"", "persistentvolumeclaims"}, name));
  return it->second;
}

base::Result<core::PersistentVolumeClaim> FakeCoreClient::UpdatePersistentVolumeClaim(
    const core::PersistentVolumeClaim& claim) {
  std::lock_guard lock(c_->mu);
  std::string key = claim.metadata.namespace_ + "/" + claim.metadata.name;
  if (auto f = c_->Record("update", "pvc", key)) return std::unexpected(*f);
  auto it = c_->claims.find(key);
  if (it == c_->claims.end()) return std::unexpected(apierrors::NewNotFound({"", "persistentvolumeclaims"}, claim.metadata.name));
  // Stricter than the snapshot clients: an empty version is compared like any other instead of
  // skipping the check.
  if (claim.metadata.resourceVersion != it->second.metadata.resourceVersion) {
    return std::unexpected(apierrors::NewConflict({"", "persistentvolumeclaims"}, claim.metadata.name,
                                                  "the object has been modified"));
  }
  core::PersistentVolumeClaim next = claim;
  // Only the deletion time and version are protected here; everything else, status included, comes
  // from the caller.
  next.metadata.deletionTimestamp = it->second.metadata.deletionTimestamp;
  next.metadata.resourceVersion = c_->NextRV();
  it->second = next;
  Finalize(c_->claims, key);
  return next;
}

void FakeRecorder::Event(const meta::Object&, const std::string& type, const std::string& reason,
                         const std::string& message) {
  std::lock_guard lock(mu_);
  // The object the event concerns is not kept, so tests can match only on type, reason and
  // message.
  events_.push_back(type + " " + reason + " " + message);
}
std::vector<std::string> FakeRecorder::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}
void FakeRecorder::Clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

void RecordingQueue::Add(const std::string& key) {
  std::lock_guard lock(mu_);
  // Keys are kept in order and repeats are not merged, so tests can count how often a key was
  // queued.
  keys_.push_back(key);
}
std::vector<std::string> RecordingQueue::Take() {
  std::lock_guard lock(mu_);
  // Reads and empties under one lock, so a key added concurrently lands either in this result or
  // in the next.
  return std::exchange(keys_, {});
}

// --- FakeCluster ----------------------------------------------------------------------------

FakeCluster::FakeCluster() = default;

std::unique_ptr<clientset::VolumeSnapshotInterface> FakeCluster::VolumeSnapshots(const std::string& ns) {
  // Each call makes a new client that holds no objects of its own; all of them work on this
  // cluster's maps.
  return std::make_unique<StatusResourceClient<v1::VolumeSnapshot, v1::VolumeSnapshotList>>(this, ns);
}
std::unique_ptr<clientset::VolumeSnapshotContentInterface> FakeCluster::VolumeSnapshotContents() {
  return std::make_unique<StatusResourceClient<v1::VolumeSnapshotContent, v1::VolumeSnapshotContentList>>(this, "");
}
std::unique_ptr<clientset::VolumeSnapshotClassInterface> FakeCluster::VolumeSnapshotClasses() {
  return std::make_unique<ResourceClient<v1::VolumeSnapshotClass, v1::VolumeSnapshotClassList,
                                         clientset::VolumeSnapshotClassInterface>>(this, "");
}

std::optional<base::Error> FakeCluster::Record(const std::string& verb, const std::string& kind,
                                               const std::string& name, const std::string& body) {
  // Logged before any fault is chosen, so tests see failed attempts and retries too.
  requests.push_back({verb, kind, name, body});
  // The count advances only for writes made while the setting is positive. With 3, the third,
  // sixth and ninth such writes fail. This check comes first, so a write failed here does not use
  // up a queued fault.
  if (verb != "get" && verb != "list" && failEveryNthWrite > 0 && ++writeCount % failEveryNthWrite == 0) {
    return periodicFault;
  }
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->verb == verb && it->kind == kind) {
      // Copied before the erase below destroys the entry. A fault queued with `times` 2 drops to 1
      // on its first match and is removed on its second.
      base::Error err = it->err;
      if (--it->times <= 0) faults.erase(it);
      return err;
    }
  }
  return std::nullopt;
}

void FakeCluster::FailNext(const std::string& verb, const std::string& kind, base::Error err, int times) {
  std::lock_guard lock(mu);
  // Faults for the same verb and kind fire in the order they were queued, whatever object the
  // request names.
  faults.push_back({verb, kind, std::move(err), times});
}

void FakeCluster::AddSnapshot(v1::VolumeSnapshot s) {
  std::lock_guard lock(mu);
  if (s.metadata.uid.empty()) s.metadata.uid = "uid-" + s.metadata.name;
  s.metadata.resourceVersion = NextRV();
  // The key is still intact when read, because std::move is only a cast and the assignment runs
  // after the subscript. An existing entry is replaced, and unlike Create, a seeded status or
  // deletion time is kept.
  snapshots[s.metadata.namespace_ + "/" + s.metadata.name] = std::move(s);
}
void FakeCluster::AddContent(v1::VolumeSnapshotContent c) {
  std::lock_guard lock(mu);
  if (c.metadata.uid.empty()) c.metadata.uid = "uid-" + c.metadata.name;
  c.metadata.resourceVersion = NextRV();
  contents[c.metadata.name] = std::move(c);
}
void FakeCluster::AddClass(v1::VolumeSnapshotClass c) {
  std::lock_guard lock(mu);
  // Classes get a version but no generated uid, and the same goes for volumes.
  c.metadata.resourceVersion = NextRV();
  classes[c.metadata.name] = std::move(c);
}
void FakeCluster::AddClaim(core::PersistentVolumeClaim c) {
  std::lock_guard lock(mu);
  if (c.metadata.uid.empty()) c.metadata.uid = "uid-" + c.metadata.name;
  c.metadata.resourceVersion = NextRV();
  claims[c.metadata.namespace_ + "/" + c.metadata.name] = std::move(c);
}
void FakeCluster::AddVolume(core::PersistentVolume v) {
  std::lock_guard lock(mu);
  v.metadata.resourceVersion = NextRV();
  volumes[v.metadata.name] = std::move(v);
}
void FakeCluster::AddNode(core::Node n) {
  std::lock_guard lock(mu);
  nodes[n.metadata.name] = std::move(n);
}

std::optional<v1::VolumeSnapshot> FakeCluster::Snapshot(const std::string& key) const {
  std::lock_guard lock(mu);
  auto it = snapshots.find(key);
  if (it == snapshots.end()) return std::nullopt;
  // Returns a copy, so it stays valid and unchanged whatever happens to the cluster afterwards.
  return it->second;
}
std::optional<v1::VolumeSnapshotContent> FakeCluster::Content(const std::string& name) const {
  std::lock_guard lock(mu);
  auto it = contents.find(name);
  if (it == contents.end()) return std::nullopt;
  return it->second;
}
std::optional<core::PersistentVolumeClaim> FakeCluster::Claim(const std::string& key) const {
  std::lock_guard lock(mu);
  auto it = claims.find(key);
  if (it == claims.end()) return std::nullopt;
  return it->second;
}

void FakeCluster::EditSnapshot(const std::string& key, const std::function<void(v1::VolumeSnapshot&)>& fn) {
  std::lock_guard lock(mu);
  // An unknown key throws std::out_of_range. The callback runs with the lock held, but the mutex
  // is recursive, so it may call the cluster from the same thread. It must not remove this entry,
  // which is looked up again below.
  fn(snapshots.at(key));
  // The new version makes updates based on an earlier read conflict, as another client's write
  // would.
  snapshots.at(key).metadata.resourceVersion = NextRV();
  Finalize(snapshots, key);
}
void FakeCluster::EditContent(const std::string& name, const std::function<void(v1::VolumeSnapshotContent&)>& fn) {
  std::lock_guard lock(mu);
  fn(contents.at(name));
  contents.at(name).metadata.resourceVersion = NextRV();
  Finalize(contents, name);
}
void FakeCluster::EditClaim(const std::string& key, const std::function<void(core::PersistentVolumeClaim&)>& fn) {
  std::lock_guard lock(mu);
  fn(claims.at(key));
  claims.at(key).metadata.resourceVersion = NextRV();
  Finalize(claims, key);
}

void FakeCluster::DeleteSnapshotAsUser(const std::string& key) {
  std::lock_guard lock(mu);
  auto& s = snapshots.at(key);
  if (s.metadata.finalizers.empty()) {
    snapshots.erase(key);
    return;
  }
  // Stamped on each call, so repeating the delete moves the timestamp and version, which the
  // client's Delete does not do.
  s.metadata.deletionTimestamp = now;
  s.metadata.resourceVersion = NextRV();
}

void FakeCluster::DeleteClaimAsUser(const std::string& key) {
  std::lock_guard lock(mu);
  auto& c = claims.at(key);
  if (c.metadata.finalizers.empty()) {
    claims.erase(key);
    return;
  }
  c.metadata.deletionTimestamp = now;
  c.metadata.resourceVersion = NextRV();
}

std::vector<std::string> FakeCluster::SnapshotKeys() const {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  // Keys come out sorted, because the map is ordered.
  for (const auto& [k, v] : snapshots) out.push_back(k);
  return out;
}
std::vector<std::string> FakeCluster::ContentNames() const {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (const auto& [k, v] : contents) out.push_back(k);
  return out;
}

bool FakeCluster::RunSidecar(std::int64_t restoreSize) {
  std::lock_guard lock(mu);
  bool changed = false;
  std::vector<std::string> names;
  // Names are collected first, because Finalize can erase entries during the pass and would
  // invalidate an iterator over the map.
  for (const auto& [k, v] : contents) names.push_back(k);
  for (const auto& name : names) {
    auto& c = contents.at(name);
    if (c.metadata.deletionTimestamp) {
      if (utils::ContainsString(c.metadata.finalizers, utils::VolumeSnapshotContentFinalizer)) {
        c.metadata.finalizers = utils::RemoveString(c.metadata.finalizers, utils::VolumeSnapshotContentFinalizer);
        c.metadata.resourceVersion = NextRV();
        // Erases the content only if no other finalizer is left. `c` may dangle after this, so
        // nothing below uses it.
        Finalize(contents, name);
        changed = true;
      }
      // A content being deleted never has its status filled in, even if other finalizers still
      // hold it.
      continue;
    }
    // Contents not yet bound to a snapshot uid, or already ready, are skipped. A repeated run with
    // no changes in between therefore returns false, which lets a test loop until things settle.
    if (c.spec.volumeSnapshotRef.uid.empty() || (c.status && c.status->readyToUse.value_or(false))) continue;
    v1::VolumeSnapshotContentStatus st;
    // A handle given in the spec is kept; otherwise content "c1" gets "snap-handle-c1".
    st.snapshotHandle = c.spec.source.snapshotHandle.value_or("snap-handle-" + name);
    // In nanoseconds: with the default clock this is 1,700,000,000,123,456,789, which is not a
    // whole second and still fits in 64 bits.
    st.creationTime = now.seconds * 1'000'000'000 + 123'456'789;
    st.restoreSize = restoreSize;
    st.readyToUse = true;
    // Replaces the whole status, so anything an earlier one held beyond these fields is gone.
    c.status = st;
    c.metadata.resourceVersion = NextRV();
    changed = true;
  }
  return changed;
}

std::vector<Request> FakeCluster::Requests() const {
  std::lock_guard lock(mu);
  return requests;
}
std::vector<Request> FakeCluster::Writes() const {
  std::lock_guard lock(mu);
  std::vector<Request> out;
  for (const auto& r : requests) {
    // Writes that failed are included, since the log is filled before the outcome is known.
    if (r.verb != "get" && r.verb != "list") out.push_back(r);
  }
  return out;
}
void FakeCluster::ClearRequests() {
  std::lock_guard lock(mu);
  // Leaves queued faults and the periodic write count as they are, so clearing the log does not
  // restart the every-n-th cycle.
  requests.clear();
}

}  // namespace tarnwick::controller::testing
