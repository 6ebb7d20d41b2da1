/*
 * Runs an HTTP server that answers like a Kubernetes API server on top of a Store. Handle takes
 * every request: control paths under /_kubesim/ go to Admin, all others to Dispatch, which checks
 * the token, serves discovery, splits the path into a Route, applies an injected fault and then
 * turns the store's result into a reply. Watches keep streaming after their handler has returned.
 * One mutex guards faults, request log and statistics, while the public Server methods reach the
 * same state in-process. Start binds before it launches the listening thread, and Stop signals the
 * watches before it joins that thread.
 */
#include "kubesim/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "base/log.h"
#include "resources.h"
#include "store.h"

namespace kubesim {

using json = nlohmann::json;

namespace {

// Runs over all of the first string without an early exit, so the time does not tell where two
// tokens differ. Unequal lengths set the difference up front, and the wrapped index keeps reads
// inside the second string. An empty second string never matches, so an unset token does not admit
// an empty one.
bool TokenEquals(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i % (b.size() ? b.size() : 1)]);
  return diff == 0 && !b.empty();
}

// Runs of slashes and a slash at the end give no empty segments: "/api//v1/" becomes "api" and
// "v1".
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    if (i >= path.size()) break;
    auto j = path.find('/', i);
    out.push_back(path.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j;
  }
  return out;
}

// A missing parameter and one given without a value look the same to callers.
std::string Param(const httplib::Request& req, const char* key) {
  return req.has_param(key) ? req.get_param_value(key) : "";
}

