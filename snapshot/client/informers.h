// Shared informers, listers and the informer factory of the snapshot kinds, on the platform's
// informer machinery. The caches hold each object once, decoded into its typed record; an
// object that cannot be decoded is logged and left out, so it stops no list or watch.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "kube/cache.h"
#include "snapshot/client/errors.h"
#include "snapshot/client/register.h"
#include "snapshot/client/rest.h"
#include "snapshot/client/types.h"

namespace tarnwick::informers {

// A cache entry: the platform's metadata (name, namespace, uid, resource version, generation and
// labels: what keys, indexes and selectors read) and the typed record.
template <class V>
struct Cached {
  // Copied from the record's own metadata when the entry is built. Label selection reads this copy
  // while callers get obj, so the two must describe the same version of the object.
  kube::ObjectMeta meta;
  // Listers hand out this pointer itself, so a record a caller still holds stays alive after the
  // cache has dropped or replaced its entry.
  std::shared_ptr<const V> obj;

  // Gives the group, version, resource and kind names; SingularResource derives the name used in
  // errors from it.
  static const kube::ResourceInfo& Info();
  // Throws kube::DecodeError when the object does not fit the kind's record.
  static Cached Decode(const kube::Json& j);
  // From a watch event's object read in place; throws as Decode does, or kube::NotExact.
  static Cached DecodeView(const simdjson::dom::element& e);
  kube::Json Encode() const;
};
using CachedSnapshot = Cached<v1::VolumeSnapshot>;
using CachedContent = Cached<v1::VolumeSnapshotContent>;
using CachedClass = Cached<v1::VolumeSnapshotClass>;
// The specialisations are declared here and defined in the source file. C++ requires the
// declaration before any use that would instantiate the member, so a new kind needs its four
// declarations in this place too.
template <>
const kube::ResourceInfo& Cached<v1::VolumeSnapshot>::Info();
template <>
Cached<v1::VolumeSnapshot> Cached<v1::VolumeSnapshot>::Decode(const kube::Json& j);
template <>
Cached<v1::VolumeSnapshot> Cached<v1::VolumeSnapshot>::DecodeView(const simdjson::dom::element& e);
template <>
kube::Json Cached<v1::VolumeSnapshot>::Encode() const;
template <>
const kube::ResourceInfo& Cached<v1::VolumeSnapshotContent>::Info();
template <>
Cached<v1::VolumeSnapshotContent> Cached<v1::VolumeSnapshotContent>::Decode(const kube::Json& j);
template <>
Cached<v1::VolumeSnapshotContent> Cached<v1::VolumeSnapshotContent>::DecodeView(const simdjson::dom::element& e);
template <>
kube::Json Cached<v1::VolumeSnapshotContent>::Encode() const;
template <>
const kube::ResourceInfo& Cached<v1::VolumeSnapshotClass>::Info();
template <>
Cached<v1::VolumeSnapshotClass> Cached<v1::VolumeSnapshotClass>::Decode(const kube::Json& j);
template <>
Cached<v1::VolumeSnapshotClass> Cached<v1::VolumeSnapshotClass>::DecodeView(const simdjson::dom::element& e);
template <>
kube::Json Cached<v1::VolumeSnapshotClass>::Encode() const;

// The kind's record type selects the informer; the cache inside stores Cached<V> entries, not bare
// records.
template <class V>
using Informer = kube::SharedInformer<Cached<V>>;

// Reads by name and lists by label selector. Results are the cached records, shared with the
// cache and every other reader: never changed in place.
template <class V>
class NamespaceLister {
 public:
  // An empty ns makes List cover all namespaces. For any other value the indexer must have the
  // namespace index, which InformerFor sets up.
  NamespaceLister(std::shared_ptr<kube::Indexer<Cached<V>>> idx, std::string ns)
      : indexer_(std::move(idx)), ns_(std::move(ns)) {}
  // Looks up "<ns>/<name>" in the cache; a missing object is a NotFound error, not a null pointer.
  base::Result<std::shared_ptr<const V>> Get(const std::string& name) const;
  base::Result<std::vector<std::shared_ptr<const V>>> List(const kube::LabelSelector& sel = {}) const;

