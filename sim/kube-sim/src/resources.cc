/*
 * Keeps one fixed table of resource kinds and derives from it the name lookups and the discovery
 * and OpenAPI documents the HTTP layer serves. The table is built on first use and not changed
 * afterwards, so lookups can hand out plain pointers into it. Whether the snapshot group is served
 * is not stored here: callers pass it as a flag, the document functions leave that group out when
 * it is false, and the Find functions ignore it. A document function returns JSON null for a group
 * or version that has no entry, which the server turns into a 404.
 */
#include "resources.h"

namespace kubesim {
namespace {

// Each entry fills ResourceDef by position, so the four flags read namespaced, has_status,
// tracks_generation, custom, and a new field in the middle of the struct would shift them all. The
// order of entries shows outside: it is the order of the discovery lists, and it settles which of
// two equal short names is found first.
std::vector<ResourceDef> Build() {
  std::vector<ResourceDef> r;
  auto add = [&](ResourceDef d) { r.push_back(std::move(d)); };
  add({"", "v1", "namespaces", "namespace", "Namespace", false, true, false, false, {"ns"},
       {"status.phase"}});
  add({"", "v1", "services", "service", "Service", true, true, true, false, {"svc"},
       {"spec.type", "spec.clusterIP"}});
  add({"", "v1", "nodes", "node", "Node", false, true, true, false, {"no"},
       {"spec.unschedulable"}});
  add({"", "v1", "pods", "pod", "Pod", true, true, true, false, {"po"},
       {"spec.nodeName", "status.phase", "spec.serviceAccountName"}});
  add({"", "v1", "persistentvolumeclaims", "persistentvolumeclaim", "PersistentVolumeClaim", true,
       true, true, false, {"pvc"}, {}});
  add({"", "v1", "persistentvolumes", "persistentvolume", "PersistentVolume", false, true, true,
       false, {"pv"}, {}});
  // The last list holds the field labels FieldSelector::Parse accepts for the kind; metadata.name
  // and metadata.namespace are accepted by the parser itself and need no entry. "events" exists in
  // two groups, each with its own labels.
  add({"", "v1", "events", "event", "Event", true, false, false, false, {"ev"},
       {"involvedObject.kind", "involvedObject.namespace", "involvedObject.name",
        "involvedObject.uid", "involvedObject.apiVersion", "involvedObject.resourceVersion",
        "involvedObject.fieldPath", "reason", "reportingComponent", "source", "type"}});
  add({"", "v1", "secrets", "secret", "Secret", true, false, false, false, {}, {"type"}});
  add({"coordination.k8s.io", "v1", "leases", "lease", "Lease", true, false, false, false, {}, {}});
  add({"events.k8s.io", "v1", "events", "event", "Event", true, false, false, false, {"ev"},
       {"regarding.kind", "regarding.namespace", "regarding.name", "reason", "type"}});
  add({"storage.k8s.io", "v1", "storageclasses", "storageclass", "StorageClass", false, false,
       false, false, {"sc"}, {}});
  add({"storage.k8s.io", "v1", "csidrivers", "csidriver", "CSIDriver", false, false, false,
       false, {}, {}});
  add({"storage.k8s.io", "v1", "volumeattachments", "volumeattachment", "VolumeAttachment", false,
       true, false, false, {}, {}});
  add({"storage.k8s.io", "v1", "csinodes", "csinode", "CSINode", false, false, false, false, {},
       {}});
  // The fourth flag marks the snapshot kinds as custom: their list items keep kind and apiVersion,
  // and the server answers 415 to a strategic merge patch of them.
  add({kSnapshotGroup, "v1", "volumesnapshots", "volumesnapshot", "VolumeSnapshot", true, true,
       true, true, {"vs"}, {}});
  add({kSnapshotGroup, "v1", "volumesnapshotcontents", "volumesnapshotcontent",
       "VolumeSnapshotContent", false, true, true, true, {"vsc", "vscs"}, {}});
  add({kSnapshotGroup, "v1", "volumesnapshotclasses", "volumesnapshotclass",
       "VolumeSnapshotClass", false, false, true, true, {"vsclass", "vsclasses"}, {}});
  return r;
}

// Advertised for every main resource alike; a status subresource gets its own shorter list in
// DiscoveryResourceList.
const std::vector<std::string> kVerbs = {"create", "delete", "deletecollection", "get",
                                         "list",   "patch",  "update",           "watch"};

// True for every group but the snapshot one, even for a group nobody knows, so callers must still
// check that some table entry matched.
bool GroupServed(const std::string& group, bool snapshot_group) {
  return group != kSnapshotGroup || snapshot_group;
}

}  // namespace

// The local static is initialised once even when several request threads arrive together, and
// pointers into it stay valid while the program runs.
const std::vector<ResourceDef>& AllResources() {
  static const std::vector<ResourceDef> defs = Build();
  return defs;
}

// Finds snapshot kinds even while their group is switched off; a caller that must hide them has to
// test the flag itself.
const ResourceDef* FindResource(const std::string& group, const std::string& version,
                                const std::string& resource) {
  for (const auto& d : AllResources())
    if (d.group == group && d.version == version && d.resource == resource) return &d;
  return nullptr;
}

// The first pass compares qualified names, which for a core entry is the bare plural: "events"
// ends there with the core kind, and "events.events.k8s.io" with the other one. Only other plurals
// and short names reach the second pass. Singular names and kinds are not tried, so "pod" finds
// nothing.
const ResourceDef* FindResourceByName(const std::string& name) {
  for (const auto& d : AllResources())
    if (d.Qualified() == name) return &d;
  const ResourceDef* found = nullptr;
  for (const auto& d : AllResources()) {
    bool hit = d.resource == name;
    for (const auto& s : d.short_names) hit = hit || s == name;
    if (!hit) continue;
    // "ev" belongs to both event kinds; returning at once for a core entry makes the result
    // independent of the table order, while a match in a named group is only remembered in case no
    // core entry follows.
    if (d.group.empty()) return &d;  // the core group wins ("events")
    if (!found) found = &d;
  }
  return found;
}

// The kind alone is not enough, since "Event" appears under "v1" and under "events.k8s.io/v1";
// both strings must match exactly.
const ResourceDef* FindResourceByKind(const std::string& api_version, const std::string& kind) {
  for (const auto& d : AllResources())
    if (d.ApiVersion() == api_version && d.kind == kind) return &d;
  return nullptr;
}

// The version here is repeated by hand in the info blocks of the OpenAPI documents, so change them
// together.
nlohmann::json DiscoveryVersion() {
  return {{"major", "1"},
          {"minor", "32"},
          {"gitVersion", "v1.32.0"},
          {"gitCommit", "0000000000000000000000000000000000000000"},
          {"gitTreeState", "clean"},
          {"buildDate", "2026-01-01T00:00:00Z"},
          {"goVersion", "go1.23.0"},
          {"compiler", "gc"},
          {"platform", "linux/amd64"}};
}

// The extra brace level around the client address entry makes it an array holding one object.
nlohmann::json DiscoveryCoreVersions(const std::string& address) {
  return {{"kind", "APIVersions"},
          {"versions", {"v1"}},
          {"serverAddressByClientCIDRs",
           {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", address}}}}};
}

// Takes "v1" as the only version of a group, which holds for every table entry. An entry with
// another version would need a change here and in OpenApiV3Index.
static nlohmann::json GroupJson(const std::string& group) {
  nlohmann::json gv = {{"groupVersion", group + "/v1"}, {"version", "v1"}};
  return {{"name", group}, {"versions", {gv}}, {"preferredVersion", gv}};
}

// The distinct named groups in the order of their first table entry. Core is left out because it
// is served under /api and not under /apis.
static std::vector<std::string> Groups(bool snapshot_group) {
  std::vector<std::string> out;
  for (const auto& d : AllResources()) {
    if (d.group.empty() || !GroupServed(d.group, snapshot_group)) continue;
    bool seen = false;
    for (const auto& g : out) seen = seen || g == d.group;
    if (!seen) out.push_back(d.group);
  }
  return out;
}

nlohmann::json DiscoveryGroupList(bool snapshot_group) {
  nlohmann::json groups = nlohmann::json::array();
  for (const auto& g : Groups(snapshot_group)) groups.push_back(GroupJson(g));
  return {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}};
}

// Searching the filtered list, not the table, makes a switched-off group and the empty core name
// both end in null.
nlohmann::json DiscoveryGroup(const std::string& group, bool snapshot_group) {
  for (const auto& g : Groups(snapshot_group)) {
    if (g != group) continue;
    nlohmann::json j = GroupJson(g);
    j["kind"] = "APIGroup";
    j["apiVersion"] = "v1";
    return j;
  }
  return nullptr;
}

nlohmann::json DiscoveryResourceList(const std::string& group, const std::string& version,
                                     bool snapshot_group) {
  if (!GroupServed(group, snapshot_group)) return nullptr;
  nlohmann::json resources = nlohmann::json::array();
  for (const auto& d : AllResources()) {
    if (d.group != group || d.version != version) continue;
    nlohmann::json r = {{"name", d.resource},
                        {"singularName", d.singular},
                        {"namespaced", d.namespaced},
                        {"kind", d.kind},
                        {"verbs", kVerbs}};
    if (!d.short_names.empty()) r["shortNames"] = d.short_names;
    if (d.resource == "services" || d.resource == "pods") r["categories"] = {"all"};
    resources.push_back(r);
    // A kind with a status yields two entries, such as "pods" and "pods/status". The same flag
    // decides whether the server routes a /status path, so discovery and routing agree.
    if (d.has_status) {
      resources.push_back({{"name", d.resource + "/status"},
                           {"singularName", ""},
                           {"namespaced", d.namespaced},
                           {"kind", d.kind},
                           {"verbs", {"get", "patch", "update"}}});
    }
  }
  // Covers an unknown group as well as a known group asked for in a version it does not have.
  if (resources.empty()) return nullptr;
  std::string gv = group.empty() ? version : group + "/" + version;
  return {{"kind", "APIResourceList"},
          {"apiVersion", "v1"},
          {"groupVersion", gv},
          {"resources", resources}};
}

nlohmann::json OpenApiV3Index(bool snapshot_group) {
  nlohmann::json paths = nlohmann::json::object();
  // Groups() leaves out core, so its entry is added by hand. The hash can be a constant because
  // the document of a served group version depends on the fixed table alone.
  paths["api/v1"] = {{"serverRelativeURL", "/openapi/v3/api/v1?hash=1"}};
  for (const auto& g : Groups(snapshot_group))
    paths["apis/" + g + "/v1"] = {{"serverRelativeURL", "/openapi/v3/apis/" + g + "/v1?hash=1"}};
  return {{"paths", paths}};
}

nlohmann::json OpenApiV3Document(const std::string& group, const std::string& version,
                                 bool snapshot_group) {
  if (!GroupServed(group, snapshot_group)) return nullptr;
  nlohmann::json paths = nlohmann::json::object();
  for (const auto& d : AllResources()) {
    if (d.group != group || d.version != version) continue;
    std::string prefix = group.empty() ? "/api/" + version : "/apis/" + group + "/" + version;
    // A pod gives "/api/v1/namespaces/{namespace}/pods/{name}", a node gives
    // "/api/v1/nodes/{name}".
    std::string path = prefix + (d.namespaced ? "/namespaces/{namespace}/" : "/") + d.resource + "/{name}";
    // This extension ties the patch operation to a kind, which lets a client find it without
    // knowing the path.
    nlohmann::json gvk = {{"group", group}, {"version", version}, {"kind", d.kind}};
    nlohmann::json params = nlohmann::json::array();
    for (const char* p : {"dryRun", "fieldManager", "fieldValidation", "force"})
      params.push_back({{"name", p}, {"in", "query"}, {"schema", {{"type", "string"}}}});
    paths[path] = {{"patch",
                    {{"operationId", "patch" + d.kind},
                     {"x-kubernetes-group-version-kind", gvk},
                     {"x-kubernetes-action", "patch"},
                     {"parameters", params},
                     {"responses", {{"200", {{"description", "OK"}}}}}}}};
  }
  if (paths.empty()) return nullptr;
  return {{"openapi", "3.0.0"},
          {"info", {{"title", "Kubernetes"}, {"version", "v1.32.0"}}},
          {"paths", paths}};
}

namespace {

// A length-delimited protobuf field: key, varint length, bytes.
void PutField(std::string& out, int number, const std::string& bytes) {
  // Wire type 2 means length-delimited, so field 1 becomes 0x0A and field 2 becomes 0x12. The key
  // is written as a single byte, which limits the field number to 15.
  out.push_back(static_cast<char>((number << 3) | 2));
  // Writes the length seven bits at a time, lowest first, with the top bit set on all but the last
  // byte: 300 becomes 0xAC 0x02. The exit test sits inside the loop so that a length of zero still
  // writes its one byte.
  for (std::size_t n = bytes.size(); ; n >>= 7) {
    if (n < 0x80) {
      out.push_back(static_cast<char>(n));
      break;
    }
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
  }
  out += bytes;
}

}  // namespace

nlohmann::json OpenApiV2Document() {
  return {{"swagger", "2.0"},
          {"info", {{"title", "Kubernetes"}, {"version", "v1.32.0"}}},
          {"paths", nlohmann::json::object()}};
}

std::string OpenApiV2Protobuf() {
  // Document: swagger = 1, info = 2; Info: title = 1, version = 2. Empty paths are left out.
  std::string info, doc;
  PutField(info, 1, "Kubernetes");
  PutField(info, 2, "v1.32.0");
  PutField(doc, 1, "2.0");
  // The nested message must be complete before this call, because its length goes in front of its
  // bytes. Here info is 12 + 9 = 21 bytes, and the whole document 5 + 23 = 28.
  PutField(doc, 2, info);
  return doc;
}

}  // namespace kubesim