// Objects nest a few levels; a document nested thousands deep is refused before parsing.
bool DepthOk(const std::string& text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so a quote written as \" does not end the string and
      // brackets after it are not counted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // 200 open levels pass and the 201st is refused. Whether brackets pair up is left to the
      // JSON parser.
      if (++depth > 200) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

bool Truthy(const std::string& v) { return v == "true" || v == "1"; }

// Seconds since 1970, or 0 when the text has another form, for instance fractional seconds. timegm
// reads the fields as UTC, where mktime would apply the local time zone.
std::int64_t ParseTime(const std::string& s) {
  std::tm tm{};
  if (!strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) return 0;
  return static_cast<std::int64_t>(timegm(&tm));
}

// The age as kubectl prints it ("5s", "3m2s", "4h", "12d").
std::string HumanAge(const json& obj) {
  std::string ts;
  if (obj.contains("metadata") && obj["metadata"].contains("creationTimestamp") &&
      obj["metadata"]["creationTimestamp"].is_string())
    ts = obj["metadata"]["creationTimestamp"].get<std::string>();
  if (ts.empty()) return "<unknown>";
  // A creation time in the future counts as zero seconds old.
  std::int64_t d = std::max<std::int64_t>(0, std::time(nullptr) - ParseTime(ts));
  auto s = [](std::int64_t v) { return std::to_string(v); };
  // The smaller unit is shown only while the larger one is low, so precision fades with age: 119
  // gives "119s", 125 gives "2m5s" and 600 gives "10m".
  if (d < 120) return s(d) + "s";
  std::int64_t m = d / 60;
  if (m < 10) return s(m) + "m" + (d % 60 ? s(d % 60) + "s" : "");
  if (m < 180) return s(m) + "m";
  std::int64_t h = m / 60;
  // 200 minutes give "3h20m", while from 8 hours on the minutes are dropped.
  if (h < 8) return s(h) + "h" + (m % 60 ? s(m % 60) + "m" : "");
  if (h < 48) return s(h) + "h";
  std::int64_t days = h / 24;
  // 49 hours give "2d1h"; from 8 days on the hours are dropped, and 730 days give "2y".
  if (days < 8) return s(days) + "d" + (h % 24 ? s(h % 24) + "h" : "");
  if (days < 730) return s(days) + "d";
  return s(days / 365) + "y";
}

// Reads a nested member as text. Missing and null both give "", and a value that is not a string
// gives its JSON text, such as "true".
std::string At(const json& obj, std::initializer_list<const char*> path) {
  const json* cur = &obj;
  for (const char* p : path) {
    if (!cur->is_object() || !cur->contains(p)) return "";
    cur = &(*cur)[p];
  }
  if (cur->is_string()) return cur->get<std::string>();
  if (cur->is_null()) return "";
  return cur->dump();
}

// The cell function gets the whole object, so a column can combine several fields.
struct Column {
  std::string name;
  std::string type;
  std::function<json(const json&)> cell;
};

// Name comes first and Age last for every kind, with the columns of the kind in between. A kind
// without a branch, such as secrets, gets just those two.
std::vector<Column> Columns(const ResourceDef& def) {
  std::vector<Column> cols = {
      {"Name", "string", [](const json& o) { return json(At(o, {"metadata", "name"})); }}};
  auto str = [](std::string name, std::initializer_list<const char*> path) {
    // The path is copied into a vector because the array behind an initializer list is gone by the
    // time the cell runs. The pointers themselves refer to string literals, which stay.
    std::vector<const char*> p(path);
    return Column{std::move(name), "string", [p](const json& o) {
                    const json* cur = &o;
                    for (const char* k : p) {
                      if (!cur->is_object() || !cur->contains(k)) return json("<none>");
                      cur = &(*cur)[k];
                    }
                    return cur->is_string() ? *cur : json(cur->dump());
                  }};
  };
  if (def.group.empty() && def.resource == "services") {
    cols.push_back(str("Type", {"spec", "type"}));
    cols.push_back(str("Cluster-IP", {"spec", "clusterIP"}));
    cols.push_back({"External-IP", "string", [](const json& o) {
                      std::string ips;
                      if (o.contains("status") && o["status"].contains("loadBalancer") &&
                          o["status"]["loadBalancer"].contains("ingress"))
                        for (const auto& in : o["status"]["loadBalancer"]["ingress"]) {
                          // An entry's address is preferred and its host name is the fallback;
                          // several entries are joined with commas.
                          std::string v = in.value("ip", in.value("hostname", ""));
                          if (!v.empty()) ips += (ips.empty() ? "" : ",") + v;
                        }
                      if (ips.empty())
                        ips = At(o, {"spec", "type"}) == "LoadBalancer" ? "<pending>" : "<none>";
                      return json(ips);
                    }});
    cols.push_back({"Port(s)", "string", [](const json& o) {
                      std::string out;
                      if (o.contains("spec") && o["spec"].contains("ports") && o["spec"]["ports"].is_array())
                        for (const auto& p : o["spec"]["ports"]) {
                          // A port 80 with node port 30080 reads "80:30080/TCP", without one
                          // "80/TCP"; TCP stands in when no protocol is given.
                          std::string one = p.contains("port") ? p["port"].dump() : "";
                          if (p.contains("nodePort")) one += ":" + p["nodePort"].dump();
                          one += "/" + p.value("protocol", std::string("TCP"));
                          out += (out.empty() ? "" : ",") + one;
                        }
                      return json(out.empty() ? "<none>" : out);
                    }});
  } else if (def.group.empty() && def.resource == "nodes") {
    cols.push_back({"Status", "string", [](const json& o) {
                      // Remains when the node has no Ready condition. If it has one, any status
                      // but "True" counts as NotReady.
                      std::string st = "Unknown";
                      if (o.contains("status") && o["status"].contains("conditions") && o["status"]["conditions"].is_array())
                        for (const auto& c : o["status"]["conditions"])
                          if (c.value("type", "") == "Ready")
                            st = c.value("status", "") == "True" ? "Ready" : "NotReady";
                      return json(st);
                    }});
  } else if (def.group.empty() && def.resource == "persistentvolumeclaims") {
    cols.push_back(str("Status", {"status", "phase"}));
    cols.push_back(str("Volume", {"spec", "volumeName"}));
    cols.push_back(str("Capacity", {"status", "capacity", "storage"}));
    cols.push_back(str("StorageClass", {"spec", "storageClassName"}));
  } else if (def.group.empty() && def.resource == "persistentvolumes") {
    cols.push_back(str("Capacity", {"spec", "capacity", "storage"}));
    cols.push_back(str("Reclaim Policy", {"spec", "persistentVolumeReclaimPolicy"}));
    cols.push_back(str("Status", {"status", "phase"}));
    cols.push_back({"Claim", "string", [](const json& o) {
                      // A volume that no claim refers to shows an empty cell; a bound one shows
                      // "namespace/name".
                      if (!o.contains("spec") || !o["spec"].contains("claimRef")) return json("");
                      const json& r = o["spec"]["claimRef"];
                      return json(r.value("namespace", "") + "/" + r.value("name", ""));
                    }});
    cols.push_back(str("StorageClass", {"spec", "storageClassName"}));
  } else if (def.group.empty() && (def.resource == "pods" || def.resource == "namespaces")) {
    cols.push_back(str("Status", {"status", "phase"}));
  } else if (def.group == kSnapshotGroup && def.resource == "volumesnapshots") {
    cols.push_back(str("ReadyToUse", {"status", "readyToUse"}));
    cols.push_back(str("SourcePVC", {"spec", "source", "persistentVolumeClaimName"}));
    cols.push_back(str("SnapshotContent", {"status", "boundVolumeSnapshotContentName"}));
  } else if (def.group == kSnapshotGroup && def.resource == "volumesnapshotcontents") {
    cols.push_back(str("ReadyToUse", {"status", "readyToUse"}));
    cols.push_back(str("DeletionPolicy", {"spec", "deletionPolicy"}));
    cols.push_back(str("Driver", {"spec", "driver"}));
    cols.push_back(str("VolumeSnapshot", {"spec", "volumeSnapshotRef", "name"}));
  } else if (def.group == kSnapshotGroup && def.resource == "volumesnapshotclasses") {
    cols.push_back(str("Driver", {"driver"}));
    cols.push_back(str("DeletionPolicy", {"deletionPolicy"}));
  } else if (def.group == "storage.k8s.io" && def.resource == "storageclasses") {
    cols.push_back(str("Provisioner", {"provisioner"}));
    cols.push_back(str("ReclaimPolicy", {"reclaimPolicy"}));
  } else if (def.group == "storage.k8s.io" && def.resource == "volumeattachments") {
    cols.push_back(str("Attacher", {"spec", "attacher"}));
    cols.push_back(str("PV", {"spec", "source", "persistentVolumeName"}));
    cols.push_back(str("Node", {"spec", "nodeName"}));
    cols.push_back(str("Attached", {"status", "attached"}));
  } else if (def.group == "storage.k8s.io" && def.resource == "csidrivers") {
    cols.push_back(str("AttachRequired", {"spec", "attachRequired"}));
  } else if (def.resource == "leases") {
    cols.push_back(str("Holder", {"spec", "holderIdentity"}));
  }
  cols.push_back({"Age", "string", [](const json& o) { return json(HumanAge(o)); }});
  return cols;
}

// Builds the server-side table kubectl prints, one row per object. The include argument decides
// what travels with a row: "Object" the full object, "None" nothing, and any other text, also the
// empty default, only its metadata.
json ToTable(const ResourceDef& def, const std::vector<json>& items, const std::string& rv,
             const std::string& include) {
  json t = {{"kind", "Table"}, {"apiVersion", "meta.k8s.io/v1"},
            {"metadata", {{"resourceVersion", rv}}}};
  auto cols = Columns(def);
  json defs = json::array();
  for (const auto& c : cols) {
    json d = {{"name", c.name}, {"type", c.type}, {"format", c.name == "Name" ? "name" : ""},
              {"description", c.name}, {"priority", 0}};
    defs.push_back(d);
  }
  t["columnDefinitions"] = defs;
  json rows = json::array();
  for (const auto& o : items) {
    json cells = json::array();
    for (const auto& c : cols) cells.push_back(c.cell(o));
    json row = {{"cells", cells}};
    if (include == "Object") {
      json full = o;
      // Set on a copy from the definition, so the embedded object carries its type whatever the
      // item itself holds.
      full["kind"] = def.kind;
      full["apiVersion"] = def.ApiVersion();
      row["object"] = full;
    } else if (include != "None") {
      row["object"] = {{"kind", "PartialObjectMetadata"}, {"apiVersion", "meta.k8s.io/v1"},
                       {"metadata", o.value("metadata", json::object())}};
    }
    rows.push_back(row);
  }
  t["rows"] = rows;
  return t;
}

// Accept can list several types in order of preference, so both parts are searched for anywhere in
// the header.
bool WantsTable(const httplib::Request& req) {
  std::string accept = req.get_header_value("Accept");
  return accept.find("as=Table") != std::string::npos && accept.find("g=meta.k8s.io") != std::string::npos;
}

const char* kTableType = "application/json;as=Table;v=v1;g=meta.k8s.io";

}  // namespace

struct Server::Impl {
  // Members are initialised in the order of their declaration: opts has to stay declared ahead of
  // store and snapshot, which read it. They use opts and not the argument because that has been
  // moved from.
  explicit Impl(Options o) : opts(std::move(o)), store(opts.history_limit), snapshot(opts.snapshot_group) {}

  Options opts;
  Server* self = nullptr;  // the owner, for the HTTP control paths
  Store store;
  httplib::Server http;
  std::thread thread;
  int port = 0;
  // Atomic because it can be switched while request threads read it without taking the mutex.
  std::atomic<bool> snapshot;
  // Read by each streaming watch at the start of a round; setting it makes the watch end its body.
  std::atomic<bool> stopping{false};
  // Touched only by Start and Stop and not protected, so those two must not run at the same time.
  bool started = false;