 private:
  // Shared with the informer, so a lister sees later cache updates and keeps the store alive by
  // itself.
  std::shared_ptr<kube::Indexer<Cached<V>>> indexer_;
  std::string ns_;
};

// Reads over the whole cache. Get uses the bare name as the key, which fits cluster-scoped kinds;
// namespaced objects are read by name through Namespace.
template <class V>
class Lister {
 public:
  explicit Lister(std::shared_ptr<kube::Indexer<Cached<V>>> idx) : indexer_(std::move(idx)) {}
  // By bare name (the cluster-scoped kinds).
  base::Result<std::shared_ptr<const V>> Get(const std::string& name) const;
  base::Result<std::vector<std::shared_ptr<const V>>> List(const kube::LabelSelector& sel = {}) const;
  // The narrower lister shares this indexer, so making one per lookup copies no objects.
  NamespaceLister<V> Namespace(std::string ns) const { return NamespaceLister<V>(indexer_, std::move(ns)); }

 private:
  std::shared_ptr<kube::Indexer<Cached<V>>> indexer_;
};

using VolumeSnapshotLister = Lister<v1::VolumeSnapshot>;
using VolumeSnapshotNamespaceLister = NamespaceLister<v1::VolumeSnapshot>;
using VolumeSnapshotContentLister = Lister<v1::VolumeSnapshotContent>;
using VolumeSnapshotClassLister = Lister<v1::VolumeSnapshotClass>;

using TweakListOptionsFunc = std::function<void(kube::ListOptions&)>;

// A new informer of the kind, not shared through a factory.
template <class V>
std::shared_ptr<Informer<V>> NewFilteredInformer(std::shared_ptr<clientset::Clientset> client,
                                                 const std::string& ns, kube::Clock::Duration resync,
                                                 kube::Indexers<Cached<V>> indexers, TweakListOptionsFunc tweak,
                                                 std::shared_ptr<kube::Clock> clock = kube::RealClock());

// Declared early because the handles below hold only a pointer to it. InformerHandle::Informer
// calls into the factory, so its body stands after the full class.
class SharedInformerFactory;

// A cheap handle that asks the factory for the kind's informer.
template <class V>
class InformerHandle {
 public:
  // The factory is borrowed, not owned: a handle must not be used after the factory is gone.
  InformerHandle(SharedInformerFactory* f, std::string ns) : factory_(f), ns_(std::move(ns)) {}
  // The informers:: prefix is needed, since inside this class the plain name means the member
  // function and not the alias template.
  std::shared_ptr<informers::Informer<V>> Informer() const;
  // Asking for a lister also asks for the informer, creating it if the kind has none yet. Do this
  // before the factory's Start, or the new informer waits for another Start and the lister reads a
  // cache that nothing fills.
  informers::Lister<V> Lister() const { return informers::Lister<V>(Informer()->GetIndexer()); }

 private:
  SharedInformerFactory* factory_;
  std::string ns_;
};
using VolumeSnapshotInformer = InformerHandle<v1::VolumeSnapshot>;
using VolumeSnapshotContentInformer = InformerHandle<v1::VolumeSnapshotContent>;
using VolumeSnapshotClassInformer = InformerHandle<v1::VolumeSnapshotClass>;

// Passes the factory's namespace to snapshots only. Contents and classes are cluster-scoped and
// get an empty one whatever ns holds.
struct V1Group {
  SharedInformerFactory* factory;
  std::string ns;
  VolumeSnapshotInformer VolumeSnapshots() const { return {factory, ns}; }
  VolumeSnapshotContentInformer VolumeSnapshotContents() const { return {factory, ""}; }
  VolumeSnapshotClassInformer VolumeSnapshotClasses() const { return {factory, ""}; }
};
// Carries the factory and namespace one step further, so that a call reads
// factory.Snapshot().V1().VolumeSnapshots().
struct SnapshotGroup {
  SharedInformerFactory* factory;
  std::string ns;
  V1Group V1() const { return {factory, ns}; }
};

// At most one informer per kind; Start runs the ones made so far that do not run yet.
class SharedInformerFactory : public kube::SharedInformerFactoryBase {
 public:
  // The client, namespace, tweak and clock given here apply to every informer the factory makes;
  // the resync period goes to the base class, which passes one back when an informer is built.
  SharedInformerFactory(std::shared_ptr<clientset::Clientset> client, kube::Clock::Duration defaultResync,
                        std::string ns = "", TweakListOptionsFunc tweak = {},
                        std::shared_ptr<kube::Clock> clock = kube::RealClock())
      : SharedInformerFactoryBase(defaultResync), client_(std::move(client)), ns_(std::move(ns)),
        tweak_(std::move(tweak)), clock_(std::move(clock)) {}

  // The returned group holds a plain pointer to this factory, as do the handles made from it.
  SnapshotGroup Snapshot() { return {this, ns_}; }

