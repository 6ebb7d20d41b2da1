/*
 * Converts eight kinds of Kubernetes object between JSON and typed records. Decode reads the
 * fields a record knows out of a JSON tree and then moves the whole tree into `raw`; Encode starts
 * from a copy of `raw` and lays the fields over it, so members outside the record can survive a
 * round trip. Volumes and claims can also be read straight from a simdjson element, which leaves
 * `raw` null and throws NotExact when the tree path has to decide. An event whose `raw` holds
 * nothing can be written directly as text, in the member order its Encode uses. The tree and
 * in-place readers, and the two event encoders, are pairs that must change together.
 */
#include "kube/objects.h"

#include <fmt/format.h>

#include "kube/json_text.h"
#include "kube/json_view.h"

namespace kube {
namespace {

// Returns a reference into `j`, or to a shared empty object when the member is missing, so calls
// can be nested without null checks: Sub(Sub(j, "status"), "loadBalancer") works even without a
// "status". A member of another type throws rather than reading as empty. The result must not be
// used after `j` is moved or changed.
const Json& Sub(const Json& j, std::string_view key) {
  // Static, because the returned reference has to outlive the call.
  static const Json kEmpty = Json::object();
  const Json* m = Member(j, key);
  if (!m) return kEmpty;
  if (!m->is_object()) throw DecodeError(fmt::format("member \"{}\" is not an object", key));
  return *m;
}

// The array counterpart of Sub: a missing list loops zero times, and a member of another type
// throws. Elements are not checked here, so callers test each one themselves.
const Json& Arr(const Json& j, std::string_view key) {
  static const Json kEmpty = Json::array();
  const Json* m = Member(j, key);
  if (!m) return kEmpty;
  if (!m->is_array()) throw DecodeError(fmt::format("member \"{}\" is not an array", key));
  return *m;
}

// The object member `key` of `j`, made an object when it is missing or of another type.
Json& Obj(Json& j, std::string_view key) {
  // operator[] inserts a null under a missing key, which the next line turns into an object. A
  // value of another type is overwritten and lost.
  Json& m = j[std::string(key)];
  if (!m.is_object()) m = Json::object();
  return m;
}

// Common first step of the Encode methods. The copy of `raw` carries the unknown members along,
// while apiVersion and kind come from `info` whatever `raw` said. A null `raw`, as the in-place
// decoders leave it, gives a fresh object holding just these members and the metadata.
Json Start(const Json& raw, const ResourceInfo& info, const ObjectMeta& meta) {
  Json j = raw.is_object() ? raw : Json::object();
  j["apiVersion"] = info.ApiVersion();
  j["kind"] = info.kind;
  EncodeObjectMeta(meta, j);
  return j;
}

// Undoes an Obj() call that had to create a member and then found nothing to put in it. An empty
// object that was already in `raw` is removed as well.
void DropIfEmpty(Json& j, std::string_view key) {
  auto it = j.find(key);
  if (it != j.end() && (it->is_null() || (it->is_object() && it->empty())))
    j.erase(std::string(key));
}

// Presence is kept apart from content: a missing member gives nullopt, while an object gives a
// reference even if it has no members.
std::optional<TypedLocalObjectReference> DecodeTypedRef(const Json& spec, std::string_view key) {
  const Json* m = Member(spec, key);
  if (!m) return std::nullopt;
  if (!m->is_object()) throw DecodeError(fmt::format("member \"{}\" is not an object", key));
  return TypedLocalObjectReference{GetOptString(*m, "apiGroup"), GetString(*m, "kind"),
                                   GetString(*m, "name")};
}

// Builds the reference from the record alone and replaces the old member whole, so nothing from
// `raw` survives inside it. An empty optional removes the member.
void EncodeTypedRef(Json& spec, std::string_view key,
                    const std::optional<TypedLocalObjectReference>& r) {
  if (!r) {
    spec.erase(std::string(key));
    return;
  }
  Json o = Json::object();
  SetOpt(o, "apiGroup", r->apiGroup);
  o["kind"] = r->kind;
  o["name"] = r->name;
  spec[std::string(key)] = std::move(o);
}

// Checks the range on the wide value before narrowing: 2147483647 passes, while 2147483648 throws
// instead of wrapping to a negative number.
std::int32_t Int32(const Json& j, std::string_view key) {
  auto v = GetInt(j, key);
  if (v < INT32_MIN || v > INT32_MAX)
    throw DecodeError(fmt::format("member \"{}\" is out of range", key));
  return static_cast<std::int32_t>(v);
}


// Reading in place what the helpers above read from the tree. Where those would throw, or the
// tree could hold another value, these throw NotExact: the tree path then decides.
namespace inplace {

using Opt = std::optional<JsonElement>;

// Gives up on the in-place read without judging the input. The exception leaves the half-filled
// record behind, so no partial result reaches the caller.
[[noreturn]] void Decline() { throw NotExact{}; }

// The member `key` of the object `o` (none for an absent object), none when missing or null.
Opt At(const Opt& o, std::string_view key) { return o ? view::Member(*o, key) : std::nullopt; }

// An object member; none stands for the empty object the tree path reads in its place.
Opt ObjectAt(const Opt& o, std::string_view key) {
  Opt m = At(o, key);
  if (m && !m->is_object()) Decline();
  return m;
}

// Keeps a missing member (nullopt) apart from an empty string. The text is copied into a
// std::string, so the result does not depend on the parser's buffer.
std::optional<std::string> OptString(const Opt& o, std::string_view key) {
  Opt m = At(o, key);
  if (!m) return std::nullopt;
  if (!m->is_string()) Decline();
  return std::string(view::String(*m));
}

// Folds a missing member and an empty string into the same "", for fields where the record draws
// no distinction.
std::string String(const Opt& o, std::string_view key) { return OptString(o, key).value_or(""); }

std::optional<std::int64_t> OptInt(const Opt& o, std::string_view key) {
  Opt m = At(o, key);
  if (!m) return std::nullopt;
  // The type is settled before the value is taken, because value_unsafe() makes no check of its
  // own.
  switch (m->type()) {
    case simdjson::dom::element_type::INT64: return m->get_int64().value_unsafe();
    case simdjson::dom::element_type::UINT64: return static_cast<std::int64_t>(m->get_uint64().value_unsafe());
    default: break;
  }
  Decline();  // a fraction, "-0", or no number
}

std::optional<bool> OptBool(const Opt& o, std::string_view key) {
  Opt m = At(o, key);
  if (!m) return std::nullopt;
  if (!m->is_bool()) Decline();
  return m->get_bool().value_unsafe();
}

// Missing gives an empty map. One value that is not a string declines the entire object, not just
// that entry.
std::map<std::string, std::string> StringMap(const Opt& o, std::string_view key) {
  std::map<std::string, std::string> out;
  Opt m = At(o, key);
  if (!m) return out;
  if (!m->is_object()) Decline();
  for (auto field : view::Members(*m)) {
    if (!field.value.is_string()) Decline();
    // emplace() does not overwrite, so a repeated key shows up as a failed insert: for
    // {"a":"1","a":"2"} the second insert returns false and the tree path settles which value
    // counts.
    if (!out.emplace(std::string(field.key), std::string(view::String(field.value))).second) Decline();
  }
  return out;
}

std::vector<std::string> StringList(const Opt& o, std::string_view key) {
  std::vector<std::string> out;
  Opt m = At(o, key);
  if (!m) return out;
  if (!m->is_array()) Decline();
  const simdjson::dom::array items = m->get_array().value_unsafe();
  out.reserve(items.size());
  for (auto v : items) {
    if (!v.is_string()) Decline();
    out.emplace_back(view::String(v));
  }
  return out;
}

// In-place counterpart of DecodeObjectMeta. Missing metadata yields a default record, not an
// error, and a missing generation reads as 0.
ObjectMeta Meta(JsonElement root) {
  ObjectMeta m;
  const Opt md = ObjectAt(root, "metadata");
  if (!md) return m;
  m.name = String(md, "name");
  m.generateName = String(md, "generateName");
  m.namespace_ = String(md, "namespace");
  m.uid = String(md, "uid");
  m.resourceVersion = String(md, "resourceVersion");
  m.generation = OptInt(md, "generation").value_or(0);
  m.creationTimestamp = OptString(md, "creationTimestamp");
  m.deletionTimestamp = OptString(md, "deletionTimestamp");
  m.deletionGracePeriodSeconds = OptInt(md, "deletionGracePeriodSeconds");
  m.labels = StringMap(md, "labels");
  m.annotations = StringMap(md, "annotations");
  m.finalizers = StringList(md, "finalizers");
  // Uses At rather than ObjectAt because an array is expected here, and ObjectAt would decline it.
  if (Opt refs = At(md, "ownerReferences")) {
    if (!refs->is_array()) Decline();
    for (auto r : view::Items(*refs)) {
      if (!r.is_object()) Decline();
      m.ownerReferences.push_back(OwnerReference{String(r, "apiVersion"), String(r, "kind"), String(r, "name"),
                                                 String(r, "uid"), OptBool(r, "controller"),
                                                 OptBool(r, "blockOwnerDeletion")});
    }
  }
  return m;
}

// Turns a DecodeError into NotExact, so that the tree path reads the object again and any final
// error comes from there.
ObjectReference Reference(JsonElement o) {
  ObjectReference r;
  try {
    view::DecodeFieldsInto(o, r);
  } catch (const DecodeError&) {
    Decline();
  }
  return r;
}

// Follows DecodeTypedRef: an empty object gives a reference whose kind and name are "", while a
// missing or null member gives none.
std::optional<TypedLocalObjectReference> TypedRef(const Opt& spec, std::string_view key) {
  Opt m = At(spec, key);
  if (!m) return std::nullopt;
  if (!m->is_object()) Decline();
  return TypedLocalObjectReference{OptString(m, "apiGroup"), String(m, "kind"), String(m, "name")};
}

}  // namespace inplace

}  // namespace

// ---- Service ----
const ResourceInfo& Service::Info() {
  // A function-local static is built once, on first use, and callers share the one instance. The
  // last value is true for kinds that live in a namespace and false for cluster-wide ones such as
  // Node.
  static const ResourceInfo info{"", "v1", "services", "Service", true};
  return info;
}

// Takes the tree by value because the record ends up owning it. Missing parts read as empty, but a
// part of the wrong shape throws DecodeError and no record is returned.
Service Service::Decode(Json j) {
  Service s;
  s.meta = DecodeObjectMeta(j);
  const Json& spec = Sub(j, "spec");
  s.spec.type = GetString(spec, "type");
  s.spec.clusterIP = GetString(spec, "clusterIP");
  for (const auto& p : Arr(spec, "ports")) {
    if (!p.is_object()) throw DecodeError("member \"ports\" holds a non-object");
    ServicePort port;
    port.name = GetString(p, "name");
    port.protocol = GetString(p, "protocol");
    port.port = Int32(p, "port");
    // Kept as the JSON value it is, since Kubernetes allows either a port number or a port name
    // here. Without the member the field keeps its default, and Encode treats null as absent.
    if (const Json* tp = Member(p, "targetPort")) port.targetPort = *tp;
    port.nodePort = Int32(p, "nodePort");
    port.appProtocol = GetOptString(p, "appProtocol");
    s.spec.ports.push_back(std::move(port));
  }
  s.spec.selector = GetStringMap(spec, "selector");
  s.spec.loadBalancerIP = GetString(spec, "loadBalancerIP");
  s.spec.loadBalancerClass = GetOptString(spec, "loadBalancerClass");
  s.spec.loadBalancerSourceRanges = GetStringList(spec, "loadBalancerSourceRanges");
  s.spec.externalTrafficPolicy = GetString(spec, "externalTrafficPolicy");
  s.spec.healthCheckNodePort = Int32(spec, "healthCheckNodePort");
  s.spec.sessionAffinity = GetString(spec, "sessionAffinity");
  const Json& lb = Sub(Sub(j, "status"), "loadBalancer");
  for (const auto& in : Arr(lb, "ingress")) {
    if (!in.is_object()) throw DecodeError("member \"ingress\" holds a non-object");
    s.loadBalancerIngress.push_back({GetString(in, "ip"), GetString(in, "hostname")});
  }
  // The move must come last: `spec` and `lb` are references into `j`, and reading through them
  // after it would be invalid. The other Decode methods follow the same order.
  s.raw = std::move(j);
  return s;
}

// Lays the record over a copy of `raw`. An emptied list removes its member, so clearing a field in
// the record also clears it in the output.
Json Service::Encode() const {
  Json j = Start(raw, Info(), meta);
  Json& sp = Obj(j, "spec");
  SetNonEmpty(sp, "type", spec.type);
  SetNonEmpty(sp, "clusterIP", spec.clusterIP);
  if (spec.ports.empty()) {
    sp.erase("ports");
  } else {
    // Keep members of each port the record does not know, matched by position.
    Json old = sp.contains("ports") && sp["ports"].is_array() ? sp["ports"] : Json::array();
    Json ports = Json::array();
    for (size_t i = 0; i < spec.ports.size(); ++i) {
      const ServicePort& p = spec.ports[i];
      // The output has as many ports as the record. With two old ports and three records, the
      // first two start from old[0] and old[1] and the third from an empty object; with fewer
      // records than old ports, the surplus old ports are dropped. Reordering `spec.ports` changes
      // which old members a record is joined with.
      Json o = i < old.size() && old[i].is_object() ? old[i] : Json::object();
      SetNonEmpty(o, "name", p.name);
      SetNonEmpty(o, "protocol", p.protocol);
      o["port"] = p.port;
      // Ports start from old members, so a cleared field has to be erased explicitly or the old
      // value would come back.
      if (p.targetPort.is_null()) o.erase("targetPort");
      else o["targetPort"] = p.targetPort;
      // In the record 0 stands for "no node port", so it is passed as an empty optional rather
      // than as the number 0. healthCheckNodePort below follows the same rule.
      SetOpt(o, "nodePort", p.nodePort ? std::optional<std::int64_t>(p.nodePort) : std::nullopt);
      SetOpt(o, "appProtocol", p.appProtocol);
      ports.push_back(std::move(o));
    }
    sp["ports"] = std::move(ports);
  }
  SetMap(sp, "selector", spec.selector);
  SetNonEmpty(sp, "loadBalancerIP", spec.loadBalancerIP);
  SetOpt(sp, "loadBalancerClass", spec.loadBalancerClass);
  SetList(sp, "loadBalancerSourceRanges", spec.loadBalancerSourceRanges);
  SetNonEmpty(sp, "externalTrafficPolicy", spec.externalTrafficPolicy);
  SetOpt(sp, "healthCheckNodePort",
         spec.healthCheckNodePort ? std::optional<std::int64_t>(spec.healthCheckNodePort)
                                  : std::nullopt);
  SetNonEmpty(sp, "sessionAffinity", spec.sessionAffinity);
  // Both objects are created if needed and stay in the output even when there is no ingress, since
  // nothing drops them afterwards.
  Json& lb = Obj(Obj(j, "status"), "loadBalancer");
  if (loadBalancerIngress.empty()) {
    lb.erase("ingress");
  } else {
    // Unlike the ports, these entries are built from the record alone, so only ip and hostname are
    // written.
    Json ing = Json::array();
    for (const auto& in : loadBalancerIngress) {
      Json o = Json::object();
      SetNonEmpty(o, "ip", in.ip);
      SetNonEmpty(o, "hostname", in.hostname);
      ing.push_back(std::move(o));
    }
    lb["ingress"] = std::move(ing);
  }
  return j;
}

// ---- Node ----
const ResourceInfo& Node::Info() {
  static const ResourceInfo info{"", "v1", "nodes", "Node", false};
  return info;
}

Node Node::Decode(Json j) {
  Node n;
  n.meta = DecodeObjectMeta(j);
  const Json& spec = Sub(j, "spec");
  n.providerID = GetString(spec, "providerID");
  // Missing and false both read as false. Encode passes on only true, so an explicit false does
  // not come back as such.
  n.unschedulable = GetOptBool(spec, "unschedulable").value_or(false);
  for (const auto& t : Arr(spec, "taints")) {
    if (!t.is_object()) throw DecodeError("member \"taints\" holds a non-object");
    n.taints.push_back({GetString(t, "key"), GetString(t, "value"), GetString(t, "effect"),
                        GetOptString(t, "timeAdded")});
  }
  const Json& status = Sub(j, "status");
  for (const auto& a : Arr(status, "addresses")) {
    if (!a.is_object()) throw DecodeError("member \"addresses\" holds a non-object");
    n.addresses.push_back({GetString(a, "type"), GetString(a, "address")});
  }
  for (const auto& c : Arr(status, "conditions")) {
    if (!c.is_object()) throw DecodeError("member \"conditions\" holds a non-object");
    n.conditions.push_back({GetString(c, "type"), GetString(c, "status"), GetString(c, "reason"),
                            GetString(c, "message"), GetOptString(c, "lastHeartbeatTime"),
                            GetOptString(c, "lastTransitionTime")});
  }
  n.raw = std::move(j);
  return n;
}

// Taints, addresses and conditions are rebuilt from the records, without the entry-by-entry merge
// Service uses for its ports. Members the records do not know survive beside these lists, but not
// inside their entries.
Json Node::Encode() const {
  Json j = Start(raw, Info(), meta);
  Json& spec = Obj(j, "spec");
  SetNonEmpty(spec, "providerID", providerID);
  SetOpt(spec, "unschedulable", unschedulable ? std::optional<bool>(true) : std::nullopt);
  if (taints.empty()) {
    spec.erase("taints");
  } else {
    Json ts = Json::array();
    for (const auto& t : taints) {
      // A braced list of pairs that each begin with a string becomes a JSON object. Key and effect
      // are written even when empty; value and timeAdded depend on having content.
      Json o = {{"key", t.key}, {"effect", t.effect}};
      SetNonEmpty(o, "value", t.value);
      SetOpt(o, "timeAdded", t.timeAdded);
      ts.push_back(std::move(o));
    }
    spec["taints"] = std::move(ts);
  }
  Json& status = Obj(j, "status");
  if (addresses.empty()) {
    status.erase("addresses");
  } else {
    Json as = Json::array();
    // The target is an array, so the braces append one object holding both members. On an object,
    // push_back with two elements could mean a key and its value.
    for (const auto& a : addresses) as.push_back({{"type", a.type}, {"address", a.address}});
    status["addresses"] = std::move(as);
  }
  if (conditions.empty()) {
    status.erase("conditions");
  } else {
    Json cs = Json::array();
    for (const auto& c : conditions) {
      Json o = {{"type", c.type}, {"status", c.status}};
      SetNonEmpty(o, "reason", c.reason);
      SetNonEmpty(o, "message", c.message);
      SetOpt(o, "lastHeartbeatTime", c.lastHeartbeatTime);
      SetOpt(o, "lastTransitionTime", c.lastTransitionTime);
      cs.push_back(std::move(o));
    }
    status["conditions"] = std::move(cs);
  }
  return j;
}

// ---- Pod ----
const ResourceInfo& Pod::Info() {
  static const ResourceInfo info{"", "v1", "pods", "Pod", true};
  return info;
}

// Only two fields are lifted out. Containers, volumes and the rest of a pod travel in `raw` alone,
// so a pod built without `raw` encodes without them.
Pod Pod::Decode(Json j) {
  Pod p;
  p.meta = DecodeObjectMeta(j);
  p.nodeName = GetString(Sub(j, "spec"), "nodeName");
  p.phase = GetString(Sub(j, "status"), "phase");
  p.raw = std::move(j);
  return p;
}

Json Pod::Encode() const {
  Json j = Start(raw, Info(), meta);
  SetNonEmpty(Obj(j, "spec"), "nodeName", nodeName);
  SetNonEmpty(Obj(j, "status"), "phase", phase);
  // Obj() above creates "status" even when there is no phase to store, so the empty object is
  // taken out again. "spec" gets no such treatment and remains.
  DropIfEmpty(j, "status");
  return j;
}

// ---- PersistentVolumeClaim ----
const ResourceInfo& PersistentVolumeClaim::Info() {
  static const ResourceInfo info{"", "v1", "persistentvolumeclaims", "PersistentVolumeClaim",
                                 true};
  return info;
}

PersistentVolumeClaim PersistentVolumeClaim::Decode(Json j) {
  PersistentVolumeClaim c;
  c.meta = DecodeObjectMeta(j);
  const Json& spec = Sub(j, "spec");
  c.accessModes = GetStringList(spec, "accessModes");
  c.storageClassName = GetOptString(spec, "storageClassName");
  c.volumeMode = GetOptString(spec, "volumeMode");
  c.volumeName = GetString(spec, "volumeName");
  // Three levels deep, with Sub standing in for any that is missing. The quantity stays text, such
  // as "10Gi"; nothing here parses or normalises it.
  c.requestedStorage = GetOptString(Sub(Sub(spec, "resources"), "requests"), "storage");
  c.dataSource = DecodeTypedRef(spec, "dataSource");
  c.dataSourceRef = DecodeTypedRef(spec, "dataSourceRef");
  const Json& status = Sub(j, "status");
  c.phase = GetString(status, "phase");
  c.capacityStorage = GetOptString(Sub(status, "capacity"), "storage");
  c.raw = std::move(j);
  return c;
}

// Mirrors Decode field by field, with the helpers from `inplace` in place of the tree readers. A
// field added to one must be added to the other, or the same object would give different records
// depending on the path. The strings are copies, so the claim does not rely on `e` after the
// return.
PersistentVolumeClaim PersistentVolumeClaim::DecodeInPlace(const simdjson::dom::element& e) {
  using namespace inplace;
  if (!e.is_object()) Decline();
  PersistentVolumeClaim c;
  c.meta = Meta(e);
  const Opt spec = ObjectAt(e, "spec");
  c.accessModes = StringList(spec, "accessModes");
  c.storageClassName = OptString(spec, "storageClassName");
  c.volumeMode = OptString(spec, "volumeMode");
  c.volumeName = String(spec, "volumeName");
  c.requestedStorage = OptString(ObjectAt(ObjectAt(spec, "resources"), "requests"), "storage");
  c.dataSource = TypedRef(spec, "dataSource");
  c.dataSourceRef = TypedRef(spec, "dataSourceRef");
  const Opt status = ObjectAt(e, "status");
  c.phase = String(status, "phase");
  c.capacityStorage = OptString(ObjectAt(status, "capacity"), "storage");
  // There is no tree to keep. If `raw` stays null, Encode writes only the fields of the record,
  // and members it does not know are absent.
  c.raw = nullptr;
  return c;
}

Json PersistentVolumeClaim::Encode() const {
  Json j = Start(raw, Info(), meta);
  Json& spec = Obj(j, "spec");
  SetList(spec, "accessModes", accessModes);
  SetOpt(spec, "storageClassName", storageClassName);
  SetOpt(spec, "volumeMode", volumeMode);
  SetNonEmpty(spec, "volumeName", volumeName);
  // Setting a request creates the objects on the way to it. Clearing one erases "storage" only
  // where that path already exists, because Obj() would add empty objects or overwrite values of
  // another type. Requests other than storage stay in both cases.
  if (requestedStorage) {
    Obj(Obj(spec, "resources"), "requests")["storage"] = *requestedStorage;
  } else if (spec.contains("resources") && spec["resources"].is_object() &&
             spec["resources"].contains("requests") && spec["resources"]["requests"].is_object()) {
    spec["resources"]["requests"].erase("storage");
  }
  EncodeTypedRef(spec, "dataSource", dataSource);
  EncodeTypedRef(spec, "dataSourceRef", dataSourceRef);
  Json& status = Obj(j, "status");
  SetNonEmpty(status, "phase", phase);
  // Same rule as for the request: the parent is created only to store a value, never to remove
  // one.
  if (capacityStorage) Obj(status, "capacity")["storage"] = *capacityStorage;
  else if (status.contains("capacity") && status["capacity"].is_object())
    status["capacity"].erase("storage");
  DropIfEmpty(j, "status");
  return j;
}

// ---- PersistentVolume ----
const ResourceInfo& PersistentVolume::Info() {
  static const ResourceInfo info{"", "v1", "persistentvolumes", "PersistentVolume", false};
  return info;
}

PersistentVolume PersistentVolume::Decode(Json j) {
  PersistentVolume v;
  v.meta = DecodeObjectMeta(j);
  const Json& spec = Sub(j, "spec");
  v.capacityStorage = GetOptString(Sub(spec, "capacity"), "storage");
  // The optional records whether the volume has a CSI source at all, which Encode needs in order
  // to choose between writing "csi" and erasing it.
  if (const Json* csi = Member(spec, "csi")) {
    if (!csi->is_object()) throw DecodeError("member \"csi\" is not an object");
    v.csi = CSIPersistentVolumeSource{GetString(*csi, "driver"), GetString(*csi, "volumeHandle"),
                                      GetString(*csi, "fsType"),
                                      GetStringMap(*csi, "volumeAttributes")};
  }
  if (const Json* ref = Member(spec, "claimRef")) {
    if (!ref->is_object()) throw DecodeError("member \"claimRef\" is not an object");
    v.claimRef = DecodeObjectReference(*ref);
  }
  v.reclaimPolicy = GetString(spec, "persistentVolumeReclaimPolicy");
  v.storageClassName = GetString(spec, "storageClassName");
  v.volumeMode = GetOptString(spec, "volumeMode");
  v.phase = GetString(Sub(j, "status"), "phase");
  v.raw = std::move(j);
  return v;
}

// Follows the same contract as the claim's DecodeInPlace: the reads match Decode, and NotExact is
// thrown for anything the tree path must settle.
PersistentVolume PersistentVolume::DecodeInPlace(const simdjson::dom::element& e) {
  using namespace inplace;
  if (!e.is_object()) Decline();
  PersistentVolume v;
  v.meta = Meta(e);
  const Opt spec = ObjectAt(e, "spec");
  v.capacityStorage = OptString(ObjectAt(spec, "capacity"), "storage");
  // ObjectAt gives none for both a missing and a null member, so `csi` is set only when a real
  // object is there.
  if (const Opt csi = ObjectAt(spec, "csi")) {
    v.csi = CSIPersistentVolumeSource{String(csi, "driver"), String(csi, "volumeHandle"), String(csi, "fsType"),
                                      StringMap(csi, "volumeAttributes")};
  }
  if (const Opt ref = ObjectAt(spec, "claimRef")) v.claimRef = Reference(*ref);
  v.reclaimPolicy = String(spec, "persistentVolumeReclaimPolicy");
  v.storageClassName = String(spec, "storageClassName");
  v.volumeMode = OptString(spec, "volumeMode");
  v.phase = String(ObjectAt(e, "status"), "phase");
  v.raw = nullptr;
  return v;
}

Json PersistentVolume::Encode() const {
  Json j = Start(raw, Info(), meta);
  Json& spec = Obj(j, "spec");
  if (capacityStorage) Obj(spec, "capacity")["storage"] = *capacityStorage;
  if (csi) {
    // Written into the existing object, so members of "csi" that the record lacks survive. Driver
    // and volumeHandle are stored even when empty.
    Json& c = Obj(spec, "csi");
    c["driver"] = csi->driver;
    c["volumeHandle"] = csi->volumeHandle;
    SetNonEmpty(c, "fsType", csi->fsType);
    SetMap(c, "volumeAttributes", csi->volumeAttributes);
  } else {
    spec.erase("csi");
  }
  // Replaced as a whole, unlike "csi" above: nothing from the old claimRef is merged in.
  if (claimRef) spec["claimRef"] = EncodeObjectReference(*claimRef);
  else spec.erase("claimRef");
  SetNonEmpty(spec, "persistentVolumeReclaimPolicy", reclaimPolicy);
  SetNonEmpty(spec, "storageClassName", storageClassName);
  SetOpt(spec, "volumeMode", volumeMode);
  SetNonEmpty(Obj(j, "status"), "phase", phase);
  DropIfEmpty(j, "status");
  return j;
}

// ---- Event ----
const ResourceInfo& Event::Info() {
  static const ResourceInfo info{"", "v1", "events", "Event", true};
  return info;
}

Event Event::Decode(Json j) {
  Event e;
  e.meta = DecodeObjectMeta(j);
  // A missing involvedObject is decoded from the shared empty object rather than rejected.
  e.involvedObject = DecodeObjectReference(Sub(j, "involvedObject"));
  e.reason = GetString(j, "reason");
  e.message = GetString(j, "message");
  e.type = GetString(j, "type");
  e.count = Int32(j, "count");
  e.firstTimestamp = GetOptString(j, "firstTimestamp");
  e.lastTimestamp = GetOptString(j, "lastTimestamp");
  const Json& src = Sub(j, "source");
  e.source = {GetString(src, "component"), GetString(src, "host")};
  e.raw = std::move(j);
  return e;
}

// Must agree with EncodeText on which members appear and in what order. "involvedObject" and
// "source" are rebuilt from the record and always present, even if they end up as {}.
Json Event::Encode() const {
  Json j = Start(raw, Info(), meta);
  j["involvedObject"] = EncodeObjectReference(involvedObject);
  SetNonEmpty(j, "reason", reason);
  SetNonEmpty(j, "message", message);
  SetNonEmpty(j, "type", type);
  // A count of 0 is treated as not set and passed as an empty optional.
  SetOpt(j, "count", count ? std::optional<std::int64_t>(count) : std::nullopt);
  SetOpt(j, "firstTimestamp", firstTimestamp);
  SetOpt(j, "lastTimestamp", lastTimestamp);
  Json src = Json::object();
  SetNonEmpty(src, "component", source.component);
  SetNonEmpty(src, "host", source.host);
  j["source"] = std::move(src);
  return j;
}

namespace {

// The members EncodeObjectMeta writes into an empty "metadata", in its order.
void WriteObjectMeta(JsonWriter& w, const ObjectMeta& m) {
  // An empty string means the field is unset, so neither key nor value is written. The `optText`
  // helper tests presence instead, and so does write an empty string that was set.
  auto text = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    w.Key(key);
    w.String(v);
  };
  auto optText = [&](std::string_view key, const std::optional<std::string>& v) {
    if (!v) return;
    w.Key(key);
    w.String(*v);
  };
  auto map = [&](std::string_view key, const std::map<std::string, std::string>& v) {
    if (v.empty()) return;
    w.Key(key);
    w.StringMap(v);
  };
  w.out += '{';
  text("name", m.name);
  text("generateName", m.generateName);
  text("namespace", m.namespace_);
  text("uid", m.uid);
  text("resourceVersion", m.resourceVersion);
  if (m.generation) {
    w.Key("generation");
    w.Int(m.generation);
  }
  optText("creationTimestamp", m.creationTimestamp);
  optText("deletionTimestamp", m.deletionTimestamp);
  if (m.deletionGracePeriodSeconds) {
    w.Key("deletionGracePeriodSeconds");
    w.Int(*m.deletionGracePeriodSeconds);
  }
  map("labels", m.labels);
  map("annotations", m.annotations);
  if (!m.finalizers.empty()) {
    w.Key("finalizers");
    w.StringList(m.finalizers);
  }
  if (!m.ownerReferences.empty()) {
    w.Key("ownerReferences");
    w.out += '[';
    // Commas between array items are added by hand, before each item but the first. The code here
    // adds none between object members.
    for (std::size_t i = 0; i < m.ownerReferences.size(); ++i) {
      const OwnerReference& r = m.ownerReferences[i];
      if (i > 0) w.out += ',';
      w.out += '{';
      // The four identifying members are written even when empty, so they do not go through
      // `text`, which would skip them.
      w.Key("apiVersion");
      w.String(r.apiVersion);
      w.Key("kind");
      w.String(r.kind);
      w.Key("name");
      w.String(r.name);
      w.Key("uid");
      w.String(r.uid);
      for (auto [key, flag] : {std::pair<std::string_view, const std::optional<bool>*>{"controller", &r.controller},
                               {"blockOwnerDeletion", &r.blockOwnerDeletion}}) {
        // Tests presence, not value: a flag set to false is still written as false, and only an
        // unset one is skipped. The pairs hold pointers, hence the two dereferences below.
        if (!*flag) continue;
        w.Key(key);
        w.out += **flag ? "true" : "false";
      }
      w.out += '}';
    }
    w.out += ']';
  }
  w.out += '}';
}

}  // namespace