  mutable std::mutex mu;  // guards faults, requests and stats
  std::vector<Fault> faults;
  std::vector<Request> requests;
  Stats stats;
  // Guarded by the mutex like stats. The steady clock keeps the rate right when the wall clock is
  // adjusted.
  std::chrono::steady_clock::time_point stats_start = std::chrono::steady_clock::now();

  // The result of splitting a resource path. An empty string means the path had no such part, and
  // the definition points into the static resource table.
  struct Route {
    const ResourceDef* def = nullptr;
    std::string ns, name, sub;
    bool watch_path = false;
  };

  void Reply(httplib::Response& res, int code, const json& body, const char* type = "application/json") {
    res.status = code;
    res.set_content(body.dump(), type);
  }
  void ReplyError(httplib::Response& res, const ApiError& e) { Reply(res, e.code, StatusJson(e)); }

  // Returns the first fault, in the order of injection, whose conditions all fit the request, and
  // uses up one of its hits. An empty condition fits anything.
  std::optional<Fault> TakeFault(const Request& r) {
    std::lock_guard lock(mu);
    static const std::vector<std::string> writes = {"create", "update", "patch", "delete", "deletecollection"};
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      const Fault& f = *it;
      if (!f.verb.empty() && f.verb != r.verb) continue;
      if (f.verb.empty() && r.verb.empty()) continue;
      if (!f.resource.empty() && f.resource != r.resource) continue;
      if (!f.namespace_.empty() && f.namespace_ != r.namespace_) continue;
      if (!f.name.empty() && f.name != r.name) continue;
      // Unset fits both the object and its subresources, while an empty string that was set fits
      // only the object itself.
      if (f.subresource && *f.subresource != r.subresource) continue;
      // A conflict makes sense only for writes; skipping other verbs here also keeps a read from
      // using up the fault.
      if (f.type == FaultType::kConflict &&
          std::find(writes.begin(), writes.end(), r.verb) == writes.end())
        continue;
      if (f.type == FaultType::kDropWatch && r.verb != "watch") continue;
      // Copied first, because the erase below destroys the element that f refers to.
      Fault hit = f;
      // A count of 1 is removed at its first hit and a count of 3 at its third. Zero or less does
      // not count down and stays until the faults are cleared.
      if (it->times > 0 && --it->times == 0) faults.erase(it);
      return hit;
    }
    return std::nullopt;
  }

  // Counts the request and appends it to the log under one lock. Requests without a verb, such as
  // discovery, add to the total only.
  void Log(Request r) {
    std::lock_guard lock(mu);
    ++stats.total;
    if (!r.verb.empty()) {
      ++stats.by_verb[r.verb];
      // The key joins verb and target, for example "patch pods/status" or "list pods".
      ++stats.by_resource[r.verb + " " + r.resource + (r.subresource.empty() ? "" : "/" + r.subresource)];
    }
    requests.push_back(std::move(r));
    // Drops from the front, so the log holds the newest requests up to the limit.
    if (requests.size() > opts.request_log_limit)
      requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(requests.size() - opts.request_log_limit));
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    Request rec;
    rec.method = req.method;
    rec.path = req.path;
    if (auto q = req.target.find('?'); q != std::string::npos) rec.query = req.target.substr(q + 1);
    rec.content_type = req.get_header_value("Content-Type");
    rec.accept = req.get_header_value("Accept");
    rec.body = req.body;
    rec.time = std::chrono::system_clock::now();
    // Control requests need the token as well, but they return before the log, so they neither
    // show up in the recorded requests nor change the statistics.
    if (req.path.rfind("/_kubesim/", 0) == 0) {
      if (Authorized(req, res)) Admin(req, res);
      return;
    }
    Dispatch(req, res, rec);
    // For a watch this is the status of the opening reply, since its events are streamed after
    // this method returns. The watch is therefore logged when it starts and not when it ends.
    rec.status = res.status;
    LOG_V(4, "{} {} -> {}", req.method, req.path, res.status);
    Log(std::move(rec));
  }

  // Finds the user of the request's bearer token; answers 401 when there is none.
  bool Authorized(const httplib::Request& req, httplib::Response& res, std::string* user = nullptr) {
    // With neither a token nor users configured, every request is let in as the anonymous user.
    if (opts.token.empty() && opts.users.empty()) {
      if (user) *user = "system:anonymous";
      return true;
    }
    std::string auth = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (auth.rfind(prefix, 0) == 0) {
      std::string presented = auth.substr(prefix.size());
      // Doubles as the sign of a match, so a token has to map to a non-empty user name. Should a
      // token be both in the users and the main one, the name from the users wins.
      std::string found;
      if (TokenEquals(presented, opts.token)) found = opts.token_user;
      for (const auto& [token, name] : opts.users)  // every entry is compared: no early exit
        if (TokenEquals(presented, token)) found = name;
      if (!found.empty()) {
        if (user) *user = found;
        return true;
      }
    }
    ReplyError(res, {401, "Unauthorized", "Unauthorized", nullptr});
    return false;
  }

  void Admin(const httplib::Request& req, httplib::Response& res);

  // Works from the general to the specific: health checks, token, discovery, resource path, fault,
  // verb. The record is filled along the way, and TakeFault matches against it, so resource, name
  // and verb must be set before that call.
  void Dispatch(const httplib::Request& req, httplib::Response& res, Request& rec) {
    const std::string& path = req.path;
    // Answered ahead of the token check, so a probe needs no credentials.
    if (path == "/healthz" || path == "/livez" || path == "/readyz") {
      res.status = 200;
      res.set_content("ok", "text/plain");
      return;
    }
    if (!Authorized(req, res, &rec.user)) return;
    auto segs = SplitPath(path);
    if (segs.empty()) return NotFoundPath(res);
    if (segs[0] == "openapi") {
      // v2 with no definitions, so that a client validating on its side checks nothing; v3 only
      // as far as kubectl needs it to leave validation to the server.
      if (segs.size() == 2 && segs[1] == "v2") {
        // JSON is the default; the protobuf form goes only to a client that names its type.
        if (req.get_header_value("Accept").find("application/com.github.proto-openapi.spec.v2") == std::string::npos)
          return Reply(res, 200, OpenApiV2Document());
        res.status = 200;
        res.set_content(OpenApiV2Protobuf(), kOpenApiV2ProtobufType.c_str());
        return;
      }
      // Starts as null and stays so for any path below /openapi that none of the cases covers,
      // which then ends in a 404.
      json doc;
      if (segs.size() == 2 && segs[1] == "v3") doc = OpenApiV3Index(snapshot);
      else if (segs.size() == 4 && segs[1] == "v3" && segs[2] == "api") doc = OpenApiV3Document("", segs[3], snapshot);
      else if (segs.size() == 5 && segs[1] == "v3" && segs[2] == "apis") doc = OpenApiV3Document(segs[3], segs[4], snapshot);
      return doc.is_null() ? NotFoundPath(res) : Reply(res, 200, doc);
    }
    if (segs[0] == "version" && segs.size() == 1) return Reply(res, 200, DiscoveryVersion());
    std::string group, version;
    // The index of the first segment after the version: 2 for /api/v1/pods, 3 for
    // /apis/storage.k8s.io/v1/csinodes.
    std::size_t rest;
    if (segs[0] == "api") {
      if (segs.size() == 1) return Reply(res, 200, DiscoveryCoreVersions(Address()));
      version = segs[1];
      rest = 2;
    } else if (segs[0] == "apis") {
      if (segs.size() == 1) return Reply(res, 200, DiscoveryGroupList(snapshot));
      group = segs[1];
      if (segs.size() == 2) {
        json g = DiscoveryGroup(group, snapshot);
        return g.is_null() ? NotFoundPath(res) : Reply(res, 200, g);
      }
      version = segs[2];
      rest = 3;
    } else {
      return NotFoundPath(res);
    }
    // The path stops at the version, which asks for the resources of that group version.
    if (segs.size() == rest) {
      json l = DiscoveryResourceList(group, version, snapshot);
      return l.is_null() ? NotFoundPath(res) : Reply(res, 200, l);
    }
    Route route;
    std::vector<std::string> r(segs.begin() + static_cast<std::ptrdiff_t>(rest), segs.end());
    // The older form of a watch puts the word in the path, as in /api/v1/watch/pods. It is cut out
    // so that the rest parses like any other path.
    if (!r.empty() && r[0] == "watch") {
      route.watch_path = true;
      r.erase(r.begin());
    }
    // "namespaces" is both a prefix and a resource of its own. It counts as a prefix only when a
    // known resource follows: /api/v1/namespaces/a/pods lists pods in a, while
    // /api/v1/namespaces/a/status is the status of the namespace object a.
    if (r.size() >= 3 && r[0] == "namespaces" && FindResource(group, version, r[2])) {
      route.ns = r[1];
      r.erase(r.begin(), r.begin() + 2);
    }
    if (r.empty() || r.size() > 3) return NotFoundPath(res);
    route.def = FindResource(group, version, r[0]);
    // The lookup finds snapshot kinds regardless of the switch, so the switch is applied here.
    if (!route.def || (route.def->group == kSnapshotGroup && !snapshot)) return NotFoundPath(res);
    if (!route.ns.empty() && !route.def->namespaced) return NotFoundPath(res);
    if (r.size() >= 2) route.name = r[1];
    if (r.size() == 3) route.sub = r[2];
    if (!route.sub.empty() && !(route.sub == "status" && route.def->has_status)) return NotFoundPath(res);
    // One object of a namespaced kind can be addressed only with its namespace. A collection path
    // may leave it out and goes on with an empty one.
    if (!route.name.empty() && route.def->namespaced && route.ns.empty()) return NotFoundPath(res);

    rec.resource = route.def->resource;
    rec.group = route.def->group;
    rec.namespace_ = route.ns;
    rec.name = route.name;
    rec.subresource = route.sub;
    const std::string& m = req.method;
    bool watch = route.watch_path || Truthy(Param(req, "watch"));
    // The name in the path decides between the verb for one object and the one for the collection.
    // A GET with the watch flag is a watch in both cases; pairs that fit nowhere, such as a PUT
    // without a name, get a 405.
    if (m == "GET") rec.verb = !route.name.empty() ? (watch ? "watch" : "get") : (watch ? "watch" : "list");
    else if (m == "POST" && route.name.empty()) rec.verb = "create";
    else if (m == "PUT" && !route.name.empty()) rec.verb = "update";
    else if (m == "PATCH" && !route.name.empty()) rec.verb = "patch";
    else if (m == "DELETE") rec.verb = route.name.empty() ? "deletecollection" : "delete";
    else return ReplyError(res, {405, "MethodNotAllowed", "the server does not allow this method on the requested resource", nullptr});

    std::optional<Fault> fault = TakeFault(rec);
    // Two cases go on to Watch instead of being answered here: a dropped watch has to start before
    // it can be cut off, and an expired version is reported inside the event stream. For a list
    // the same Gone fault is a plain error reply.
    if (fault && fault->type != FaultType::kDropWatch && !(fault->type == FaultType::kGone && rec.verb == "watch")) {
      return ReplyFault(res, *fault, *route.def, rec);
    }
    if (rec.verb == "watch") return Watch(req, res, route, fault);
    if (rec.verb == "get") {
      auto o = store.Get(*route.def, route.ns, route.name);
      if (!o) return ReplyError(res, o.error());
      if (WantsTable(req)) return Reply(res, 200, ToTable(*route.def, {*o}, At(*o, {"metadata", "resourceVersion"}), Param(req, "includeObject")), kTableType);
      return Reply(res, 200, *o);
    }
    if (rec.verb == "list") return List(req, res, route);
    // "All" is the one value that turns a dry run on.
    bool dry_run = req.has_param("dryRun") && Param(req, "dryRun") == "All";
    if (rec.verb == "delete" || rec.verb == "deletecollection") {
      // Stays null when the request has no body, which the store receives as its delete options.
      json options = nullptr;
      if (!req.body.empty()) {
        options = json::parse(req.body, nullptr, false);
        if (options.is_discarded() || !options.is_object())
          return ReplyError(res, BadRequest("the body of the request is not valid DeleteOptions"));
      }
      if (rec.verb == "delete") {
        auto o = store.Delete(*route.def, route.ns, route.name, options, dry_run);
        return o ? Reply(res, 200, *o) : ReplyError(res, o.error());
      }
      return DeleteCollection(req, res, route, options, dry_run);
    }
    // The type is checked only if the client sent one, and as a prefix, so "application/json;
    // charset=utf-8" passes.
    if ((rec.verb == "create" || rec.verb == "update") && !rec.content_type.empty() &&
        rec.content_type.rfind("application/json", 0) != 0)
      return ReplyError(res, {415, "UnsupportedMediaType",
                              "the body of the request was in an unknown format - accepted media types include: application/json",
                              nullptr});
    if (!DepthOk(req.body)) return ReplyError(res, BadRequest("the body of the request is nested too deeply"));
    // Parsing without exceptions marks bad text as discarded. An empty body is not valid JSON
    // either and gets the same 400.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded())
      return ReplyError(res, BadRequest("the body of the request was not valid JSON"));
    if (rec.verb == "create") {
      auto o = store.Create(*route.def, route.ns, std::move(body), false, dry_run);
      return o ? Reply(res, 201, *o) : ReplyError(res, o.error());
    }
    // Update and patch share one path for the object and its status; this flag tells the store
    // which of the two is meant.
    bool status = route.sub == "status";
    if (rec.verb == "update") {
      auto o = store.Update(*route.def, route.ns, route.name, std::move(body), status, dry_run);
      return o ? Reply(res, 200, *o) : ReplyError(res, o.error());
    }
    // Cuts off parameters such as a charset before the exact comparison below.
    std::string ct = rec.content_type.substr(0, rec.content_type.find(';'));
    PatchType type;
    if (ct == "application/json-patch+json") type = PatchType::kJson;
    else if (ct == "application/merge-patch+json") type = PatchType::kMerge;
    else if (ct == "application/strategic-merge-patch+json" && !route.def->custom) type = PatchType::kStrategic;
    else
      return ReplyError(res, {415, "UnsupportedMediaType",
                              "the body of the request was in an unknown format - accepted media types include: "
                              "application/json-patch+json, application/merge-patch+json" +
                                  std::string(route.def->custom ? "" : ", application/strategic-merge-patch+json"),
                              nullptr});
    auto o = store.Patch(*route.def, route.ns, route.name, type, body, status, dry_run);
    return o ? Reply(res, 200, *o) : ReplyError(res, o.error());
  }

  void NotFoundPath(httplib::Response& res) {
    ReplyError(res, {404, "NotFound", "the server could not find the requested resource", nullptr});
  }

  // Answers with the fault's own message when it has one, otherwise with a default text for its
  // type.
  void ReplyFault(httplib::Response& res, const Fault& f, const ResourceDef& def, const Request& rec) {
    switch (f.type) {
      case FaultType::kConflict:
        return ReplyError(res, ConflictError(def, rec.name, f.message.empty() ? "the object has been modified; please apply your changes to the latest version and try again" : f.message));
      case FaultType::kTooManyRequests: {
        // The delay is given twice, in the header and in the details of the body, so that clients
        // reading either one see the same number.
        res.set_header("Retry-After", std::to_string(f.retry_after_seconds));
        return ReplyError(res, {429, "TooManyRequests", f.message.empty() ? "Too many requests, please try again later." : f.message,
                                {{"retryAfterSeconds", f.retry_after_seconds}}});
      }
      case FaultType::kForbidden: {
        const std::string gr = rec.group.empty() ? rec.resource : rec.resource + "." + rec.group;
        const std::string scope =
            rec.namespace_.empty() ? "at the cluster scope" : "in the namespace \"" + rec.namespace_ + "\"";
        // For an anonymous list of pods in the namespace a, this reads: pods is forbidden: User
        // "system:anonymous" cannot list resource "pods" in API group "" in the namespace "a".
        std::string text = f.message.empty()
                               ? fmt::format("{} is forbidden: User \"{}\" cannot {} resource \"{}\" in API group \"{}\" {}",
                                             gr, rec.user.empty() ? "system:anonymous" : rec.user, rec.verb,
                                             rec.resource, rec.group, scope)
                               : f.message;
        return ReplyError(res, {403, "Forbidden", std::move(text), {{"group", rec.group}, {"kind", rec.resource}}});
      }
      case FaultType::kGone:
        return ReplyError(res, Gone(f.message.empty() ? "The provided continue parameter is too old to display a consistent list result. You can start a new list without the continue parameter." : f.message));
      // Leaves the internal error. A dropped watch does not get here, because Dispatch hands it to
      // Watch.
      default:
        return ReplyError(res, {500, "InternalError", "Internal error occurred: " + (f.message.empty() ? std::string("injected fault") : f.message), nullptr});
    }
  }

  // Shared by list, watch and deletecollection, so all three take the same selectors. Anything
  // that cannot be parsed becomes a 400.
  std::expected<ListOptions, ApiError> ParseListOptions(const httplib::Request& req, const Route& route) {
    ListOptions o;
    o.namespace_ = route.ns;
    auto ls = LabelSelector::Parse(Param(req, "labelSelector"));
    if (!ls) return std::unexpected(BadRequest(ls.error().Message()));
    o.labels = *ls;
    auto fs = FieldSelector::Parse(Param(req, "fieldSelector"), route.def->field_labels);
    if (!fs) return std::unexpected(BadRequest(fs.error().Message()));
    o.fields = *fs;
    std::string limit = Param(req, "limit");
    if (!limit.empty()) {
      // stoll throws both for text that is no number and for one that is out of range; either way
      // the client gets the 400.
      try {
        o.limit = std::stoll(limit);
      } catch (...) {
        return std::unexpected(BadRequest("invalid limit: " + limit));
      }
    }
    o.continue_token = Param(req, "continue");
    return o;
  }

  void List(const httplib::Request& req, httplib::Response& res, const Route& route) {
    auto o = ParseListOptions(req, route);
    if (!o) return ReplyError(res, o.error());
    auto l = store.List(*route.def, *o);
    if (!l) return ReplyError(res, l.error());
    std::string rv = std::to_string(l->resource_version);
    if (WantsTable(req)) {
      json t = ToTable(*route.def, l->items, rv, Param(req, "includeObject"));
      if (!l->continue_token.empty()) t["metadata"]["continue"] = l->continue_token;
      return Reply(res, 200, t, kTableType);
    }
    json items = json::array();
    for (auto& it : l->items) {
      // Items of built-in kinds drop kind and apiVersion because the list itself names them; items
      // of custom kinds keep both.
      if (!route.def->custom) {
        it.erase("kind");
        it.erase("apiVersion");
      }
      items.push_back(std::move(it));
    }
    json meta = {{"resourceVersion", rv}};
    if (!l->continue_token.empty()) meta["continue"] = l->continue_token;
    // Sent only when the store reports a count.
    if (l->remaining) meta["remainingItemCount"] = *l->remaining;
    Reply(res, 200, {{"kind", route.def->ListKind()}, {"apiVersion", route.def->ApiVersion()},
                     {"metadata", meta}, {"items", items}});
  }

  // Lists the matching objects and deletes them one by one, so other writers can get in between
  // and the whole is not atomic.
  void DeleteCollection(const httplib::Request& req, httplib::Response& res, const Route& route,
                        const json& options, bool dry_run) {
    auto o = ParseListOptions(req, route);
    if (!o) return ReplyError(res, o.error());
    // Paging is switched off, so that the whole matching set is deleted and not just one page of
    // it.
    o->limit = 0;
    o->continue_token.clear();
    auto l = store.List(*route.def, *o);
    if (!l) return ReplyError(res, l.error());
    json items = json::array();
    for (const auto& it : l->items) {
      // The namespace is taken from each item, since a collection path without one can span
      // several.
      auto d = store.Delete(*route.def, At(it, {"metadata", "namespace"}), At(it, {"metadata", "name"}), options, dry_run);
      // An object whose deletion fails, for example because it has gone since the listing, is left
      // out of the reply without failing the request.
      if (d) items.push_back(*d);
    }
    Reply(res, 200, {{"kind", route.def->ListKind()}, {"apiVersion", route.def->ApiVersion()},
                     {"metadata", {{"resourceVersion", std::to_string(store.ResourceVersion())}}},
                     {"items", items}});
  }

  // The state of one open watch. It is held by a shared pointer in both stream callbacks, because
  // it has to outlive the method that creates it.
  struct WatchCtx {
    WatchState state;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::steady_clock::time_point next_bookmark;
    // Negative means the watch is not cut off, 0 closes it before the first event, and 3 closes it
    // after three written lines.
    int drop_after = -1;
    int sent = 0;
    bool table = false;
    bool registered = false;
    std::string include;
  };

  // Only prepares the watch: it checks the parameters, registers with the store and installs the
  // callback that streams. Errors found up to that point can still be sent as ordinary replies.
  void Watch(const httplib::Request& req, httplib::Response& res, const Route& route,
             const std::optional<Fault>& fault) {
    auto o = ParseListOptions(req, route);
    if (!o) return ReplyError(res, o.error());
    auto ctx = std::make_shared<WatchCtx>();
    ctx->state.def = route.def;
    ctx->state.namespace_ = route.ns;
    ctx->state.labels = o->labels;
    ctx->state.fields = o->fields;
    // A name in the path takes the place of any field selector in the query. The list of allowed
    // fields can be empty because metadata.name is always accepted.
    if (!route.name.empty()) {
      auto fs = FieldSelector::Parse("metadata.name=" + route.name, {});
      ctx->state.fields = *fs;
    }
    ctx->state.bookmarks = Truthy(Param(req, "allowWatchBookmarks"));
    ctx->table = WantsTable(req);
    ctx->include = Param(req, "includeObject");
    auto now = std::chrono::steady_clock::now();
    std::string timeout = Param(req, "timeoutSeconds");
    long secs = 1800;
    if (!timeout.empty()) {
      try {
        secs = std::stol(timeout);
      } catch (...) {
        return ReplyError(res, BadRequest("invalid timeoutSeconds: " + timeout));
      }
    }
    // A negative timeout counts as zero, which ends the watch after its first round.
    ctx->deadline = now + std::chrono::seconds(std::max(secs, 0L));
    ctx->next_bookmark = now + opts.bookmark_interval;
    if (fault && fault->type == FaultType::kDropWatch) ctx->drop_after = fault->after_events;
    // Not plain "application/json": the HTTP layer would gzip the stream and hold it back.
    const char* type = ctx->table ? kTableType : "application/json;stream=watch";
    res.status = 200;
    if (fault && fault->type == FaultType::kGone) {
      json ev = {{"type", "ERROR"}, {"object", StatusJson(Gone(fault->message.empty() ? "too old resource version" : fault->message))}};
      res.set_content(ev.dump() + "\n", type);
      return;
    }
    auto begun = store.BeginWatch(ctx->state, Param(req, "resourceVersion"), Truthy(Param(req, "sendInitialEvents")));
    if (!begun) {
      // An expired version is reported as an ERROR event in a stream with status 200; every other
      // failure replaces the status set above with its own code.
      if (begun.error().code != 410) return ReplyError(res, begun.error());
      json ev = {{"type", "ERROR"}, {"object", StatusJson(begun.error())}};
      res.set_content(ev.dump() + "\n", type);
      return;
    }
    ctx->registered = true;
    // These pointers lead into Impl, which must outlive the stream. The destructor sees to that,
    // as Stop joins the listening thread before Impl is destroyed.
    Store* st = &store;
    std::atomic<bool>* stop = &stopping;
    auto interval = opts.bookmark_interval;
    res.set_chunked_content_provider(
        type,
        [ctx, st, stop, interval, this](std::size_t, httplib::DataSink& sink) {
          // Tested before the poll, so a limit of 0 closes the stream without sending an event.
          // The HTTP layer calls this function again and again until the sink is done or it
          // returns false.
          if (ctx->drop_after == 0 || stop->load()) {
            sink.done();
            return true;
          }
          auto now = std::chrono::steady_clock::now();
          // Waits for the nearest of three moments. The 250 milliseconds bound each round so that
          // a stop is noticed soon, even when the deadline is minutes away.
          auto until = std::min({ctx->deadline, ctx->next_bookmark, now + std::chrono::milliseconds(250)});
          std::vector<json> events;
          bool more = st->PollWatch(ctx->state, until, events);
          // Read again, because the poll may have waited and the tests below need the current
          // time.
          now = std::chrono::steady_clock::now();
          // A bookmark goes out when its interval has passed and once more at the deadline, so a
          // client can resume from a recent version. It is appended behind the polled events,
          // which therefore reach the client first.
          if (more && ctx->state.bookmarks && (now >= ctx->next_bookmark || now >= ctx->deadline)) {
            events.push_back({{"type", "BOOKMARK"},
                              {"object", {{"kind", ctx->state.def->kind},
                                          {"apiVersion", ctx->state.def->ApiVersion()},
                                          {"metadata", {{"resourceVersion", std::to_string(ctx->state.last_rv)}}}}}});
            ctx->next_bookmark = now + interval;
          }
          for (auto& ev : events) {
            // Errors and bookmarks keep their plain form; only events that carry an object become
            // a table with one row.
            if (ctx->table && ev["type"] != "ERROR" && ev["type"] != "BOOKMARK")
              ev["object"] = ToTable(*ctx->state.def, {ev["object"]}, At(ev["object"], {"metadata", "resourceVersion"}), ctx->include);
            std::string line = ev.dump() + "\n";
            // A failed write means the client has gone; returning false makes the HTTP layer give
            // up the stream.
            if (!sink.write(line.data(), line.size())) return false;
            ++ctx->sent;
            // Counts every line written, bookmarks included. Events left over from the same round
            // are not sent.
            if (ctx->drop_after > 0 && ctx->sent >= ctx->drop_after) {
              sink.done();
              return true;
            }
          }
          // Comes after the loop, so that events from the last round still reach the client before
          // the stream closes.
          if (!more || now >= ctx->deadline) sink.done();
          return true;
        },
        [ctx, st](bool) {
          // Pairs with BeginWatch. The HTTP layer runs this when the response is over, whether it
          // was completed or broken off.
          if (ctx->registered) st->EndWatch(ctx->state);
        });
  }

  std::string Address() const { return opts.host + ":" + std::to_string(port); }
};