  // Builds the kind's informer on first request. The key is the record type alone and ns is no
  // part of it, so a later call with another namespace does not select a different informer.
  template <class V>
  std::shared_ptr<Informer<V>> InformerFor(const std::string& ns) {
    // The lambda captures ns by reference, so it is valid only while this call runs.
    auto base = SharedInformerFactoryBase::InformerFor(typeid(V), [&](kube::Clock::Duration resync) {
      kube::Indexers<Cached<V>> idx;
      // NamespaceLister::List depends on this index to fetch one namespace without scanning the
      // whole cache.
      idx[kube::kNamespaceIndex] = kube::MetaNamespaceIndexFunc<Cached<V>>;
      return NewFilteredInformer<V>(client_, ns, resync, std::move(idx), tweak_, clock_);
    });
    // The cast is unchecked. It holds because the entry under typeid(V) is made by the lambda
    // above, which returns an Informer<V>.
    return std::static_pointer_cast<Informer<V>>(base);
  }

 private:
  std::shared_ptr<clientset::Clientset> client_;
  std::string ns_;
  // Copied into each new informer, since one factory serves several kinds.
  TweakListOptionsFunc tweak_;
  std::shared_ptr<kube::Clock> clock_;
};

// The singular resource name of a kind ("volumesnapshot").
template <class V>
std::string SingularResource() {
  // Works on a copy, as Info returns a shared constant: "VolumeSnapshotClass" becomes
  // "volumesnapshotclass".
  std::string s = Cached<V>::Info().kind;
  // The cast to unsigned char matters because std::tolower is undefined for negative values other
  // than EOF.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---- template definitions ----

template <class V>
std::shared_ptr<informers::Informer<V>> InformerHandle<V>::Informer() const {
  return factory_->InformerFor<V>(ns_);
}

template <class V>
base::Result<std::shared_ptr<const V>> NamespaceLister<V>::Get(const std::string& name) const {
  // Namespaced entries are keyed by namespace and name: "ns" and "s" give "ns/s".
  auto e = indexer_->GetByKey(ns_ + "/" + name);
  // The error names the singular resource, as in volumesnapshot.snapshot.storage.k8s.io "s" not
  // found, and IsNotFound recognises it.
  if (!e) return std::unexpected(apierrors::NewNotFound(v1::Resource(SingularResource<V>()), name));
  return e->obj;
}

template <class V>
base::Result<std::vector<std::shared_ptr<const V>>> NamespaceLister<V>::List(const kube::LabelSelector& sel) const {
  std::vector<std::shared_ptr<const Cached<V>>> all;
  if (ns_.empty()) {
    all = indexer_->List();
  } else {
    // Fails when the indexer cannot serve this index; that error goes to the caller instead of an
    // empty list.
    auto by = indexer_->ByIndex(kube::kNamespaceIndex, ns_);
    if (!by) return std::unexpected(by.error());
    all = std::move(*by);
  }
  std::vector<std::shared_ptr<const V>> out;
  // Sized for the case that every entry matches; a selector can only make the result shorter.
  out.reserve(all.size());
  for (const auto& e : all)
    if (sel.Empty() || sel.Matches(e->meta.labels)) out.push_back(e->obj);
  return out;
}

template <class V>
base::Result<std::shared_ptr<const V>> Lister<V>::Get(const std::string& name) const {
  // The bare name is the whole key here, with no namespace and no slash.
  auto e = indexer_->GetByKey(name);
  if (!e) return std::unexpected(apierrors::NewNotFound(v1::Resource(SingularResource<V>()), name));
  return e->obj;
}

template <class V>
base::Result<std::vector<std::shared_ptr<const V>>> Lister<V>::List(const kube::LabelSelector& sel) const {
  // No index is involved, so this List has no error path; the result type matches that of
  // NamespaceLister.
  auto all = indexer_->List();
  std::vector<std::shared_ptr<const V>> out;
  out.reserve(all.size());
  for (const auto& e : all)
    if (sel.Empty() || sel.Matches(e->meta.labels)) out.push_back(e->obj);
  return out;
}

template <class V>
std::shared_ptr<Informer<V>> NewFilteredInformer(std::shared_ptr<clientset::Clientset> client,
                                                 const std::string& ns, kube::Clock::Duration resync,
                                                 kube::Indexers<Cached<V>> indexers, TweakListOptionsFunc tweak,
                                                 std::shared_ptr<kube::Clock> clock) {
  // The namespace is bound into the resource client, so it limits what is listed and watched, not
  // merely what is read from the cache later.
  kube::ResourceClient<Cached<V>> rc(client->RESTClient(), ns);
  return std::make_shared<Informer<V>>(kube::NewListWatchFromClient<Cached<V>>(rc, std::move(tweak)), resync,
                                       std::move(indexers), std::move(clock));
}

}  // namespace tarnwick::informers
