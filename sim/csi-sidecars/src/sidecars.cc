/*
 * Does the controller and node work around a CSI driver in repeated passes over objects listed
 * from the API server. Init comes first: it learns the driver's name, capabilities and node id and
 * reloads the mount records on disk. SyncOnce then loads one World and hands it to Provisioner,
 * Volumes and Resizer in that order, while Snapshotter lists its own objects. Steps do not update
 * the World, so what one writes to the API server is mostly acted on in the next pass. Back-off
 * times and the staged and published volumes live in Impl across passes.
 */
#include "csisidecars/sidecars.h"

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <openssl/sha.h>
#include <grpcpp/grpcpp.h>

#include "base/log.h"
#include "csi.grpc.pb.h"
#include "kube/patch.h"

namespace csisidecars {

namespace {

using kube::Json;
using kube::PatchType;
using kube::PersistentVolume;
using kube::PersistentVolumeClaim;
using kube::Pod;

const std::string kSnapshotGroup = "snapshot.storage.k8s.io";
const std::vector<std::string> kStatus = {"status"};  // the status subresource

// Follows the keys down from j. A missing key, a step through something that is no object and a
// final value that is no string all give "", so callers treat absent and empty alike.
std::string Str(const Json& j, std::initializer_list<const char*> path) {
  const Json* cur = &j;
  for (const char* k : path) {
    if (!cur->is_object() || !cur->contains(k)) return "";
    cur = &(*cur)[k];
  }
  return cur->is_string() ? cur->get<std::string>() : "";
}

// Like Str, but for values of any type. The pointer leads into j and is valid only as long as j
// lives unchanged; a key present with a JSON null gives a pointer to that null, not nullptr.
const Json* At(const Json& j, std::initializer_list<const char*> path) {
  const Json* cur = &j;
  for (const char* k : path) {
    if (!cur->is_object() || !cur->contains(k)) return nullptr;
    cur = &(*cur)[k];
  }
  return cur;
}

// Class parameters go to the driver without the keys meant for the sidecars themselves.
google::protobuf::Map<std::string, std::string> DriverParameters(const Json* params) {
  google::protobuf::Map<std::string, std::string> out;
  if (!params || !params->is_object()) return out;
  // "csi.storage.k8s.io/fstype", for instance, is held back here; Provision reads it from the
  // class itself. Values that are not strings are dropped too, as the request's map holds strings
  // only.
  for (auto it = params->begin(); it != params->end(); ++it)
    if (it.key().rfind("csi.storage.k8s.io/", 0) != 0 && it.value().is_string())
      out[it.key()] = it.value().get<std::string>();
  return out;
}

csi::v1::VolumeCapability Capability(const std::vector<std::string>& access_modes,
                                     const std::optional<std::string>& volume_mode,
                                     const std::string& fs_type) {
  csi::v1::VolumeCapability cap;
  // An absent volume mode counts as a file system. Setting the type on the mount selects that
  // access type even when fs_type is empty.
  if (volume_mode && *volume_mode == "Block") cap.mutable_block();
  else cap.mutable_mount()->set_fs_type(fs_type);
  using AM = csi::v1::VolumeCapability::AccessMode;
  // ReadWriteOnce has no branch below because it is the starting value.
  AM::Mode mode = AM::SINGLE_NODE_WRITER;
  // A CSI capability carries a single mode, so the list is folded into one and a later match
  // replaces an earlier one. ReadWriteOnce never replaces anything: {"ReadWriteMany",
  // "ReadWriteOnce"} stays MULTI_NODE_MULTI_WRITER.
  for (const auto& m : access_modes) {
    if (m == "ReadWriteOncePod") mode = AM::SINGLE_NODE_SINGLE_WRITER;
    else if (m == "ReadOnlyMany") mode = AM::MULTI_NODE_READER_ONLY;
    else if (m == "ReadWriteMany") mode = AM::MULTI_NODE_MULTI_WRITER;
  }
  cap.mutable_access_mode()->set_mode(mode);
  return cap;
}

// Built from the volume object and not from the claim, so that the attach, stage, publish and
// expand calls for one volume all describe it the same way.
csi::v1::VolumeCapability CapabilityOf(const PersistentVolume& pv) {
  std::vector<std::string> modes;
  if (const Json* m = At(pv.raw, {"spec", "accessModes"}); m && m->is_array())
    for (const auto& v : *m)
      if (v.is_string()) modes.push_back(v.get<std::string>());
  return Capability(modes, pv.volumeMode, pv.csi ? pv.csi->fsType : "");
}

std::string Now3339() {
  return kube::FormatTime(std::chrono::system_clock::now());
}

// Writes here carry no resource version, so a conflict only means a concurrent writer: the
// write is sent again at once, a few times, as controllers do.
template <class C, class... A>
auto Retried(const C& client, const A&... a) {
  auto r = client.Patch(a...);
  // With the first send above this makes at most five. The loop stops at a success or at an error
  // other than a conflict, and the last result is returned.
  for (int i = 1; i < 5 && !r && kube::IsConflict(r.error()); ++i) r = client.Patch(a...);
  return r;
}

std::string Key(const std::string& ns, const std::string& name) { return ns + "/" + name; }

// A name used as one path segment below the kubelet directory: nothing that could leave it.
bool SafeSegment(const std::string& s) {
  // "." and ".." consist of characters the loop below accepts, so they need a check of their own.
  if (s.empty() || s == "." || s == "..") return false;
  // A slash is not among the accepted characters, which keeps the name to one segment. The cast
  // matters because isalnum is undefined for negative char values.
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

// A pass goes on past a failed step; it reports the first failure and logs each one.
struct Failures {
  bool log = true;
  base::Status first = base::Ok();
  // An Ok status does nothing, so callers can pass every result without testing it first.
  void Note(base::Status st) {
    if (st) return;
    if (log) LOG_WARNING("{}", st.error().Message());
    // first holds Ok until something fails; after that it is left alone, and later failures show
    // up only in the log.
    if (first) first = std::move(st);
  }
};

// What one pass reads from the API server.
struct World {
  std::map<std::string, StorageClass> classes;  // of this driver, by name
  std::map<std::string, PersistentVolume> pvs;  // by name
  std::map<std::string, PersistentVolumeClaim> claims;  // by namespace/name
  std::vector<Pod> pods;
  std::map<std::string, std::string> node_ids;  // node name -> this driver's node id
  std::map<std::pair<std::string, std::string>, VolumeAttachment> attachments;  // (pv, node) ->
};

// The name the attacher gives the attachment of a volume to a node.
std::string AttachmentName(const std::string& handle, const std::string& driver, const std::string& node) {
  // The same three inputs give the same name on every pass and after a restart, so a repeated
  // create meets the existing object instead of making a second one. The result is "csi-" and 64
  // hex digits, two for each of the 32 hash bytes.
  std::string in = handle + driver + node;
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
  std::string out = "csi-";
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

// The kubelet keeps a small record beside each staged or published volume, so that what is
// mounted is known again after a restart.
base::Status WriteVolData(const std::filesystem::path& dir, const Json& data) {
  // The error_code overload reports a failure through ec instead of throwing, so it can be
  // returned as a status.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail("cannot create " + dir.string() + ": " + ec.message());
  std::ofstream out(dir / "vol_data.json");
  out << data.dump();
  // A stream that could not be opened also fails here, so this one test covers both opening and
  // writing.
  if (!out) return base::Fail("cannot write " + (dir / "vol_data.json").string());
  return base::Ok();
}

// The record goes first, because the directory can only be removed once nothing is left in it.
// Errors are dropped: a directory that still holds something simply stays.
void RemoveVolData(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove(dir / "vol_data.json", ec);
  std::filesystem::remove(dir, ec);  // only when empty
}

std::optional<Json> ReadVolData(const std::filesystem::path& dir) {
  std::ifstream in(dir / "vol_data.json");
  if (!in) return std::nullopt;
  // The last argument turns off exceptions: broken JSON gives a discarded value, which is no
  // object, so a damaged record is treated like a missing one.
  Json j = Json::parse(in, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

// A volume a Pod on a node needs.
struct Use {
  // Uses makes these, and Volumes derives its keys from them: (pv, node) for an attachment,
  // (pod_uid, pv) for a published path, and pv alone for a staged volume.
  std::string pod_ns, pod_name, pod_uid, node, pv;
  bool read_only = false;
};

}  // namespace

const kube::ResourceInfo& StorageClassInfo() {
  // A function-local static is built on the first call and shared by later ones, so the returned
  // reference stays valid.
  static const kube::ResourceInfo i{"storage.k8s.io", "v1", "storageclasses", "StorageClass", false};
  return i;
}
const kube::ResourceInfo& VolumeAttachmentInfo() {
  static const kube::ResourceInfo i{"storage.k8s.io", "v1", "volumeattachments", "VolumeAttachment", false};
  return i;
}
const kube::ResourceInfo& CSINodeInfo() {
  static const kube::ResourceInfo i{"storage.k8s.io", "v1", "csinodes", "CSINode", false};
  return i;
}
const kube::ResourceInfo& VolumeSnapshotInfo() {
  // Of the kinds described here this is the namespaced one, and the one whose last field is true;
  // SourceSnapshot therefore looks it up in the claim's namespace.
  static const kube::ResourceInfo i{kSnapshotGroup, "v1", "volumesnapshots", "VolumeSnapshot", true};
  return i;
}
const kube::ResourceInfo& VolumeSnapshotContentInfo() {
  static const kube::ResourceInfo i{kSnapshotGroup, "v1", "volumesnapshotcontents", "VolumeSnapshotContent", false};
  return i;
}
const kube::ResourceInfo& VolumeSnapshotClassInfo() {
  static const kube::ResourceInfo i{kSnapshotGroup, "v1", "volumesnapshotclasses", "VolumeSnapshotClass", false};
  return i;
}

// The stubs, the client and the state behind Sidecars, with one method for each role. The role
// methods take no lock themselves: SyncOnce holds pass_mu around them.
struct Sidecars::Impl {
  Impl(Sidecars& o, std::shared_ptr<kube::Clientset> c, std::shared_ptr<grpc::Channel> controller,
       std::shared_ptr<grpc::Channel> node_channel)
      : owner(o), opts(o.opts_), cs(std::move(c)) {
    // opts refers to the owner's options, so the default clock is stored there, and Due and
    // Outcome can use it without a null check.
    if (!opts.clock) opts.clock = kube::RealClock();
    identity = csi::v1::Identity::NewStub(controller);
    ctrl = csi::v1::Controller::NewStub(controller);
    // node stays null without a node channel; Init and Volumes test it before they use it.
    if (node_channel) node = csi::v1::Node::NewStub(node_channel);
    events = kube::EventBroadcaster::New();
    events->StartRecordingToSink(std::make_shared<kube::ClientEventSink>(cs));
    recorder = events->NewRecorder({"csi-sidecars", opts.node_name});
  }
  ~Impl() { events->Shutdown(); }

  Sidecars& owner;
  // A reference and not a copy: the driver name that Init fills in must be visible to the methods
  // here.
  Options& opts;
  std::shared_ptr<kube::Clientset> cs;
  std::unique_ptr<csi::v1::Identity::Stub> identity;
  std::unique_ptr<csi::v1::Controller::Stub> ctrl;
  std::unique_ptr<csi::v1::Node::Stub> node;
  std::shared_ptr<kube::EventBroadcaster> events;
  std::shared_ptr<kube::EventRecorder> recorder;
  // Init sets this from the controller's capabilities. When it is false, VolumeAttachment objects
  // are still created and marked attached, but the ControllerPublishVolume and
  // ControllerUnpublishVolume calls are left out.
  bool attach_required = true;  // the driver publishes volumes to nodes
  // Holds classes of other drivers as well. Without them Provisioner could not tell a class that
  // does not exist from one that belongs to another driver.
  std::set<std::string> all_classes;    // names of every StorageClass, of the last pass
  // Kept in memory only, so a claim still without its class is told again after a restart.
  std::set<std::string> told_no_class;  // uids of claims told that their class is missing
  struct Retry {
    kube::Clock::TimePoint next;
    // The wait that led to next; the following failure doubles it.
    kube::Clock::Duration delay;
  };
  // Keys start with the kind of operation, such as "provision/", "delete/", "attach/" or
  // "content/", so that operations on objects of the same name do not share a delay.
  std::map<std::string, Retry> retries;  // operation key -> when it may run again

  // Whether the operation `key` may run now (it is not waiting out a back-off).
  bool Due(const std::string& key) const {
    // No entry means that the operation has not failed yet or that its last run succeeded.
    auto it = retries.find(key);
    return it == retries.end() || opts.clock->Now() >= it->second.next;
  }
  // Records the outcome of operation `key`: a failure doubles its delay.
  base::Status Outcome(const std::string& key, base::Status st) {
    // Success forgets the history, so a later failure starts again at retry_start.
    if (st) {
      retries.erase(key);
      return st;
    }
    auto it = retries.find(key);
    // With the default limits, failures in a row wait 1, 2, 4, 8, 16, 32, 64, 128 and 256 seconds,
    // then 300 each time, because 512 is cut to retry_max.
    kube::Clock::Duration d = it == retries.end() ? kube::Clock::Duration(opts.retry_start)
                                                  : std::min<kube::Clock::Duration>(it->second.delay * 2, opts.retry_max);
    // The status was computed before this call, so the delay counts from the end of the failed
    // operation and not from its start.
    retries[key] = {opts.clock->Now() + d, d};
    return st;
  }

  std::mutex pass_mu;  // serialises passes; guards the maps below
  struct Attachment {
    // node_id is the driver's own id for the node, not the Kubernetes node name used in the map's
    // key.
    std::string handle, node_id;
    // What ControllerPublishVolume returned; the driver gets it back in the stage and publish
    // calls.
    std::map<std::string, std::string> publish_context;
  };
  // Volumes attached to nodes, from the attachment objects at the start of each pass.
  std::map<std::pair<std::string, std::string>, Attachment> attached;  // (pv, node) ->
  // What the node agent staged and published, kept on disk beside the mounts.
  std::map<std::string, std::string> staged;                           // pv -> volume handle
  struct Published {
    std::string handle, target;
  };
  // A volume is staged once on the node but published separately for each Pod, hence the Pod in
  // the key.
  std::map<std::pair<std::string, std::string>, Published> published;  // (pod uid, pv) ->

  template <class Req, class Resp, class F>
  base::Result<Resp> Call(const char* what, F f, const Req& req) {
    // A ClientContext serves a single call and cannot be reused, so each call makes its own.
    grpc::ClientContext c;
    // Without a deadline a driver that hangs would hold up the pass, and with it pass_mu, for as
    // long as it hangs.
    c.set_deadline(std::chrono::system_clock::now() + opts.call_timeout);
    Resp resp;
    grpc::Status st = f(&c, req, &resp);
    if (!st.ok())
      return base::Fail(base::Error::New(
          fmt::format("{}: rpc error: code = {} desc = {}", what, static_cast<int>(st.error_code()),
                      st.error_message()),
          static_cast<int>(st.error_code())));
    return resp;
  }

  // A failed list fails the whole load, and SyncOnce then does nothing more in that pass. Going on
  // with a partial picture would be harmful: claims that were merely not listed would look
  // deleted, and their volumes would be removed.
  base::Result<World> Load(const base::Context& ctx) {
    World w;
    auto classes = cs->Resource<StorageClass>().List(ctx);
    if (!classes) return base::Fail(classes.error());
    // The classes are copied and not moved, because their names are read once more at the end.
    for (const auto& c : classes->items)
      if (Str(c.raw, {"provisioner"}) == opts.driver_name) w.classes.emplace(c.meta.name, c);
    // Volumes before claims: a claim that a listed volume names is listed too, if it exists.
    auto pvs = cs->PersistentVolumes().List(ctx);
    if (!pvs) return base::Fail(pvs.error());
    // The map entry builds its key before its value, so the name is copied before v is moved from.
    for (auto& v : pvs->items) w.pvs.emplace(v.meta.name, std::move(v));
    auto claims = cs->PersistentVolumeClaims("").List(ctx);
    if (!claims) return base::Fail(claims.error());
    for (auto& c : claims->items) w.claims.emplace(Key(c.meta.namespace_, c.meta.name), std::move(c));
    auto pods = cs->Pods("").List(ctx);
    if (!pods) return base::Fail(pods.error());
    w.pods = std::move(pods->items);
    // A node without a node agent of this driver is reached by the id in its provider ID: the
    // driver names a node by its VM, as the provider ID does.
    auto kube_nodes = cs->Nodes().List(ctx);
    if (!kube_nodes) return base::Fail(kube_nodes.error());
    for (const auto& n : kube_nodes->items)
      if (auto sep = n.providerID.find("://"); sep != std::string::npos && sep + 3 < n.providerID.size())
        w.node_ids[n.meta.name] = n.providerID.substr(sep + 3);
    auto nodes = cs->Resource<CSINode>().List(ctx);
    if (!nodes) return base::Fail(nodes.error());
    // Runs after the provider IDs so that the id a node agent registered for this driver replaces
    // the derived one.
    for (const auto& n : nodes->items)
      if (const Json* d = At(n.raw, {"spec", "drivers"}); d && d->is_array())
        for (const auto& e : *d)
          if (Str(e, {"name"}) == opts.driver_name) w.node_ids[n.meta.name] = Str(e, {"nodeID"});
    auto vas = cs->Resource<VolumeAttachment>().List(ctx);
    if (!vas) return base::Fail(vas.error());
    for (const auto& va : vas->items)
      if (Str(va.raw, {"spec", "attacher"}) == opts.driver_name)
        w.attachments.emplace(std::pair{Str(va.raw, {"spec", "source", "persistentVolumeName"}),
                                        Str(va.raw, {"spec", "nodeName"})},
                              va);
    // Replaced only after every list has succeeded, so a failed load leaves the names of the
    // previous pass in place.
    all_classes.clear();
    for (const auto& c : classes->items) all_classes.insert(c.meta.name);
    return w;
  }

  // True only when pv.csi is set, so code that has passed this check can use pv.csi without
  // testing it again.
  bool Ours(const PersistentVolume& pv) const { return pv.csi && pv.csi->driver == opts.driver_name; }

  // ---- provisioner ----

  // The snapshot handle a claim restores from; nullopt while the snapshot is not ready.
  base::Result<std::optional<std::string>> SourceSnapshot(const base::Context& ctx,
                                                          const PersistentVolumeClaim& pvc) {
    // There are three good outcomes: an empty string when the claim restores from no snapshot,
    // nullopt when the caller has to wait, and otherwise the handle. dataSourceRef takes
    // precedence over dataSource.
    auto src = pvc.dataSourceRef ? pvc.dataSourceRef : pvc.dataSource;
    if (!src || src->kind != "VolumeSnapshot" || src->apiGroup.value_or("") != kSnapshotGroup)
      return std::optional<std::string>(std::string());
    auto snap = cs->Resource<VolumeSnapshot>(pvc.meta.namespace_).Get(ctx, src->name);
    if (!snap) return base::Fail(base::Error::Wrap("cannot get source snapshot " + src->name, snap.error()));
    std::string content_name = Str(snap->raw, {"status", "boundVolumeSnapshotContentName"});
    const Json* ready = At(snap->raw, {"status", "readyToUse"});
    // Comparing with JSON true also rejects a value that is no boolean. The content is not fetched
    // until the snapshot names it and reports itself ready.
    if (content_name.empty() || !ready || *ready != true) return std::optional<std::string>();
    auto content = cs->Resource<VolumeSnapshotContent>().Get(ctx, content_name);
    if (!content) return base::Fail(base::Error::Wrap("cannot get snapshot content " + content_name, content.error()));
    std::string handle = Str(content->raw, {"status", "snapshotHandle"});
    if (handle.empty()) return std::optional<std::string>();
    return std::optional<std::string>(handle);
  }

  // Can be repeated after a failure at any step. The volume's name comes from the claim's uid, and
  // CSI drivers answer a CreateVolume of a known name with the existing volume, so a second try
  // continues with the same volume.
  base::Status Provision(const base::Context& ctx, const PersistentVolumeClaim& pvc, const StorageClass& sc) {
    std::string pv_name = "pvc-" + pvc.meta.uid;
    if (!pvc.requestedStorage) return base::Fail("the claim requests no storage size");
    auto size = ParseQuantity(*pvc.requestedStorage);
    if (!size) return base::Fail(size.error());
    auto snapshot = SourceSnapshot(ctx, pvc);
    if (!snapshot) return base::Fail(snapshot.error());
    // Waiting is reported as Ok, so Outcome records no back-off and the claim is looked at again
    // in the next pass.
    if (!*snapshot) {
      LOG_V(2, "claim {}/{} waits for its source snapshot to be ready", pvc.meta.namespace_, pvc.meta.name);
      return base::Ok();
    }
    const Json* params = At(sc.raw, {"parameters"});
    std::string fs_type = params ? Str(*params, {"csi.storage.k8s.io/fstype"}) : "";
    // The ext4 default is for file-system volumes; a Block claim keeps an empty type unless its
    // class names one.
    if (fs_type.empty() && pvc.volumeMode.value_or("Filesystem") != "Block") fs_type = "ext4";

    csi::v1::CreateVolumeRequest req;
    req.set_name(pv_name);
    req.mutable_capacity_range()->set_required_bytes(*size);
    *req.add_volume_capabilities() = Capability(pvc.accessModes, pvc.volumeMode, fs_type);
    *req.mutable_parameters() = DriverParameters(params);
    // *snapshot is the optional, known to be set here, and **snapshot the handle. An empty handle
    // means a blank volume, so no content source is sent.
    if (!(*snapshot)->empty()) req.mutable_volume_content_source()->mutable_snapshot()->set_snapshot_id(**snapshot);
    auto resp = Call<csi::v1::CreateVolumeRequest, csi::v1::CreateVolumeResponse>(
        "CreateVolume", [&](auto* c, auto& r, auto* o) { return ctrl->CreateVolume(c, r, o); }, req);
    if (!resp) return base::Fail(resp.error());
    const auto& vol = resp->volume();
    // In CSI a capacity of 0 means unknown; the requested size is recorded then.
    std::int64_t capacity = vol.capacity_bytes() > 0 ? vol.capacity_bytes() : *size;

    Json csi_src = {{"driver", opts.driver_name}, {"volumeHandle", vol.volume_id()}};
    if (!fs_type.empty()) csi_src["fsType"] = fs_type;
    // Kept on the volume object because Attach and Mount hand these attributes back to the driver
    // as the volume context.
    if (!vol.volume_context().empty()) {
      Json attrs = Json::object();
      for (const auto& [k, v] : vol.volume_context()) attrs[k] = v;
      csi_src["volumeAttributes"] = attrs;
    }
    // The uid in claimRef ties the volume to this very claim; Provisioner compares it, so a later
    // claim of the same name does not inherit the volume. A class without a reclaim policy gets
    // Delete.
    Json spec = {{"capacity", {{"storage", FormatQuantity(capacity)}}},
                 {"accessModes", pvc.accessModes},
                 {"persistentVolumeReclaimPolicy", Str(sc.raw, {"reclaimPolicy"}).empty() ? "Delete" : Str(sc.raw, {"reclaimPolicy"})},
                 {"storageClassName", sc.meta.name},
                 {"volumeMode", pvc.volumeMode.value_or("Filesystem")},
                 {"claimRef", {{"kind", "PersistentVolumeClaim"}, {"apiVersion", "v1"},
                               {"namespace", pvc.meta.namespace_}, {"name", pvc.meta.name},
                               {"uid", pvc.meta.uid}, {"resourceVersion", pvc.meta.resourceVersion}}},
                 {"csi", csi_src}};
    // Each topology the driver returns becomes one selector term. Terms are alternatives, while
    // the expressions inside a term must all hold: zones a and b in two topologies allow a node in
    // either.
    Json terms = Json::array();
    for (const auto& t : vol.accessible_topology()) {
      Json exprs = Json::array();
      for (const auto& [k, v] : t.segments()) exprs.push_back({{"key", k}, {"operator", "In"}, {"values", {v}}});
      if (!exprs.empty()) terms.push_back({{"matchExpressions", exprs}});
    }
    if (!terms.empty()) spec["nodeAffinity"] = {{"required", {{"nodeSelectorTerms", terms}}}};
    // Provisioner looks for this annotation before it deletes or releases a volume; one without it
    // is left alone.
    Json pv_json = {{"apiVersion", "v1"}, {"kind", "PersistentVolume"},
                    {"metadata", {{"name", pv_name}, {"annotations", {{"pv.kubernetes.io/provisioned-by", opts.driver_name}}}}},
                    {"spec", spec}};
    auto created = cs->PersistentVolumes().Create(ctx, PersistentVolume::Decode(pv_json));
    // An existing object means that an earlier try came this far, so it counts as success.
    if (!created && !kube::IsAlreadyExists(created.error()))
      return base::Fail(base::Error::Wrap("cannot create PersistentVolume " + pv_name, created.error()));
    LOG_INFO("provisioned volume {} ({}) for claim {}/{}", pv_name, vol.volume_id(), pvc.meta.namespace_, pvc.meta.name);
    recorder->Eventf(pvc, kube::kEventTypeNormal, "ProvisioningSucceeded", "Successfully provisioned volume {}", pv_name);
    // Read back and not built from the request, so that Bind sees the real phase also when the
    // object existed before.
    auto pv = cs->PersistentVolumes().Get(ctx, pv_name);
    if (!pv) return base::Fail(pv.error());
    return Bind(ctx, pvc, *pv);
  }

  // Binds a claim and the volume made for it (each step only when still missing).
  base::Status Bind(const base::Context& ctx, const PersistentVolumeClaim& pvc, const PersistentVolume& pv) {
    // The claim's own phase is written last, since Uses ignores a claim until it is Bound. If a
    // step fails, Provisioner calls again with newly listed objects, and the steps already done
    // are skipped.
    if (pv.phase != "Bound") {
      auto r = Retried(cs->PersistentVolumes(), ctx, pv.meta.name, PatchType::kMergePatch,
                                             Json{{"status", {{"phase", "Bound"}}}}.dump(), kube::PatchOptions{}, kStatus);
      if (!r) return base::Fail(base::Error::Wrap("cannot mark PersistentVolume " + pv.meta.name + " bound", r.error()));
    }
    auto claims = cs->PersistentVolumeClaims(pvc.meta.namespace_);
    if (pvc.volumeName.empty()) {
      Json patch = {{"metadata", {{"annotations", {{"pv.kubernetes.io/bind-completed", "yes"},
                                                   {"pv.kubernetes.io/bound-by-controller", "yes"},
                                                   {"volume.kubernetes.io/storage-provisioner", opts.driver_name}}}}},
                    {"spec", {{"volumeName", pv.meta.name}}}};
      auto r = Retried(claims, ctx, pvc.meta.name, PatchType::kMergePatch, patch.dump());
      if (!r) return base::Fail(base::Error::Wrap("cannot bind claim " + pvc.meta.name, r.error()));
    }
    if (pvc.phase != "Bound") {
      Json status = {{"phase", "Bound"}, {"accessModes", pvc.accessModes}};
      // The capacity comes from the volume and not from the request, as the driver may have made
      // it larger. Resizer later compares this value with the volume's.
      if (pv.capacityStorage) status["capacity"] = {{"storage", *pv.capacityStorage}};
      auto r = Retried(claims, ctx, pvc.meta.name, PatchType::kMergePatch, Json{{"status", status}}.dump(), kube::PatchOptions{}, kStatus);
      if (!r) return base::Fail(base::Error::Wrap("cannot mark claim " + pvc.meta.name + " bound", r.error()));
    }
    return base::Ok();
  }

  // The first loop gives claims their volumes, by binding one that exists or making a new one; the
  // second removes or releases volumes whose claim is gone. A failure for one object is noted and
  // the loops go on.
  base::Status Provisioner(const base::Context& ctx, const World& w) {
    Failures errs;
    for (const auto& [key, pvc] : w.claims) {
      if (pvc.meta.deletionTimestamp || !pvc.storageClassName) continue;
      auto sc = w.classes.find(*pvc.storageClassName);
      if (sc == w.classes.end()) {
        // As the volume controller does: an unbound claim of a class that does not exist is told
        // so (once here, where passes come every second).
        if (pvc.volumeName.empty() && !pvc.storageClassName->empty() && !all_classes.count(*pvc.storageClassName) &&
            told_no_class.insert(pvc.meta.uid).second)
          recorder->Eventf(pvc, kube::kEventTypeWarning, "ProvisioningFailed",
                           "storageclass.storage.k8s.io \"{}\" not found", *pvc.storageClassName);
        continue;
      }
      // An unbound claim is looked up under the name Provision would use. A volume created earlier
      // whose binding did not finish is therefore found here and bound, not provisioned again.
      std::string pv_name = pvc.volumeName.empty() ? "pvc-" + pvc.meta.uid : pvc.volumeName;
      auto pv = w.pvs.find(pv_name);
      if (pv != w.pvs.end()) {
        // The uid check keeps a claim from taking a volume made for an earlier claim of the same
        // name. Bind is called only while some part of the binding is missing.
        if (pv->second.claimRef && pv->second.claimRef->uid == pvc.meta.uid &&
            (pvc.phase != "Bound" || pvc.volumeName.empty() || pv->second.phase != "Bound"))
          errs.Note(Bind(ctx, pvc, pv->second));
        continue;
      }
      if (!pvc.volumeName.empty()) continue;  // bound to a volume that is not ours to make
      if (!Due("provision/" + pvc.meta.uid)) continue;
      // Outcome records the delay and hands the status through. Since a claim that is not yet due
      // is skipped above, the event is sent once per try and not once per pass.
      if (auto st = Outcome("provision/" + pvc.meta.uid, Provision(ctx, pvc, sc->second)); !st) {
        recorder->Eventf(pvc, kube::kEventTypeWarning, "ProvisioningFailed",
                         "failed to provision volume with StorageClass \"{}\": {}", sc->first, st.error().Message());
        errs.Note(base::Fail(base::Error::Wrap("provisioning claim " + key, st.error())));
      }
    }
    // Volumes whose claim has gone: deleted or released by their reclaim policy.
    for (const auto& [name, pv] : w.pvs) {
      // Only volumes made here, for a claim of a known uid (a claim reference without a uid is a
      // binding by name, not a claim that went away).
      auto by = pv.meta.annotations.find("pv.kubernetes.io/provisioned-by");
      if (!Ours(pv) || !pv.claimRef || pv.claimRef->uid.empty() || pv.meta.deletionTimestamp ||
          by == pv.meta.annotations.end() || by->second != opts.driver_name)
        continue;
      auto c = w.claims.find(Key(pv.claimRef->namespace_, pv.claimRef->name));
      // The uid decides, not the name: a claim deleted and created again under the same name does
      // not keep the old volume.
      if (c != w.claims.end() && c->second.meta.uid == pv.claimRef->uid) continue;
      bool in_use = false;
      // Looks at the attachments listed at the start of the pass, so a volume detached by Volumes
      // in this pass is deleted in a later one at the earliest.
      for (const auto& [k, a] : w.attachments) in_use = in_use || k.first == name;
      if (in_use) continue;  // detached first
      if (pv.reclaimPolicy == "Delete") {
        if (!Due("delete/" + name)) continue;
        csi::v1::DeleteVolumeRequest req;
        req.set_volume_id(pv.csi->volumeHandle);
        auto r = Call<csi::v1::DeleteVolumeRequest, csi::v1::DeleteVolumeResponse>(
            "DeleteVolume", [&](auto* c, auto& q, auto* o) { return ctrl->DeleteVolume(c, q, o); }, req);
        (void)Outcome("delete/" + name, r ? base::Ok() : base::Status(base::Fail(r.error())));
        if (!r) {
          recorder->Eventf(pv, kube::kEventTypeWarning, "VolumeFailedDelete", "{}", r.error().Message());
          errs.Note(base::Fail(r.error()));
          continue;
        }
        // The object goes only after the driver has deleted the volume, because it holds the
        // handle needed for another try. If this delete fails, a later pass repeats DeleteVolume,
        // which CSI requires to succeed for a volume that is already gone.
        auto d = cs->PersistentVolumes().Delete(ctx, name);
        if (!d && !kube::IsNotFound(d.error())) errs.Note(d);
        else LOG_INFO("deleted volume {} ({})", name, pv.csi->volumeHandle);
      } else if (pv.phase != "Released") {
        // Other policies keep the volume. The phase test above makes this a single write, not one
        // in every pass.
        errs.Note(StatusOnly(Retried(cs->PersistentVolumes(), ctx, name, PatchType::kMergePatch,
                                                      Json{{"status", {{"phase", "Released"}}}}.dump(), kube::PatchOptions{}, kStatus)));
      }
    }
    return errs.first;
  }

  template <class T>
  static base::Status StatusOnly(const base::Result<T>& r) {
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }

  // ---- attacher, node agent ----

  std::vector<Use> Uses(const World& w) const {
    // This list drives both directions: Volumes attaches and mounts what is in it and tears down
    // what is not. Leaving a Pod out is thus what starts the removal of its volumes.
    std::vector<Use> out;
    for (const auto& pod : w.pods) {
      // A Pod without a node has nowhere to mount yet; one that is being deleted or has ended
      // gives its volumes up.
      if (pod.nodeName.empty() || pod.meta.deletionTimestamp || pod.phase == "Succeeded" || pod.phase == "Failed")
        continue;
      const Json* vols = At(pod.raw, {"spec", "volumes"});
      if (!vols || !vols->is_array()) continue;
      for (const auto& v : *vols) {
        std::string claim = Str(v, {"persistentVolumeClaim", "claimName"});
        if (claim.empty()) continue;
        auto c = w.claims.find(Key(pod.meta.namespace_, claim));
        if (c == w.claims.end() || c->second.volumeName.empty() || c->second.phase != "Bound") continue;
        auto pv = w.pvs.find(c->second.volumeName);
        if (pv == w.pvs.end() || !Ours(pv->second)) continue;
        // Both names become path segments in StagingPath and PublishPath, so they are checked
        // here, before Mount creates any directory.
        if (!SafeSegment(pod.meta.uid) || !SafeSegment(pv->first)) {
          LOG_WARNING("pod {}/{}: uid {:?} or volume {:?} cannot name a path; skipped", pod.meta.namespace_,
                      pod.meta.name, pod.meta.uid, pv->first);
          continue;
        }
        // An absent readOnly field means read-write.
        const Json* ro = At(v, {"persistentVolumeClaim", "readOnly"});
        out.push_back({pod.meta.namespace_, pod.meta.name, pod.meta.uid, pod.nodeName, pv->first,
                       ro && *ro == true});
      }
    }
    return out;
  }

  // Returns Ok both when the volume is attached and when it still has to wait. Mount tells the two
  // apart by looking in attached.
  base::Status Attach(const base::Context& ctx, const World& w, const Use& u) {
    if (attached.count({u.pv, u.node})) return base::Ok();
    const PersistentVolume& pv = w.pvs.at(u.pv);
    auto id = w.node_ids.find(u.node);
    // Waiting for the node's id is no failure, so it starts no back-off and is checked again in
    // the next pass.
    if (id == w.node_ids.end() || id->second.empty()) {
      LOG_V(2, "volume {} waits for node {} to register driver {}", u.pv, u.node, opts.driver_name);
      return base::Ok();
    }
    Attachment a{pv.csi->volumeHandle, id->second, {}};
    std::string va_name = AttachmentName(a.handle, opts.driver_name, u.node);
    // The object is created before the driver is asked. If the attach then fails or is cut short,
    // the object remains as a trace, and the tear-down in Volumes finds it once no Pod needs the
    // volume.
    if (!w.attachments.count({u.pv, u.node})) {
      Json va = {{"apiVersion", "storage.k8s.io/v1"}, {"kind", "VolumeAttachment"},
                 {"metadata", {{"name", va_name}, {"annotations", {{"csi.alpha.kubernetes.io/node-id", a.node_id}}}}},
                 {"spec", {{"attacher", opts.driver_name}, {"nodeName", u.node},
                           {"source", {{"persistentVolumeName", u.pv}}}}}};
      auto r = cs->Resource<VolumeAttachment>().Create(ctx, VolumeAttachment::Decode(va));
      if (!r && !kube::IsAlreadyExists(r.error()))
        return base::Fail(base::Error::Wrap("cannot create VolumeAttachment " + va_name, r.error()));
    }
    if (attach_required) {
      csi::v1::ControllerPublishVolumeRequest req;
      req.set_volume_id(a.handle);
      req.set_node_id(a.node_id);
      *req.mutable_volume_capability() = CapabilityOf(pv);
      req.set_readonly(u.read_only);
      for (const auto& [k, v] : pv.csi->volumeAttributes) (*req.mutable_volume_context())[k] = v;
      auto r = Call<csi::v1::ControllerPublishVolumeRequest, csi::v1::ControllerPublishVolumeResponse>(
          "ControllerPublishVolume", [&](auto* c, auto& q, auto* o) { return ctrl->ControllerPublishVolume(c, q, o); }, req);
      if (!r) return base::Fail(r.error());
      for (const auto& [k, v] : r->publish_context()) a.publish_context[k] = v;
      LOG_INFO("attached volume {} to node {} ({})", u.pv, u.node, a.node_id);
    }
    // The publish context is saved in the object's status. Volumes rebuilds attached from there at
    // each pass, so the context also survives a restart.
    Json meta = Json::object();
    for (const auto& [k, v] : a.publish_context) meta[k] = v;
    auto r = Retried(cs->Resource<VolumeAttachment>(), ctx, va_name, PatchType::kMergePatch,
                     Json{{"status", {{"attached", true}, {"attachmentMetadata", meta}}}}.dump(), kube::PatchOptions{}, kStatus);
    if (!r) return base::Fail(base::Error::Wrap("cannot mark VolumeAttachment " + va_name + " attached", r.error()));
    // Entered only after the status has been written; Mount can then go on with this volume in the
    // same pass.
    attached[{u.pv, u.node}] = std::move(a);
    return base::Ok();
  }

  // For records written after the driver call has succeeded: the volume is in place by then, so a
  // failed write is logged and does not fail the mount.
  static void note_disk(const base::Status& st) {
    if (!st) LOG_WARNING("{}", st.error().Message());
  }

  // Stages the volume once for the node, then publishes it for this Pod. Each step is remembered
  // only after the driver has confirmed it, so a failed one is sent again in the next pass; CSI
  // expects both calls to be repeatable.
  base::Status Mount(const World& w, const Use& u) {
    auto a = attached.find({u.pv, u.node});
    // Not attached yet: nothing to do in this pass, and no failure.
    if (a == attached.end()) return base::Ok();
    const PersistentVolume& pv = w.pvs.at(u.pv);
    auto cap = CapabilityOf(pv);
    std::string staging = owner.StagingPath(u.pv);
    std::error_code ec;
    if (!staged.count(u.pv)) {
      std::filesystem::create_directories(staging, ec);
      if (ec) return base::Fail("cannot create " + staging + ": " + ec.message());
      csi::v1::NodeStageVolumeRequest req;
      req.set_volume_id(a->second.handle);
      for (const auto& [k, v] : a->second.publish_context) (*req.mutable_publish_context())[k] = v;
      req.set_staging_target_path(staging);
      *req.mutable_volume_capability() = cap;
      for (const auto& [k, v] : pv.csi->volumeAttributes) (*req.mutable_volume_context())[k] = v;
      auto r = Call<csi::v1::NodeStageVolumeRequest, csi::v1::NodeStageVolumeResponse>(
          "NodeStageVolume", [&](auto* c, auto& q, auto* o) { return node->NodeStageVolume(c, q, o); }, req);
      if (!r) return base::Fail(r.error());
      staged[u.pv] = a->second.handle;
      // The record goes beside the mount point, not into it: for ".../pv/pvc-1/globalmount" it
      // lies in ".../pv/pvc-1", which is where Init looks.
      note_disk(WriteVolData(std::filesystem::path(staging).parent_path(),
                             {{"volumeHandle", a->second.handle}, {"driverName", opts.driver_name}, {"pvName", u.pv}}));
      LOG_INFO("staged volume {} at {}", u.pv, staging);
    }
    // A second Pod using the same volume on this node skips the staging above and gets a target
    // path of its own here.
    if (!published.count({u.pod_uid, u.pv})) {
      std::string target = owner.PublishPath(u.pod_uid, u.pv);
      // Only the parent is created: in CSI the driver makes the target itself, whereas the staging
      // directory has to exist before the call.
      std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ec);
      if (ec) return base::Fail("cannot create the directory of " + target + ": " + ec.message());
      csi::v1::NodePublishVolumeRequest req;
      req.set_volume_id(a->second.handle);
      for (const auto& [k, v] : a->second.publish_context) (*req.mutable_publish_context())[k] = v;
      req.set_staging_target_path(staging);
      req.set_target_path(target);
      *req.mutable_volume_capability() = cap;
      req.set_readonly(u.read_only);
      for (const auto& [k, v] : pv.csi->volumeAttributes) (*req.mutable_volume_context())[k] = v;
      auto r = Call<csi::v1::NodePublishVolumeRequest, csi::v1::NodePublishVolumeResponse>(
          "NodePublishVolume", [&](auto* c, auto& q, auto* o) { return node->NodePublishVolume(c, q, o); }, req);
      if (!r) return base::Fail(r.error());
      published[{u.pod_uid, u.pv}] = {a->second.handle, target};
      // Init takes the Pod's uid and the volume's name from the directory names and the handle
      // from this record.
      note_disk(WriteVolData(std::filesystem::path(target).parent_path(),
                             {{"volumeHandle", a->second.handle}, {"driverName", opts.driver_name},
                              {"pvName", u.pv}, {"podUID", u.pod_uid}}));
      LOG_INFO("published volume {} for pod {}/{} at {}", u.pv, u.pod_ns, u.pod_name, target);
    }
    return base::Ok();
  }

  // The order matters: learn what is attached, attach and mount what Pods need, mark Pods as
  // running, then tear down in the reverse order of set-up. It runs in every pass that loads a
  // World and checks by itself which roles are enabled.
  base::Status Volumes(const base::Context& ctx, const World& w) {
    Failures errs;
    // Rebuilt from the API objects each time, so an attachment that was deleted elsewhere is
    // forgotten and made again when a Pod needs it.
    attached.clear();
    for (const auto& [key, va] : w.attachments) {
      const Json* ok = At(va.raw, {"status", "attached"});
      auto pv = w.pvs.find(key.first);
      // An attachment not yet marked attached is left out, so Attach takes it up again.
      if (!ok || *ok != true || pv == w.pvs.end() || !Ours(pv->second)) continue;
      Attachment a{pv->second.csi->volumeHandle, va.meta.annotations.count("csi.alpha.kubernetes.io/node-id")
                                                     ? va.meta.annotations.at("csi.alpha.kubernetes.io/node-id") : "",
                   {}};
      if (const Json* m = At(va.raw, {"status", "attachmentMetadata"}); m && m->is_object())
        for (auto it = m->begin(); it != m->end(); ++it)
          if (it.value().is_string()) a.publish_context[it.key()] = it.value().get<std::string>();
      attached[key] = std::move(a);
    }
    auto uses = Uses(w);
    // Mounting needs both a channel to the driver's node service and the name of the node whose
    // Pods are served.
    bool node_agent = node && !opts.node_name.empty();
    std::set<std::string> failed_pods;
    for (const auto& u : uses) {
      // Attaching covers Pods on every node, mounting only those on this one. Mount is also called
      // while an attach waits out its delay and then returns at once, as the volume is not in
      // attached.
      if (opts.attacher && Due("attach/" + u.pv + "/" + u.node))
        errs.Note(Outcome("attach/" + u.pv + "/" + u.node, Attach(ctx, w, u)));
      if (node_agent && u.node == opts.node_name) {
        auto st = Mount(w, u);
        // Remembered so that a Pod with a failed volume is not marked as running below.
        if (!st) failed_pods.insert(u.pod_uid);
        errs.Note(st);
      }
    }
    // Pods of this node whose volumes are all published run.
    if (node_agent)
      for (const auto& pod : w.pods) {
        // An empty phase is treated like Pending. Pods already past it are not touched, so the
        // start time is not rewritten by later passes.
        if (pod.nodeName != opts.node_name || (pod.phase != "Pending" && !pod.phase.empty()) || pod.meta.deletionTimestamp ||
            failed_pods.count(pod.meta.uid))
          continue;
        bool ready = true;
        if (const Json* vols = At(pod.raw, {"spec", "volumes"}); vols && vols->is_array())
          for (const auto& v : *vols) {
            // Volumes of other kinds are not handled here and do not hold a Pod back.
            if (Str(v, {"persistentVolumeClaim", "claimName"}).empty()) continue;
            bool found = false;
            for (const auto& u : uses) found = found || (u.pod_uid == pod.meta.uid && published.count({u.pod_uid, u.pv}));
            ready = ready && found;
          }
        if (!ready) continue;
        Json status = {{"phase", "Running"},
                       {"conditions", {{{"type", "Ready"}, {"status", "True"}, {"lastTransitionTime", Now3339()}}}},
                       {"startTime", Now3339()}};
        errs.Note(StatusOnly(Retried(cs->Pods(pod.meta.namespace_), ctx, pod.meta.name, PatchType::kMergePatch,
                                                            Json{{"status", status}}.dump(), kube::PatchOptions{}, kStatus)));
      }
    // Tear-down: unpublish, unstage, detach what no Pod uses any more.
    std::set<std::pair<std::string, std::string>> wanted_pub, wanted_attach;
    // Limited to this node, because staged holds only what this node agent has staged.
    std::set<std::string> wanted_stage;
    for (const auto& u : uses) {
      wanted_pub.insert({u.pod_uid, u.pv});
      wanted_attach.insert({u.pv, u.node});
      if (u.node == opts.node_name) wanted_stage.insert(u.pv);
    }
    for (auto it = published.begin(); it != published.end();) {
      if (wanted_pub.count(it->first)) {
        ++it;
        continue;
      }
      csi::v1::NodeUnpublishVolumeRequest req;
      req.set_volume_id(it->second.handle);
      req.set_target_path(it->second.target);
      auto r = Call<csi::v1::NodeUnpublishVolumeRequest, csi::v1::NodeUnpublishVolumeResponse>(
          "NodeUnpublishVolume", [&](auto* c, auto& q, auto* o) { return node->NodeUnpublishVolume(c, q, o); }, req);
      // The entry stays on failure, so the next pass tries again; until then it also keeps the
      // volume staged, as the loop below counts it as busy.
      if (!r) {
        errs.Note(base::Fail(r.error()));
        ++it;
        continue;
      }
      LOG_INFO("unpublished volume {} from {}", it->first.second, it->second.target);
      RemoveVolData(std::filesystem::path(it->second.target).parent_path());
      // erase returns the next element, so the loop advances itself in every branch.
      it = published.erase(it);
    }
    for (auto it = staged.begin(); it != staged.end();) {
      bool busy = wanted_stage.count(it->first) > 0;
      // A volume may be unstaged only after its last publish is gone. This also covers a Pod that
      // is no longer wanted but whose unpublish has just failed.
      for (const auto& [k, p] : published) busy = busy || k.second == it->first;
      if (busy) {
        ++it;
        continue;
      }
      csi::v1::NodeUnstageVolumeRequest req;
      req.set_volume_id(it->second);
      req.set_staging_target_path(owner.StagingPath(it->first));
      auto r = Call<csi::v1::NodeUnstageVolumeRequest, csi::v1::NodeUnstageVolumeResponse>(
          "NodeUnstageVolume", [&](auto* c, auto& q, auto* o) { return node->NodeUnstageVolume(c, q, o); }, req);
      if (!r) {
        errs.Note(base::Fail(r.error()));
        ++it;
        continue;
      }
      LOG_INFO("unstaged volume {}", it->first);
      std::error_code ec;
      std::filesystem::remove(owner.StagingPath(it->first), ec);  // only when empty
      // Comes after the staging directory has been removed, since the record's directory can go
      // only once it is empty.
      RemoveVolData(std::filesystem::path(owner.StagingPath(it->first)).parent_path());
      it = staged.erase(it);
    }
    for (const auto& [key, va] : w.attachments) {
      if (!opts.attacher) break;
      // On this node a volume must be unstaged before it is detached, so one that is still staged
      // stays attached. staged knows nothing of other nodes, hence the comparison with node_name.
      bool busy = wanted_attach.count(key) > 0 || (key.second == opts.node_name && staged.count(key.first));
      if (busy) continue;
      auto pv = w.pvs.find(key.first);
      std::string node_id = va.meta.annotations.count("csi.alpha.kubernetes.io/node-id")
                                ? va.meta.annotations.at("csi.alpha.kubernetes.io/node-id") : "";
      // Without the volume object or a recorded node id there is nothing to name in the call, and
      // only the attachment object is deleted.
      if (attach_required && pv != w.pvs.end() && Ours(pv->second) && !node_id.empty()) {
        csi::v1::ControllerUnpublishVolumeRequest req;
        req.set_volume_id(pv->second.csi->volumeHandle);
        req.set_node_id(node_id);
        auto r = Call<csi::v1::ControllerUnpublishVolumeRequest, csi::v1::ControllerUnpublishVolumeResponse>(
            "ControllerUnpublishVolume", [&](auto* c, auto& q, auto* o) { return ctrl->ControllerUnpublishVolume(c, q, o); }, req);
        if (!r) {
          errs.Note(base::Fail(r.error()));
          continue;
        }
        LOG_INFO("detached volume {} from node {}", key.first, key.second);
      }
      // Reached only when the driver has detached the volume or no call was needed; after a failed
      // call the object stays and leads to another try.
      auto d = cs->Resource<VolumeAttachment>().Delete(ctx, va.meta.name);
      if (!d && !kube::IsNotFound(d.error())) {
        errs.Note(base::Fail(base::Error::Wrap("cannot delete VolumeAttachment " + va.meta.name, d.error())));
        continue;
      }
      attached.erase(key);
    }
    return errs.first;
  }

  // ---- resizer ----

  base::Status Resizer(const base::Context& ctx, const World& w) {
    // Growing a volume takes up to two passes. Say a claim of 1Gi now asks for 2Gi: the first pass
    // expands the volume and records 2Gi on it. If the node has to act, the claim is marked as
    // pending, and a later pass, seeing 2Gi on the volume but 1Gi on the claim, grows the file
    // system and then reports 2Gi.
    Failures errs;
    for (const auto& [key, pvc] : w.claims) {
      if (pvc.phase != "Bound" || pvc.volumeName.empty() || !pvc.requestedStorage || pvc.meta.deletionTimestamp) continue;
      auto pvit = w.pvs.find(pvc.volumeName);
      if (pvit == w.pvs.end() || !Ours(pvit->second) || !pvit->second.capacityStorage) continue;
      const PersistentVolume& pv = pvit->second;
      auto want = ParseQuantity(*pvc.requestedStorage);
      auto pv_size = ParseQuantity(*pv.capacityStorage);
      // A claim that reports no capacity yet counts as 0, so the volume's size is copied to it
      // below.
      auto have = ParseQuantity(pvc.capacityStorage.value_or("0"));
      if (!want || !pv_size || !have) continue;
      auto claims = cs->PersistentVolumeClaims(pvc.meta.namespace_);
      bool fs_pending = false;
      if (const Json* conds = At(pvc.raw, {"status", "conditions"}); conds && conds->is_array())
        for (const auto& c : *conds) fs_pending = fs_pending || Str(c, {"type"}) == "FileSystemResizePending";
      // A request smaller than the volume never reaches the driver; it falls through to the status
      // check below.
      if (*want > *pv_size) {
        auto sc = w.classes.find(pv.storageClassName);
        // classes holds only classes of this driver, so a volume whose class is unknown or does
        // not allow expansion is left as it is.
        if (sc == w.classes.end()) continue;
        const Json* allow = At(sc->second.raw, {"allowVolumeExpansion"});
        if (!allow || *allow != true) continue;
        csi::v1::ControllerExpandVolumeRequest req;
        req.set_volume_id(pv.csi->volumeHandle);
        req.mutable_capacity_range()->set_required_bytes(*want);
        *req.mutable_volume_capability() = CapabilityOf(pv);
        auto r = Call<csi::v1::ControllerExpandVolumeRequest, csi::v1::ControllerExpandVolumeResponse>(
            "ControllerExpandVolume", [&](auto* c, auto& q, auto* o) { return ctrl->ControllerExpandVolume(c, q, o); }, req);
        if (!r) {
          recorder->Eventf(pvc, kube::kEventTypeWarning, "VolumeResizeFailed", "resize volume \"{}\" by resizer failed: {}",
                           pv.meta.name, r.error().Message());
          errs.Note(base::Fail(r.error()));
          continue;
        }
        // The driver may round up; its figure is recorded when it gives one.
        std::int64_t size = r->capacity_bytes() > 0 ? r->capacity_bytes() : *want;
        // Written before the claim's status, because the new capacity is what stops the next pass
        // from expanding again. If this write fails, the driver is simply asked once more.
        auto p = Retried(cs->PersistentVolumes(), ctx, pv.meta.name, PatchType::kMergePatch,
                                               Json{{"spec", {{"capacity", {{"storage", FormatQuantity(size)}}}}}}.dump());
        if (!p) {
          errs.Note(base::Fail(p.error()));
          continue;
        }
        LOG_INFO("expanded volume {} to {}", pv.meta.name, FormatQuantity(size));
        Json status;
        // The claim's capacity stays at the old value while the node still has work to do; that
        // difference brings the claim back to the node step in a later pass.
        if (r->node_expansion_required())
          status = {{"conditions", {{{"type", "FileSystemResizePending"}, {"status", "True"},
                                     {"lastTransitionTime", Now3339()}}}}};
        else
          status = {{"capacity", {{"storage", FormatQuantity(size)}}}};
        errs.Note(StatusOnly(Retried(claims, ctx, pvc.meta.name, PatchType::kMergePatch, Json{{"status", status}}.dump(), kube::PatchOptions{}, kStatus)));
        continue;
      }
      // The claim already reports the volume's full size.
      if (*pv_size <= *have) continue;
      if (fs_pending) {
        // The file system grows where the volume is published on this node.
        const Published* where = nullptr;
        for (const auto& [k, p] : published)
          if (k.second == pv.meta.name) where = &p;
        // Not published through this node agent, so the condition stays and the claim is looked at
        // again in the next pass.
        if (!where || !node) continue;
        csi::v1::NodeExpandVolumeRequest req;
        req.set_volume_id(pv.csi->volumeHandle);
        req.set_volume_path(where->target);
        req.set_staging_target_path(owner.StagingPath(pv.meta.name));
        req.mutable_capacity_range()->set_required_bytes(*pv_size);
        *req.mutable_volume_capability() = CapabilityOf(pv);
        auto r = Call<csi::v1::NodeExpandVolumeRequest, csi::v1::NodeExpandVolumeResponse>(
            "NodeExpandVolume", [&](auto* c, auto& q, auto* o) { return node->NodeExpandVolume(c, q, o); }, req);
        if (!r) {
          recorder->Eventf(pvc, kube::kEventTypeWarning, "FileSystemResizeFailed", "{}", r.error().Message());
          errs.Note(base::Fail(r.error()));
          continue;
        }
        LOG_INFO("expanded the file system of volume {} at {}", pv.meta.name, where->target);
        recorder->Eventf(pvc, kube::kEventTypeNormal, "FileSystemResizeSuccessful",
                         "MountVolume.NodeExpandVolume succeeded for volume \"{}\"", pv.meta.name);
      }
      // A null in a merge patch removes the key, so the conditions go in the same write that
      // reports the new capacity.
      Json status = {{"capacity", {{"storage", *pv.capacityStorage}}}, {"conditions", nullptr}};
      errs.Note(StatusOnly(Retried(claims, ctx, pvc.meta.name, PatchType::kMergePatch, Json{{"status", status}}.dump(), kube::PatchOptions{}, kStatus)));
    }
    return errs.first;
  }

  // ---- snapshotter ----

  static Json SnapshotStatus(const csi::v1::Snapshot& s) {
    // The status holds the time as one number of nanoseconds: 5 s and 7 ns become 5000000007.
    std::int64_t nanos = s.creation_time().seconds() * 1000000000LL + s.creation_time().nanos();
    return {{"snapshotHandle", s.snapshot_id()}, {"creationTime", nanos},
            {"restoreSize", s.size_bytes()}, {"readyToUse", s.ready_to_use()}};
  }

  base::Status PatchContentStatus(const base::Context& ctx, const std::string& name, const Json& status) {
    return StatusOnly(Retried(cs->Resource<VolumeSnapshotContent>(), ctx, name, PatchType::kMergePatch,
                                                                 Json{{"status", status}}.dump(), kube::PatchOptions{}, kStatus));
  }

  // Takes one content a step further. A content being deleted is cleaned up, a ready one is left
  // alone, one that names a volume has its snapshot cut, and one that names an existing snapshot
  // has that looked up.
  base::Status SyncContent(const base::Context& ctx, const VolumeSnapshotContent& c) {
    const Json& raw = c.raw;
    std::string policy = Str(raw, {"spec", "deletionPolicy"});
    std::string handle = Str(raw, {"status", "snapshotHandle"});
    std::string pre = Str(raw, {"spec", "source", "snapshotHandle"});
    std::string volume = Str(raw, {"spec", "source", "volumeHandle"});
    // A content made for an existing snapshot may have no status yet; the handle in its spec then
    // serves for the deletion.
    if (handle.empty()) handle = pre;
    if (c.meta.deletionTimestamp) {
      auto& f = c.meta.finalizers;
      // Without this finalizer the work here is done, and whatever else holds the object is not
      // this code's concern.
      if (std::find(f.begin(), f.end(), kContentBoundFinalizer) == f.end()) return base::Ok();
      // A content bound to a snapshot goes once the snapshot controller marks it as being
      // deleted with its snapshot; an unbound one goes at once.
      if (!Str(raw, {"spec", "volumeSnapshotRef", "uid"}).empty() &&
          !c.meta.annotations.count("snapshot.storage.kubernetes.io/volumesnapshot-being-deleted")) {
        LOG_V(2, "content {} waits for its snapshot to be deleted", c.meta.name);
        return base::Ok();
      }
      // The driver's snapshot is deleted before the finalizer is taken off. The other way round,
      // the object could vanish with the handle while the snapshot still existed. Any other policy
      // leaves the snapshot with the driver.
      if (policy == "Delete" && !handle.empty()) {
        csi::v1::DeleteSnapshotRequest req;
        req.set_snapshot_id(handle);
        auto r = Call<csi::v1::DeleteSnapshotRequest, csi::v1::DeleteSnapshotResponse>(
            "DeleteSnapshot", [&](auto* cc, auto& q, auto* o) { return ctrl->DeleteSnapshot(cc, q, o); }, req);
        if (!r) return base::Fail(base::Error::Wrap("content " + c.meta.name, r.error()));
        LOG_INFO("deleted snapshot {} of content {}", handle, c.meta.name);
      }
      std::vector<std::string> rest;
      for (const auto& x : f)
        if (x != kContentBoundFinalizer) rest.push_back(x);
      // The replace writes the whole list, so the test first makes sure that it is still the one
      // read. If someone has added a finalizer since, the patch fails and the content is tried
      // again later, instead of that entry being lost.
      std::string patch = kube::EncodeJsonPatch({{"test", "/metadata/finalizers", Json(f), ""},
                                                 {"replace", "/metadata/finalizers", Json(rest), ""}});
      return StatusOnly(Retried(cs->Resource<VolumeSnapshotContent>(), ctx, c.meta.name, PatchType::kJsonPatch, patch));
    }
    const Json* ready = At(raw, {"status", "readyToUse"});
    bool is_ready = ready && *ready == true;
    if (!Str(raw, {"status", "snapshotHandle"}).empty() && is_ready) return base::Ok();
    if (!volume.empty()) {
      csi::v1::CreateSnapshotRequest req;
      std::string uid = Str(raw, {"spec", "volumeSnapshotRef", "uid"});
      // A stable name makes the call repeatable: while the snapshot is not ready, each pass sends
      // the same request, and the driver answers with the state of the same snapshot.
      req.set_name("snapshot-" + (uid.empty() ? c.meta.name : uid));
      req.set_source_volume_id(volume);
      std::string class_name = Str(raw, {"spec", "volumeSnapshotClassName"});
      if (!class_name.empty()) {
        auto cls = cs->Resource<VolumeSnapshotClass>().Get(ctx, class_name);
        if (!cls) return base::Fail(base::Error::Wrap("content " + c.meta.name + ": class " + class_name, cls.error()));
        *req.mutable_parameters() = DriverParameters(At(cls->raw, {"parameters"}));
      }
      auto r = Call<csi::v1::CreateSnapshotRequest, csi::v1::CreateSnapshotResponse>(
          "CreateSnapshot", [&](auto* cc, auto& q, auto* o) { return ctrl->CreateSnapshot(cc, q, o); }, req);
      if (!r) {
        // The failure is also put in the object's status for users to see. Whether that write
        // succeeds is ignored, since the driver's error is what the caller needs for the back-off.
        Json status = {{"readyToUse", false},
                       {"error", {{"time", Now3339()}, {"message", "Failed to check and update snapshot content: " + r.error().Message()}}}};
        (void)PatchContentStatus(ctx, c.meta.name, status);
        return base::Fail(base::Error::Wrap("content " + c.meta.name, r.error()));
      }
      Json status = SnapshotStatus(r->snapshot());
      // The null removes an error left by an earlier failed try.
      status["error"] = nullptr;
      LOG_INFO("snapshot {} of volume {} for content {} (ready {})", r->snapshot().snapshot_id(), volume,
               c.meta.name, r->snapshot().ready_to_use());
      // Ok is returned for a snapshot that is not ready too, so no delay builds up and the next
      // pass asks again.
      return PatchContentStatus(ctx, c.meta.name, status);
    }
    if (!pre.empty()) {
      csi::v1::ListSnapshotsRequest req;
      req.set_snapshot_id(pre);
      auto r = Call<csi::v1::ListSnapshotsRequest, csi::v1::ListSnapshotsResponse>(
          "ListSnapshots", [&](auto* cc, auto& q, auto* o) { return ctrl->ListSnapshots(cc, q, o); }, req);
      if (!r) return base::Fail(base::Error::Wrap("content " + c.meta.name, r.error()));
      // The answer counts only if it holds the very id that was asked for.
      for (const auto& e : r->entries())
        if (e.snapshot().snapshot_id() == pre) return PatchContentStatus(ctx, c.meta.name, SnapshotStatus(e.snapshot()));
      Json status = {{"readyToUse", false},
                     {"error", {{"time", Now3339()}, {"message", "snapshot " + pre + " not found"}}}};
      // A snapshot that is not found is recorded in the status but returned as Ok if the write
      // succeeds, so the lookup is repeated in the next pass without a growing delay.
      return PatchContentStatus(ctx, c.meta.name, status);
    }
    return base::Ok();
  }

  // Needs no World: contents are listed here, and classes and snapshots are reached through the
  // names they carry.
  base::Status Snapshotter(const base::Context& ctx) {
    auto contents = cs->Resource<VolumeSnapshotContent>().List(ctx);
    if (!contents) {
      if (kube::IsNotFound(contents.error())) return base::Ok();  // the snapshot kinds are not served
      return base::Fail(contents.error());
    }
    Failures errs;
    for (const auto& c : contents->items) {
      if (Str(c.raw, {"spec", "driver"}) != opts.driver_name) continue;
      if (!Due("content/" + c.meta.name)) continue;
      errs.Note(Outcome("content/" + c.meta.name, SyncContent(ctx, c)));
    }
    return errs.first;
  }
};

Sidecars::Sidecars(Options opts, std::shared_ptr<kube::Clientset> client,
                   std::shared_ptr<grpc::Channel> controller, std::shared_ptr<grpc::Channel> node)
    : opts_(std::move(opts)) {
  // Built in the body, after opts_ is set, because Impl keeps references to this object and its
  // options. Those references are also why Sidecars can be neither copied nor assigned.
  impl_ = std::make_unique<Impl>(*this, std::move(client), std::move(controller), std::move(node));
}

// Defined here, where Impl is complete; the unique_ptr could not delete it from the header.
Sidecars::~Sidecars() = default;

std::string Sidecars::StagingPath(const std::string& pv_name) const {
  // Init scans ".../csi/pv" and takes the directory name as the volume's name, so a change to this
  // layout must be made there too. The volume pvc-1 is staged at
  // "/var/lib/kubelet/plugins/kubernetes.io/csi/pv/pvc-1/globalmount" by default.
  return opts_.kubelet_dir + "/plugins/kubernetes.io/csi/pv/" + pv_name + "/globalmount";
}

std::string Sidecars::PublishPath(const std::string& pod_uid, const std::string& pv_name) const {
  // Init walks the same layout under "/pods" and adds the final "mount" itself, so both have to
  // stay in step.
  return opts_.kubelet_dir + "/pods/" + pod_uid + "/volumes/kubernetes.io~csi/" + pv_name + "/mount";
}

// Can be called again after a failure, as main does: each step overwrites what an earlier try left
// behind.
base::Status Sidecars::Init(const base::Context& ctx) {
  Impl& m = *impl_;
  auto info = m.Call<csi::v1::GetPluginInfoRequest, csi::v1::GetPluginInfoResponse>(
      "GetPluginInfo", [&](auto* c, auto& q, auto* o) { return m.identity->GetPluginInfo(c, q, o); }, {});
  if (!info) return base::Fail(info.error());
  // A configured name wins over the one the driver reports.
  if (opts_.driver_name.empty()) opts_.driver_name = info->name();
  auto caps = m.Call<csi::v1::ControllerGetCapabilitiesRequest, csi::v1::ControllerGetCapabilitiesResponse>(
      "ControllerGetCapabilities", [&](auto* c, auto& q, auto* o) { return m.ctrl->ControllerGetCapabilities(c, q, o); }, {});
  if (!caps) return base::Fail(caps.error());
  // Cleared first, so that it is true only if this driver lists the capability.
  m.attach_required = false;
  for (const auto& c : caps->capabilities())
    if (c.rpc().type() == csi::v1::ControllerServiceCapability::RPC::PUBLISH_UNPUBLISH_VOLUME) m.attach_required = true;
  if (!m.node || opts_.node_name.empty()) return base::Ok();
  // What an earlier run staged and published, from the records beside the mounts.
  {
    std::lock_guard<std::mutex> g(m.pass_mu);
    // With an error code a directory that does not exist gives an empty range instead of an
    // exception, which is the normal case on a first run.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(opts_.kubelet_dir + "/plugins/kubernetes.io/csi/pv", ec))
      if (auto d = ReadVolData(e.path()); d && Str(*d, {"driverName"}) == opts_.driver_name)
        m.staged[e.path().filename().string()] = Str(*d, {"volumeHandle"});
    for (const auto& pod : std::filesystem::directory_iterator(opts_.kubelet_dir + "/pods", ec)) {
      std::error_code ec2;
      for (const auto& e : std::filesystem::directory_iterator(pod.path() / "volumes" / "kubernetes.io~csi", ec2))
        if (auto d = ReadVolData(e.path()); d && Str(*d, {"driverName"}) == opts_.driver_name)
          m.published[{pod.path().filename().string(), e.path().filename().string()}] = {
              Str(*d, {"volumeHandle"}), (e.path() / "mount").string()};
    }
    // With these entries in place, the next pass does not mount again what is still in use, and
    // unpublishes and unstages what no Pod wants any more.
    if (!m.staged.empty() || !m.published.empty())
      LOG_INFO("found {} staged and {} published volumes of an earlier run", m.staged.size(), m.published.size());
  }
  auto ni = m.Call<csi::v1::NodeGetInfoRequest, csi::v1::NodeGetInfoResponse>(
      "NodeGetInfo", [&](auto* c, auto& q, auto* o) { return m.node->NodeGetInfo(c, q, o); }, {});
  if (!ni) return base::Fail(ni.error());
  node_id_ = ni->node_id();
  // The node's CSINode entry names this driver's id for the node, as the kubelet registers it.
  Json keys = Json::array();
  for (const auto& [k, v] : ni->accessible_topology().segments()) keys.push_back(k);
  Json entry = {{"name", opts_.driver_name}, {"nodeID", node_id_}, {"topologyKeys", keys}};
  auto client = m.cs->Resource<CSINode>();
  auto cur = client.Get(ctx, opts_.node_name);
  if (!cur) {
    // Only a missing object leads to a create; any other error ends Init and leaves the decision
    // to try again to the caller.
    if (!kube::IsNotFound(cur.error())) return base::Fail(cur.error());
    Json obj = {{"apiVersion", "storage.k8s.io/v1"}, {"kind", "CSINode"},
                {"metadata", {{"name", opts_.node_name}}}, {"spec", {{"drivers", {entry}}}}};
    auto r = client.Create(ctx, CSINode::Decode(obj));
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }
  // Starts from the object as read, so entries of other drivers and unrelated fields are kept.
  // This driver's old entry is left out and the new one appended, so a restart does not add a
  // duplicate.
  CSINode next = *cur;
  Json drivers = Json::array();
  if (const Json* d = At(next.raw, {"spec", "drivers"}); d && d->is_array())
    for (const auto& e : *d)
      if (Str(e, {"name"}) != opts_.driver_name) drivers.push_back(e);
  drivers.push_back(entry);
  next.raw["spec"]["drivers"] = drivers;
  auto r = client.Update(ctx, next);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Sidecars::SyncOnce(const base::Context& ctx) {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> g(m.pass_mu);
  Failures errs{.log = false};  // each step logged its own
  // The node agent needs the World as well, even when all controller roles that use it are off.
  if (opts_.provisioner || opts_.attacher || opts_.resizer || !opts_.node_name.empty()) {
    auto w = m.Load(ctx);
    // Without a World nothing else is attempted, the snapshotter included.
    if (!w) return base::Fail(w.error());
    if (opts_.provisioner) errs.Note(m.Provisioner(ctx, *w));
    errs.Note(m.Volumes(ctx, *w));
    // Runs after Volumes because it looks in published for the path where a file system can be
    // grown.
    if (opts_.resizer) errs.Note(m.Resizer(ctx, *w));
  }
  if (opts_.snapshotter) errs.Note(m.Snapshotter(ctx));
  return errs.first;
}

void Sidecars::Run(const base::Context& ctx) {
  while (!ctx.Done()) {
    // Logged only at a higher verbosity, as the steps already warn about their own failures. An
    // error that arrives after ctx has ended is part of stopping and is not logged.
    if (auto st = SyncOnce(ctx); !st && !ctx.Done()) LOG_V(2, "pass: {}", st.error().Message());
    // The interval counts from the end of a pass, so a slow pass delays the next one and passes do
    // not pile up.
    ctx.SleepFor(opts_.interval);
  }
}

}  // namespace csisidecars