// Exact, case-sensitive names as used in the body of a fault request; anything else is unset and
// leads to a 400.
std::optional<FaultType> FaultTypeByName(const std::string& n) {
  if (n == "Conflict") return FaultType::kConflict;
  if (n == "InternalError") return FaultType::kInternalError;
  if (n == "TooManyRequests") return FaultType::kTooManyRequests;
  if (n == "Gone") return FaultType::kGone;
  if (n == "DropWatch") return FaultType::kDropWatch;
  if (n == "Forbidden") return FaultType::kForbidden;
  return std::nullopt;
}

// Maps control paths to the public Server methods. Several of these take the mutex themselves, so
// it must not be held here: a std::mutex cannot be locked twice by one thread.
void Server::Impl::Admin(const httplib::Request& req, httplib::Response& res) {
  const std::string what = req.path.substr(std::string("/_kubesim/").size());
  const std::string& m = req.method;
  auto ok = [&] { Reply(res, 200, {{"status", "Success"}}); };
  // Done for every control request, so malformed JSON is refused even by actions that ignore the
  // body.
  json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return ReplyError(res, BadRequest("the body of the request was not valid JSON"));
  if (what == "requests" && m == "GET") {
    json out = json::array();
    // Iterates over a copy, so other requests can be logged while the reply is built.
    for (const auto& r : self->Requests())
      out.push_back({{"method", r.method}, {"user", r.user}, {"verb", r.verb}, {"resource", r.resource}, {"group", r.group},
                     {"subresource", r.subresource}, {"namespace", r.namespace_}, {"name", r.name},
                     {"path", r.path}, {"query", r.query}, {"contentType", r.content_type},
                     {"accept", r.accept}, {"body", r.body}, {"status", r.status},
                     {"time", std::chrono::duration_cast<std::chrono::milliseconds>(r.time.time_since_epoch()).count()}});
    return Reply(res, 200, out);
  }
  // The comma runs the action first and then sends the success reply, as in the similar lines
  // below.
  if (what == "requests" && m == "DELETE") return self->ClearRequests(), ok();
  if (what == "stats" && m == "GET") {
    Stats st = self->GetStats();
    return Reply(res, 200, {{"total", st.total}, {"byVerb", st.by_verb}, {"byResource", st.by_resource},
                            {"seconds", st.seconds}, {"perSecond", st.per_second}});
  }
  if (what == "stats" && m == "DELETE") return self->ResetStats(), ok();
  if (what == "faults" && m == "DELETE") return self->ClearFaults(), ok();
  if (what == "faults" && m == "POST") {
    if (!body.is_object()) return ReplyError(res, BadRequest("a fault is a JSON object"));
    auto type = FaultTypeByName(body.value("type", ""));
    if (!type) return ReplyError(res, BadRequest("unknown fault type " + body.value("type", json("")).dump()));
    Fault f;
    f.type = *type;
    // value() falls back only for a missing member and throws for one of the wrong type, which the
    // catch turns into a 400.
    try {
      f.verb = body.value("verb", "");
      f.resource = body.value("resource", "");
      f.namespace_ = body.value("namespace", "");
      f.name = body.value("name", "");
      // Set only if the member is there, because TakeFault treats an empty string differently from
      // an unset one.
      if (body.contains("subresource")) f.subresource = body["subresource"].get<std::string>();
      // Without a count a fault hits once; afterEvents defaults to 0, which closes a watch before
      // its first event.
      f.times = body.value("times", 1);
      f.retry_after_seconds = body.value("retryAfterSeconds", 1);
      f.after_events = body.value("afterEvents", 0);
      f.message = body.value("message", "");
    } catch (const json::exception& e) {
      return ReplyError(res, BadRequest(std::string("invalid fault: ") + e.what()));
    }
    self->InjectFault(f);
    return ok();
  }
  if (what == "drop-watches" && m == "POST") return self->DropWatches(Truthy(Param(req, "gone"))), ok();
  if (what == "bookmarks" && m == "POST") return self->SendBookmarks(), ok();
  if (what == "compact" && m == "POST") return self->CompactHistory(), ok();
  if (what == "snapshot-group" && m == "PUT") {
    // Only a real boolean is taken: the string "true" or the number 1 gets a 400.
    if (!body.is_object() || !body.contains("enabled") || !body["enabled"].is_boolean())
      return ReplyError(res, BadRequest("expected {\"enabled\": true|false}"));
    self->SetSnapshotGroupEnabled(body["enabled"].get<bool>());
    return ok();
  }
  if (what == "seed" && m == "POST") {
    auto st = self->Seed(body);
    return st ? ok() : ReplyError(res, BadRequest(st.error().Message()));
  }
  NotFoundPath(res);
}