// A direct route to the event's JSON text that builds no tree. nullopt is not an error: it means
// this route does not apply, and Encode can still produce the object.
std::optional<std::string> Event::EncodeText() const {
  // A filled `raw` may hold members the record does not know, and only Encode merges those. A null
  // or empty `raw` has nothing to lose.
  if (raw.is_object() && !raw.empty()) return std::nullopt;
  JsonWriter w;
  // The message varies most in length, so its size is added to a fixed allowance to limit
  // regrowth. This is a hint, not a limit.
  w.out.reserve(512 + message.size());
  auto text = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    w.Key(key);
    w.String(v);
  };
  w.out += '{';
  text("apiVersion", Info().ApiVersion());
  text("kind", Info().kind);
  w.Key("metadata");
  WriteObjectMeta(w, meta);
  w.Key("involvedObject");
  w.out += '{';
  text("kind", involvedObject.kind);
  text("namespace", involvedObject.namespace_);
  text("name", involvedObject.name);
  text("uid", involvedObject.uid);
  text("apiVersion", involvedObject.apiVersion);
  text("resourceVersion", involvedObject.resourceVersion);
  text("fieldPath", involvedObject.fieldPath);
  w.out += '}';
  text("reason", reason);
  text("message", message);
  text("type", type);
  if (count) {
    w.Key("count");
    w.Int(count);
  }
  for (auto [key, v] : {std::pair<std::string_view, const std::optional<std::string>*>{"firstTimestamp", &firstTimestamp},
                        {"lastTimestamp", &lastTimestamp}}) {
    if (!*v) continue;
    w.Key(key);
    w.String(**v);
  }
  w.Key("source");
  w.out += '{';
  text("component", source.component);
  text("host", source.host);
  w.out += '}';
  w.out += '}';
  // Checked once at the end, since the flag covers the whole text. Anything written before a
  // failure is discarded.
  if (!w.ok) return std::nullopt;
  // `w.out` is a member, not a local variable, so a plain return would copy the string.
  return std::move(w.out);
}

