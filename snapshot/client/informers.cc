/*
 * Turns API objects into cache entries and back for the three snapshot kinds. Each kind
 * specialises the members of Cached: Decode goes through a JSON tree and DecodeView through an
 * element read in place, and both end in CacheEntry, which pairs the record with its metadata.
 * Neither has an error result, so a failure leaves as an exception. Encode writes the typed record
 * alone.
 */
#include "snapshot/client/informers.h"

#include "kube/json_view.h"
#include "snapshot/client/codec.h"

namespace tarnwick::informers {

namespace {

// The cache's metadata is taken from the decoded record instead of reading the JSON again.
template <class V>
Cached<V> CacheEntry(V&& obj) {
  // The metadata is copied out before the record is moved into its shared pointer below; m refers
  // into obj, so with the order reversed these reads would see moved-from strings.
  Cached<V> c;
  const kube::runtime::ObjectMeta& m = obj.metadata;
  c.meta.name = m.name;
  c.meta.generateName = m.generateName;
  c.meta.namespace_ = m.namespace_;
  c.meta.uid = m.uid;
  c.meta.resourceVersion = m.resourceVersion;
  c.meta.generation = m.generation;
  c.meta.labels = m.labels;
  // The record becomes const here, because every reader shares this one instance.
  c.obj = std::make_shared<const V>(std::move(obj));
  return c;
}

template <class V, class F>
Cached<V> DecodeWith(const kube::Json& j, F decode) {
  auto obj = decode(j);
  // The codec reports failure as a result, but Decode returns a bare entry, so the message is
  // carried on in a kube::DecodeError.
  if (!obj) throw kube::DecodeError(obj.error().Message());
  return CacheEntry(std::move(*obj));
}

template <class V>
Cached<V> DecodeInPlace(const kube::JsonElement& e) {
  // The record is filled member by member and there is no status to check: reaching the next step
  // means that decoding did not throw.
  V obj;
  v1::DecodeInPlace(e, obj);
  return CacheEntry(std::move(obj));
}

}  // namespace

template <>
const kube::ResourceInfo& Cached<v1::VolumeSnapshot>::Info() { return clientset::VolumeSnapshotInfo(); }
template <>
const kube::ResourceInfo& Cached<v1::VolumeSnapshotContent>::Info() { return clientset::VolumeSnapshotContentInfo(); }
template <>
const kube::ResourceInfo& Cached<v1::VolumeSnapshotClass>::Info() { return clientset::VolumeSnapshotClassInfo(); }

template <>
Cached<v1::VolumeSnapshot> Cached<v1::VolumeSnapshot>::Decode(const kube::Json& j) {
  return DecodeWith<v1::VolumeSnapshot>(j, v1::DecodeVolumeSnapshot);
}
template <>
Cached<v1::VolumeSnapshotContent> Cached<v1::VolumeSnapshotContent>::Decode(const kube::Json& j) {
  return DecodeWith<v1::VolumeSnapshotContent>(j, v1::DecodeVolumeSnapshotContent);
}
template <>
Cached<v1::VolumeSnapshotClass> Cached<v1::VolumeSnapshotClass>::Decode(const kube::Json& j) {
  return DecodeWith<v1::VolumeSnapshotClass>(j, v1::DecodeVolumeSnapshotClass);
}

template <>
Cached<v1::VolumeSnapshot> Cached<v1::VolumeSnapshot>::DecodeView(const simdjson::dom::element& e) {
  return DecodeInPlace<v1::VolumeSnapshot>(e);
}
// Reads through obj, so the entry must hold a record; meta is not consulted.
template <>
kube::Json Cached<v1::VolumeSnapshot>::Encode() const { return v1::Encode(*obj); }
template <>
Cached<v1::VolumeSnapshotContent> Cached<v1::VolumeSnapshotContent>::DecodeView(const simdjson::dom::element& e) {
  return DecodeInPlace<v1::VolumeSnapshotContent>(e);
}
template <>
kube::Json Cached<v1::VolumeSnapshotContent>::Encode() const { return v1::Encode(*obj); }
template <>
Cached<v1::VolumeSnapshotClass> Cached<v1::VolumeSnapshotClass>::DecodeView(const simdjson::dom::element& e) {
  return DecodeInPlace<v1::VolumeSnapshotClass>(e);
}
template <>
kube::Json Cached<v1::VolumeSnapshotClass>::Encode() const { return v1::Encode(*obj); }

}  // namespace tarnwick::informers