namespace {
// In bytes, 131072: a body of 131071 bytes goes out uncompressed.
constexpr std::size_t kCompressFrom = 128 * 1024;
}  // namespace

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) { impl_->self = this; }

// The thread must be joined before its std::thread is destroyed, otherwise the program would be
// terminated.
Server::~Server() { Stop(); }

// Installs the handlers, binds the port and only then starts the thread, so a port that is taken
// is reported to the caller. When this returns successfully the server is accepting connections.
base::Status Server::Start() {
  if (impl_->started) return base::Fail("kube-sim: already started");
  auto& http = impl_->http;
  // An open watch occupies a worker for as long as it streams, so this number also bounds how many
  // watches can run beside other requests.
  int threads = std::max(impl_->opts.threads, 4);
  http.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  http.set_keep_alive_max_count(1000);
  http.set_tcp_nodelay(true);  // replies go out in pieces: no waiting on delayed acknowledgements
  // 64 shifted left by 20 is 67108864 bytes, or 64 MiB; the HTTP layer refuses a larger body
  // before the handler runs.
  http.set_payload_max_length(64 << 20);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    // Anything thrown while handling becomes a Status body with code 500, the form clients expect
    // for errors.
    try {
      impl_->Handle(req, res);
    } catch (const std::exception& e) {
      impl_->ReplyError(res, {500, "InternalError", std::string("Internal error occurred: ") + e.what(), nullptr});
    }
    // An API server compresses only large replies; the HTTP layer compresses whatever the
    // client accepts, so a smaller reply is written as if the client took no encoding. The
    // request is the HTTP layer's own object, handed out read-only.
    if (res.body.size() < kCompressFrom) const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
  };
  // One pattern for all paths: routing happens in Dispatch and not in the HTTP layer.
  http.Get(".*", handler);
  http.Post(".*", handler);
  http.Put(".*", handler);
  http.Patch(".*", handler);
  http.Delete(".*", handler);
  int port = impl_->opts.port;
  // Port 0 asks the system for a free one; the number it picked is stored below and can be read
  // from Port().
  if (port == 0) {
    port = http.bind_to_any_port(impl_->opts.host);
    if (port < 0) return base::Fail("kube-sim: cannot bind " + impl_->opts.host);
  } else if (!http.bind_to_port(impl_->opts.host, port)) {
    return base::Fail("kube-sim: cannot bind " + impl_->opts.host + ":" + std::to_string(port));
  }
  // Stored before the thread starts, since request threads read the port through Address().
  impl_->port = port;
  impl_->started = true;
  impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
  // stop() only reaches a server that runs; wait for the accept loop so Stop() cannot miss it.
  while (!impl_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return base::Ok();
}