// ---- Lease ----
const ResourceInfo& Lease::Info() {
  static const ResourceInfo info{"coordination.k8s.io", "v1", "leases", "Lease", true};
  return info;
}

// The numbers stay optional and 64-bit, without the Int32 check used for ports. A lease with no
// leaseTransitions can thus be told apart from one whose value is 0.
Lease Lease::Decode(Json j) {
  Lease l;
  l.meta = DecodeObjectMeta(j);
  const Json& spec = Sub(j, "spec");
  l.holderIdentity = GetOptString(spec, "holderIdentity");
  l.leaseDurationSeconds = GetOptInt(spec, "leaseDurationSeconds");
  l.acquireTime = GetOptString(spec, "acquireTime");
  l.renewTime = GetOptString(spec, "renewTime");
  l.leaseTransitions = GetOptInt(spec, "leaseTransitions");
  l.raw = std::move(j);
  return l;
}

// Passes the optionals on as they are, so a zero that was set counts as a value here, unlike a
// zero count in an event or a zero nodePort.
Json Lease::Encode() const {
  Json j = Start(raw, Info(), meta);
  Json& spec = Obj(j, "spec");
  SetOpt(spec, "holderIdentity", holderIdentity);
  SetOpt(spec, "leaseDurationSeconds", leaseDurationSeconds);
  SetOpt(spec, "acquireTime", acquireTime);
  SetOpt(spec, "renewTime", renewTime);
  SetOpt(spec, "leaseTransitions", leaseTransitions);
  return j;
}

// ---- Namespace ----
const ResourceInfo& Namespace::Info() {
  static const ResourceInfo info{"", "v1", "namespaces", "Namespace", false};
  return info;
}

// Only the phase is lifted out; the remaining members, "spec" among them, are carried by `raw`.
Namespace Namespace::Decode(Json j) {
  Namespace n;
  n.meta = DecodeObjectMeta(j);
  n.phase = GetString(Sub(j, "status"), "phase");
  n.raw = std::move(j);
  return n;
}

Json Namespace::Encode() const {
  Json j = Start(raw, Info(), meta);
  SetNonEmpty(Obj(j, "status"), "phase", phase);
  // Keeps a namespace without a phase from gaining an empty "status", which Obj() has just
  // created.
  DropIfEmpty(j, "status");
  return j;
}

}  // namespace kube