// Does nothing if the server is not running, so the destructor can call it after an explicit stop.
void Server::Stop() {
  if (!impl_->started) return;
  // The flag and the store come first, so that streaming watches finish; the join below waits
  // until the HTTP layer has ended.
  impl_->stopping = true;
  impl_->store.Shutdown();
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->started = false;
}

int Server::Port() const { return impl_->port; }
std::string Server::Address() const { return impl_->Address(); }
std::string Server::URL() const { return "http://" + Address(); }

// Useful only after Start when the port was given as 0, because the text contains the actual
// address.
std::string Server::Kubeconfig() const {
  std::ostringstream y;
  y << "apiVersion: v1\nkind: Config\nclusters:\n- name: kube-sim\n  cluster:\n    server: " << URL()
    << "\ncontexts:\n- name: kube-sim\n  context:\n    cluster: kube-sim\n    user: kube-sim\n"
    << "    namespace: default\ncurrent-context: kube-sim\nusers:\n- name: kube-sim\n  user:";
  std::string token = impl_->opts.token;
  // Without a main token the first configured user's token is used, so the file still gives
  // access.
  if (token.empty() && !impl_->opts.users.empty()) token = impl_->opts.users.begin()->first;
  if (token.empty()) y << " {}\n";
  else y << "\n    token: \"" << token << "\"\n";
  return y.str();
}

base::Status Server::WriteKubeconfig(const std::string& path) const {
  std::string text = Kubeconfig();
  // The file can hold the token: readable by its owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The mode given to open() applies only to a newly created file; the fchmod() that follows
  // restricts an existing one before anything is written to it.
  if (fd < 0) return base::Fail("kube-sim: cannot write " + path);
  ::fchmod(fd, 0600);
  // A short write counts as failure, since a truncated file could still look like a configuration.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) return base::Fail("kube-sim: cannot write " + path);
  return base::Ok();
}

// Reads one "token,user" pair per line; blank lines and lines starting with # are skipped. The
// first line that lacks either part fails the whole file and is named by its number.
base::Result<std::map<std::string, std::string>> ReadTokenAuthFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Fail("kube-sim: cannot read the token file " + path);
  std::map<std::string, std::string> out;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    // Files with Windows line ends keep a carriage return after getline, which would otherwise
    // become part of the user name.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    auto comma = line.find(',');
    std::string token = line.substr(0, comma);
    // Further fields are ignored: in "t1,admin,7" the commas are at 2 and 8, so the user is 8 - 2
    // - 1 = 5 characters from position 3. Without a second comma the length is too large and
    // substr stops at the end of the line.
    std::string user = comma == std::string::npos ? "" : line.substr(comma + 1, line.find(',', comma + 1) - comma - 1);
    if (token.empty() || user.empty())
      return base::Fail("kube-sim: " + path + " line " + std::to_string(n) + ": expected token,user");
    // If a token appears twice, the later line wins.
    out[token] = user;
  }
  return out;
}

static base::Result<const ResourceDef*> Resolve(const std::string& resource) {
  const ResourceDef* d = FindResourceByName(resource);
  if (!d) return base::Fail("kube-sim: unknown resource " + resource);
  return d;
}

// Goes straight to the store, so injected faults, the request log and the statistics are not
// involved. The namespace comes from the object's metadata, and of a failure only the message is
// kept.
base::Result<json> Server::Create(const std::string& resource, const json& object) {
  auto d = Resolve(resource);
  if (!d) return std::unexpected(d.error());
  std::string ns = object.is_object() && object.contains("metadata") && object["metadata"].is_object()
                       ? object["metadata"].value("namespace", "") : "";
  auto o = impl_->store.Create(**d, ns, object, true, false);
  if (!o) return base::Fail(o.error().message);
  return *o;
}

// Takes one object, a list with items, or an array, and calls itself until it has single objects.
// It stops at the first failure, and objects created before that stay in the store.
base::Status Server::Seed(const json& doc) {
  if (doc.is_array()) {
    for (const auto& o : doc)
      if (auto s = Seed(o); !s) return s;
    return base::Ok();
  }
  if (!doc.is_object()) return base::Fail("kube-sim: a seed must be an object, a list or an array");
  if (doc.contains("items") && doc["items"].is_array()) return Seed(doc["items"]);
  const ResourceDef* d = FindResourceByKind(doc.value("apiVersion", ""), doc.value("kind", ""));
  if (!d) return base::Fail("kube-sim: unknown kind " + doc.value("apiVersion", "") + "/" + doc.value("kind", ""));
  // The qualified name leads back to exactly this definition; the bare plural would send an Event
  // of events.k8s.io to the core kind.
  auto o = Create(d->Qualified(), doc);
  if (!o) return std::unexpected(o.error());
  return base::Ok();
}

base::Status Server::SeedFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Fail("kube-sim: cannot read " + path);
  json doc = json::parse(in, nullptr, false);
  if (doc.is_discarded()) return base::Fail("kube-sim: " + path + " is not valid JSON");
  return Seed(doc);
}

// An unknown resource and a missing object both give an empty result, so callers cannot tell them
// apart.
std::optional<json> Server::Get(const std::string& resource, const std::string& ns,
                                const std::string& name) const {
  auto d = Resolve(resource);
  if (!d) return std::nullopt;
  auto o = impl_->store.Get(**d, ns, name);
  if (!o) return std::nullopt;
  return *o;
}

// Returns an empty list on errors too. No limit is set here, and the items keep kind and
// apiVersion as the store returns them.
std::vector<json> Server::List(const std::string& resource, const std::string& ns) const {
  auto d = Resolve(resource);
  if (!d) return {};
  ListOptions o;
  o.namespace_ = ns;
  auto l = impl_->store.List(**d, o);
  if (!l) return {};
  return l->items;
}

std::uint64_t Server::ResourceVersion() const { return impl_->store.ResourceVersion(); }

// Affects HTTP requests only: objects stay in the store, and the in-process methods still reach
// them because Resolve does not look at the switch.
void Server::SetSnapshotGroupEnabled(bool enabled) { impl_->snapshot = enabled; }

// Added at the end, so among faults that fit the same request the oldest is used first.
void Server::InjectFault(const Fault& fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(fault);
}

void Server::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

void Server::DropWatches(bool gone) { impl_->store.DropWatches(gone); }
void Server::SendBookmarks() { impl_->store.SendBookmarks(); }
void Server::CompactHistory() { impl_->store.CompactHistory(); }
std::size_t Server::OpenWatches() const { return impl_->store.OpenWatches(); }

// Returns a copy made under the lock, which the caller can keep while further requests come in.
std::vector<Request> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void Server::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

Stats Server::GetStats() const {
  std::lock_guard lock(impl_->mu);
  Stats s = impl_->stats;
  // The rate is worked out on reading and covers the time since the last reset or, without one,
  // since construction: 30 requests in 15 seconds give 2 per second.
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - impl_->stats_start).count();
  s.per_second = s.seconds > 0 ? static_cast<double>(s.total) / s.seconds : 0;
  return s;
}

// Counts and start time change under one lock, so no reader can divide new counts by the old time
// span.
void Server::ResetStats() {
  std::lock_guard lock(impl_->mu);
  impl_->stats = Stats{};
  impl_->stats_start = std::chrono::steady_clock::now();
}

}  // namespace kubesim
