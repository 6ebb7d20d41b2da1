/*
 * Keeps the objects of a simulated Kubernetes API server in memory, as JSON in one sorted table
 * per resource. Writes run under one mutex: they check and default the body, raise the shared
 * version counter, change the table and record an event in a bounded history. Updates and patches
 * share one write path, and a delete may only mark an object until its finalizers are gone.
 * Watches start from the current objects or from a version, then read the history as a condition
 * variable wakes them. Failures come back as error values that can be turned into Kubernetes
 * Status objects.
 */
#include "store.h"

#include <algorithm>
#include <ctime>
#include <regex>

#include "patch.h"

namespace kubesim {

using json = nlohmann::json;

// UTC with whole seconds. The text is always 20 characters, so it fits the buffer together with
// its terminator.
std::string NowRfc3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

json StatusJson(const ApiError& e) {
  json s = {{"kind", "Status"},       {"apiVersion", "v1"},   {"metadata", json::object()},
            {"status", "Failure"},    {"message", e.message}, {"reason", e.reason},
            {"code", e.code}};
  // Errors built with nullptr details, such as those of BadRequest and Gone, get no "details"
  // member at all.
  if (e.details.is_object()) s["details"] = e.details;
  return s;
}

static json Details(const ResourceDef& def, const std::string& name) {
  // "kind" holds the resource name here, while Invalid puts the real kind in its details.
  json d = {{"name", name}, {"kind", def.resource}};
  if (!def.group.empty()) d["group"] = def.group;
  return d;
}

ApiError NotFound(const ResourceDef& def, const std::string& name) {
  return {404, "NotFound", def.Qualified() + " \"" + name + "\" not found", Details(def, name)};
}

ApiError BadRequest(const std::string& message) { return {400, "BadRequest", message, nullptr}; }

ApiError Invalid(const ResourceDef& def, const std::string& name, const std::string& cause) {
  // "field: Kind of failure: detail" gives one cause, as clients print them.
  json c = {{"message", cause}};
  // Only the first ": " splits. "metadata.name: Required value: name or generateName is required"
  // gives field "metadata.name", message "Required value: name or generateName is required" and
  // reason FieldValueRequired. A cause without ": " stays whole as the message and names no field.
  if (auto colon = cause.find(": "); colon != std::string::npos) {
    c["field"] = cause.substr(0, colon);
    std::string msg = cause.substr(colon + 2);
    c["message"] = msg;
    // rfind with position 0 is a starts-with test. A message that starts with none of the three
    // leaves the cause without a reason.
    for (auto [prefix, reason] : {std::pair{"Required value", "FieldValueRequired"},
                                  std::pair{"Forbidden", "FieldValueForbidden"},
                                  std::pair{"Invalid value", "FieldValueInvalid"}})
      if (msg.rfind(prefix, 0) == 0) c["reason"] = reason;
  }
  json d = {{"name", name}, {"kind", def.kind}, {"causes", json::array({c})}};
  if (!def.group.empty()) d["group"] = def.group;
  std::string kind = def.group.empty() ? def.kind : def.kind + "." + def.group;
  return {422, "Invalid", kind + " \"" + name + "\" is invalid: " + cause, d};
}

ApiError ConflictError(const ResourceDef& def, const std::string& name, const std::string& why) {
  return {409, "Conflict",
          "Operation cannot be fulfilled on " + def.Qualified() + " \"" + name + "\": " + why,
          Details(def, name)};
}

// The answer to a watch whose version is older than the history still held. Clients are expected
// to list again and watch from the new version.
ApiError Gone(const std::string& message) { return {410, "Expired", message, nullptr}; }

namespace {

const char* kModified =
    "the object has been modified; please apply your changes to the latest version and try again";

// The pattern has no upper length, so the limit of 63 is tested apart and first. "a-b" passes; "",
// "-a" and "a-" fail.
bool IsDns1123Label(const std::string& s) {
  static const std::regex re("[a-z0-9]([-a-z0-9]*[a-z0-9])?");
  return s.size() <= 63 && std::regex_match(s, re);
}

// Labels joined by single dots: "a.b-c" passes, "a..b" fails. Only the total length is limited,
// not that of one label.
bool IsDns1123Subdomain(const std::string& s) {
  static const std::regex re("[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*");
  return s.size() <= 253 && std::regex_match(s, re);
}

// Returns nullopt for a good name, else a cause in the "field: kind of failure: detail" form that
// Invalid takes apart. Namespaces and services must be one label without dots, and a service name
// may not begin with a digit either; other resources may use dotted names.
std::optional<std::string> ValidateName(const ResourceDef& def, const std::string& name) {
  if (def.resource == "namespaces" || def.resource == "services") {
    if (def.resource == "services" && !name.empty() && std::isdigit(static_cast<unsigned char>(name[0])))
      return "metadata.name: Invalid value: \"" + name +
             "\": a DNS-1035 label must consist of lower case alphanumeric characters or '-', "
             "start with an alphabetic character, and end with an alphanumeric character";
    if (!IsDns1123Label(name))
      return "metadata.name: Invalid value: \"" + name +
             "\": a lowercase RFC 1123 label must consist of lower case alphanumeric characters "
             "or '-', and must start and end with an alphanumeric character";
    return std::nullopt;
  }
  if (!IsDns1123Subdomain(name))
    return "metadata.name: Invalid value: \"" + name +
           "\": a lowercase RFC 1123 subdomain must consist of lower case alphanumeric "
           "characters, '-' or '.', and must start and end with an alphanumeric character";
  return std::nullopt;
}

// Type checks of the metadata members controllers rely on.
std::optional<std::string> ValidateMeta(const json& meta) {
  for (const char* m : {"labels", "annotations"}) {
    // Absent and null both count as unset and pass, so a client may send null to clear the member.
    if (!meta.contains(m) || meta[m].is_null()) continue;
    if (!meta[m].is_object()) return std::string("metadata.") + m + ": Invalid value: must be a map of strings";
    for (auto it = meta[m].begin(); it != meta[m].end(); ++it)
      if (!it.value().is_string())
        return std::string("metadata.") + m + "[" + it.key() + "]: Invalid value: must be a string";
  }
  if (meta.contains("finalizers") && !meta["finalizers"].is_null()) {
    if (!meta["finalizers"].is_array()) return "metadata.finalizers: Invalid value: must be a list of strings";
    for (const auto& f : meta["finalizers"])
      if (!f.is_string() || f.get<std::string>().empty())
        return "metadata.finalizers: Invalid value: must be a list of non-empty strings";
  }
  return std::nullopt;
}

// Reads obj[a][b] without throwing: a missing member, a parent that is not an object and a value
// that is not a string all give "".
std::string Str(const json& obj, const char* a, const char* b) {
  auto i = obj.find(a);
  if (i == obj.end() || !i->is_object()) return "";
  auto j = i->find(b);
  if (j == i->end() || !j->is_string()) return "";
  return j->get<std::string>();
}

// A missing or non-array list gives an empty result. Callers read empty as "nothing holds this
// object back", which lets it be removed at once.
std::vector<std::string> Finalizers(const json& obj) {
  std::vector<std::string> out;
  if (obj.contains("metadata") && obj["metadata"].contains("finalizers") &&
      obj["metadata"]["finalizers"].is_array())
    for (const auto& f : obj["metadata"]["finalizers"])
      if (f.is_string()) out.push_back(f.get<std::string>());
  return out;
}

// The part of an object that bumps generation when it changes.
json SpecPart(const json& obj) {
  // Works by taking away rather than by picking "spec", so top-level members such as a class's
  // parameters count as well. Erasing a key that is absent does nothing.
  json s = obj;
  s.erase("metadata");
  s.erase("status");
  s.erase("kind");
  s.erase("apiVersion");
  return s;
}

std::optional<std::uint64_t> ParseRv(const std::string& s) {
  // The largest 19-digit number is below 2^64, so stoull cannot overflow here, and the digit check
  // keeps it from throwing on other text.
  if (s.empty() || s.size() > 19) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoull(s);
}

// bits + 6 is the number of input bits not yet written. "A" (65) leaves bits at 2 and writes index
// 16, "Q"; the tail step then writes index 16 again, and padding makes it "QQ==".
std::string B64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -6;
  for (unsigned char c : in) {
    // Older bits run off the top of val on long input. That does no harm, since only the lowest
    // bits are read and masked.
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(t[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  // One or two input bytes are left over: their remaining bits are moved up and filled with zeros
  // to make a last 6-bit index.
  if (bits > -6) out.push_back(t[((val << 8) >> (bits + 8)) & 0x3F]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

// Reverses B64: "QQ==" gives 1040 after two characters, and 1040 >> 4 is 65, "A". Reading stops at
// the first "=", leftover bits are dropped, and a character outside the alphabet gives nullopt.
std::optional<std::string> UnB64(const std::string& in) {
  static const std::string t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    if (c == '=') break;
    auto p = t.find(c);
    if (p == std::string::npos) return std::nullopt;
    val = (val << 6) + static_cast<int>(p);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

}  // namespace

// The limit is raised to at least 1 because Record trims right after it adds: with 0 it would drop
// the event just written, and watches that had not seen it would expire.
Store::Store(std::size_t history_limit)
    : history_limit_(std::max<std::size_t>(history_limit, 1)), rng_(std::random_device{}()) {
  const ResourceDef* nsdef = FindResource("", "v1", "namespaces");
  for (const char* ns : {"default", "kube-system", "kube-public", "kube-node-lease"}) {
    json obj = {{"metadata", {{"name", ns}}}};
    // Going through Create as seeds gives these namespaces uids, versions and ADDED events like
    // other objects.
    Create(*nsdef, "", obj, true, false);
  }
}

// Tables are found by the address of the ResourceDef, not by its contents, so a copy of a
// definition would find nothing. The lookup never adds a table, which lets const methods use it.
const Store::Objects* Store::TableOrNull(const ResourceDef& def) const {
  auto it = objects_.find(&def);
  return it == objects_.end() ? nullptr : &it->second;
}

// Makes a random UUID of version 4 form: dashes at 8, 13, 18 and 23, a "4" at 14, and one of 8, 9,
// a or b at 19. It draws from the shared rng_, so the caller holds mu_.
std::string Store::NewUid() {
  std::uniform_int_distribution<int> d(0, 15);
  static const char* hex = "0123456789abcdef";
  std::string u;
  for (int i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) u += '-';
    else if (i == 14) u += '4';
    else if (i == 19) u += hex[8 + d(rng_) % 4];
    else u += hex[d(rng_)];
  }
  return u;
}

// The pointer handed out leads into the table itself. It may be used only while mu_ is held and
// the class has not been erased, as ValidateKind does during a write.
std::function<const json*(const std::string&)> Store::ClassFinder() const {
  return [this](const std::string& name) -> const json* {
    const Objects* t = TableOrNull(*FindResource("storage.k8s.io", "v1", "storageclasses"));
    if (!t) return nullptr;
    auto it = t->find(Key("", name));
    return it == t->end() ? nullptr : &it->second;
  };
}

// Takes no lock, so the caller must hold mu_. Namespaces are cluster-scoped, hence the empty
// namespace in their key.
bool Store::NamespaceExists(const std::string& ns) const {
  const ResourceDef* nsdef = FindResource("", "v1", "namespaces");
  const Objects* t = TableOrNull(*nsdef);
  return t && t->count(Key("", ns));
}

// Rules of the storage kinds that the storage controllers depend on: a class needs a
// provisioner and keeps its provisioning settings; a claim's spec is fixed once created but for
// its requests and the binding of an unbound claim.
static const json* At(const json& j, std::initializer_list<const char*> path) {
  // The result points into j and lives no longer than j does. A step that is missing, or whose
  // parent is not an object, ends the walk with nullptr.
  const json* cur = &j;
  for (const char* k : path) {
    if (!cur->is_object() || !cur->contains(k)) return nullptr;
    cur = &(*cur)[k];
  }
  return cur;
}

// Storage sizes ("1Gi", "500M", "1073741824"); nullopt for anything else.
static std::optional<long double> StorageQuantity(const json& q) {
  if (!q.is_string()) return std::nullopt;
  static const std::regex re("([0-9]+)(Ki|Mi|Gi|Ti|Pi|Ei|k|M|G|T|P|E)?");
  std::smatch m;
  std::string text = q.get<std::string>();
  // Only whole numbers with a listed suffix match. "1.5Gi" gives nullopt, and ValidateKind then
  // makes no size comparison.
  if (!std::regex_match(text, m, re)) return std::nullopt;
  static const std::map<std::string, long double> mult = {
      {"", 1},         {"Ki", 1024.0L},  {"Mi", 1048576.0L}, {"Gi", 1073741824.0L}, {"Ti", 1099511627776.0L},
      {"Pi", 1125899906842624.0L}, {"Ei", 1152921504606846976.0L}, {"k", 1e3L}, {"M", 1e6L}, {"G", 1e9L},
      {"T", 1e12L}, {"P", 1e15L}, {"E", 1e18L}};
  // Without a suffix m[2] is empty and finds the "" entry. The pattern and the map must list the
  // same suffixes, or at() would throw.
  return std::stold(m[1].str()) * mult.at(m[2].str());
}

// `find_class` gives a StorageClass by name (null when there is none).
static std::optional<std::string> ValidateKind(const ResourceDef& def, const json& obj, const json* old,
                                               const std::function<const json*(const std::string&)>& find_class) {
  if (def.group == "storage.k8s.io" && def.resource == "storageclasses") {
    if (!obj.contains("provisioner") || !obj["provisioner"].is_string() || obj["provisioner"] == "")
      return "provisioner: Required value";
    // An absent member compares as null on both sides. Because ApplyDefaults runs first, an update
    // that leaves out reclaimPolicy is compared as "Delete", so it passes only if the stored class
    // has that value.
    if (old)
      for (const char* k : {"parameters", "provisioner", "reclaimPolicy", "volumeBindingMode"})
        if (obj.value(k, json()) != old->value(k, json()))
          return std::string(k) + ": Forbidden: updates to " + k + " are forbidden.";
  }
  if (def.group.empty() && def.resource == "persistentvolumeclaims" && old) {
    // These are copies, so the members erased below to leave them out of the comparison stay in
    // the real objects.
    json a = obj.value("spec", json::object()), b = old->value("spec", json::object());
    if (a.is_object() && b.is_object()) {
      for (json* s : {&a, &b})
        if (s->contains("resources") && (*s)["resources"].is_object()) (*s)["resources"].erase("requests");
      // While the stored claim is unbound, volumeName is ignored on both sides so that a binder
      // can set it. Once it is set, changing it counts as a spec change.
      if (b.value("volumeName", "") == "") {
        a.erase("volumeName");
        b.erase("volumeName");
      }
      if (a != b)
        return "spec: Forbidden: spec is immutable after creation except resources.requests and "
               "volumeAttributesClassName for bound claims";
      // A request grows only for a bound claim of a class that allows expansion, and never shrinks.
      const json* nq = At(obj, {"spec", "resources", "requests", "storage"});
      const json* oq = At(*old, {"spec", "resources", "requests", "storage"});
      if (nq && oq && *nq != *oq) {
        // Texts may differ while sizes are equal: "1Gi" and "1024Mi" are both 1073741824, so
        // neither check below refuses that change.
        auto n = StorageQuantity(*nq), o = StorageQuantity(*oq);
        if (n && o && *n < *o)
          return "spec.resources.requests.storage: Forbidden: field can not be less than previous value";
        // Looks up the class named by the stored claim. When none is named or the class no longer
        // exists, cls is null and growth is refused.
        const json* cls = find_class(old->value("spec", json::object()).value("storageClassName", ""));
        bool can = old->value("spec", json::object()).value("volumeName", "") != "" && cls &&
                   cls->value("allowVolumeExpansion", false) == true;
        if (n && o && *n > *o && !can)
          return "spec: Forbidden: only dynamically provisioned pvc can be resized and the storageclass "
                 "that provisions the pvc must support resize";
      }
    }
  }
  return std::nullopt;
}

// Fills in only members that are absent, so values the client sent stay. old is null on create; on
// update it supplies the address and node ports a client left out. It must run before
// ValidateKind, which compares the defaulted values.
void Store::ApplyDefaults(const ResourceDef& def, json& obj, const json* old) {
  if (def.group == "storage.k8s.io" && def.resource == "storageclasses") {
    if (!obj.contains("reclaimPolicy")) obj["reclaimPolicy"] = "Delete";
    if (!obj.contains("volumeBindingMode")) obj["volumeBindingMode"] = "Immediate";
  }
  if (def.group == "storage.k8s.io" && def.resource == "csidrivers") {
    // operator[] adds a null spec when there is none, which the next line turns into an object.
    json& spec = obj["spec"];
    if (!spec.is_object()) spec = json::object();
    if (!spec.contains("attachRequired")) spec["attachRequired"] = true;
    if (!spec.contains("podInfoOnMount")) spec["podInfoOnMount"] = false;
    if (!spec.contains("requiresRepublish")) spec["requiresRepublish"] = false;
    if (!spec.contains("storageCapacity")) spec["storageCapacity"] = false;
    if (!spec.contains("fsGroupPolicy")) spec["fsGroupPolicy"] = "ReadWriteOnceWithFSType";
    if (!spec.contains("volumeLifecycleModes")) spec["volumeLifecycleModes"] = json::array({"Persistent"});
  }
  if (def.group.empty() && def.resource == "services") {
    json& spec = obj["spec"];
    if (!spec.is_object()) spec = json::object();
    if (!spec.contains("type")) spec["type"] = "ClusterIP";
    // A type that is not a string counts as "": the service still gets a cluster address but no
    // node ports.
    std::string type = spec["type"].is_string() ? spec["type"].get<std::string>() : "";
    if (!spec.contains("sessionAffinity")) spec["sessionAffinity"] = "None";
    if (type != "ExternalName" && !spec.contains("clusterIP")) {
      // An update that leaves out clusterIP keeps the address the service already has, so the
      // service does not move.
      if (old && old->contains("spec") && (*old)["spec"].contains("clusterIP")) {
        spec["clusterIP"] = (*old)["spec"]["clusterIP"];
      } else {
        int n = next_cluster_ip_++;
        spec["clusterIP"] = "10.96." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
      }
      // Reached only when the address was filled in here. With a clusterIP from the client,
      // clusterIPs stays as sent.
      spec["clusterIPs"] = json::array({spec["clusterIP"]});
    }
    bool node_ports = type == "NodePort" || type == "LoadBalancer";
    if (spec.contains("ports") && spec["ports"].is_array()) {
      for (auto& p : spec["ports"]) {
        if (!p.is_object()) continue;
        // Must come before the node port search, which compares this member with the old port's
        // protocol.
        if (!p.contains("protocol")) p["protocol"] = "TCP";
        if (!p.contains("targetPort") && p.contains("port")) p["targetPort"] = p["port"];
        if (node_ports && !p.contains("nodePort")) {
          // Keep the node port a port of the same number and protocol had before.
          if (old && old->contains("spec") && (*old)["spec"].contains("ports") &&
              (*old)["spec"]["ports"].is_array())
            for (const auto& op : (*old)["spec"]["ports"])
              if (op.is_object() && op.value("port", json()) == p.value("port", json()) &&
                  op.value("protocol", json("TCP")) == p["protocol"] && op.contains("nodePort"))
                p["nodePort"] = op["nodePort"];
          // Only a port with no earlier match takes a new number from the counter, so repeated
          // updates do not use numbers up.
          if (!p.contains("nodePort")) p["nodePort"] = next_node_port_++;
        }
      }
    }
  }
}

// The caller holds mu_ and has just raised rv_, which becomes the event's version. That keeps
// history_ in rising order, as the binary search in PollWatch needs.
void Store::Record(const ResourceDef& def, const std::string& type, const json& object,
                   const json& old) {
  history_.push_back({rv_, &def, type, object, old});
  while (history_.size() > history_limit_) {
    // Holds the version of the newest dropped event. With a limit of 3 and events 5 to 8, event 5
    // goes: a watch at 5 has seen it and can go on from 6, while a watch at 4 has expired.
    compacted_rv_ = history_.front().rv;
    history_.pop_front();
  }
  cv_.notify_all();
}

// With seed set, a given uid, creation time and status are kept, a resourceVersion is accepted but
// replaced, a missing namespace is made, and a ValidateKind failure does not stop the write. A dry
// run goes through the same checks but stores nothing.
ObjResult Store::Create(const ResourceDef& def, const std::string& url_ns, json obj, bool seed,
                        bool dry_run) {
  if (!obj.is_object()) return std::unexpected(BadRequest("the body of the request is not a JSON object"));
  if (obj.contains("kind") && obj["kind"] != def.kind && !(obj["kind"].is_string() && obj["kind"] == ""))
    return std::unexpected(BadRequest("the kind of the object (" + obj["kind"].dump() +
                                      ") does not match the resource " + def.Qualified()));
  if (obj.contains("apiVersion") && obj["apiVersion"] != def.ApiVersion() && obj["apiVersion"] != "")
    return std::unexpected(BadRequest("the API version in the data (" + obj["apiVersion"].dump() +
                                      ") does not match the expected API version (" +
                                      def.ApiVersion() + ")"));
  if (!obj.contains("metadata") || obj["metadata"].is_null()) obj["metadata"] = json::object();
  // This reference stays valid as members are added to obj below, because the default json type
  // keeps objects in a std::map. Replacing obj or its metadata as a whole would break it.
  json& meta = obj["metadata"];
  if (!meta.is_object()) return std::unexpected(BadRequest("metadata must be an object"));
  std::lock_guard lock(mu_);
  std::string ns;
  if (def.namespaced) {
    std::string body_ns = meta.value("namespace", "");
    if (!url_ns.empty() && !body_ns.empty() && body_ns != url_ns)
      return std::unexpected(BadRequest(
          "the namespace of the provided object does not match the namespace sent on the request"));
    // The URL decides, then the body, then "default". A cluster-scoped object keeps ns empty and
    // loses any namespace it was sent with.
    ns = url_ns.empty() ? body_ns : url_ns;
    if (ns.empty()) ns = "default";
    meta["namespace"] = ns;
  } else {
    meta.erase("namespace");
  }
  std::string name = meta.value("name", "");
  if (name.empty()) {
    std::string prefix = meta.value("generateName", "");
    if (prefix.empty())
      return std::unexpected(
          Invalid(def, "", "metadata.name: Required value: name or generateName is required"));
    static const char* alphabet = "bcdfghjklmnpqrstvwxz2456789";
    // The upper bound is the last index of the 27-character alphabet and must change with it. Five
    // characters allow 14348907 names per prefix.
    std::uniform_int_distribution<int> d(0, 26);
    do {
      name = prefix;
      for (int i = 0; i < 5; ++i) name += alphabet[d(rng_)];
    } while (Table(def).count(Key(ns, name)));
    meta["name"] = name;
  }
  // Runs after name generation, so a bad generateName prefix is caught here too.
  if (auto bad = ValidateName(def, name)) return std::unexpected(Invalid(def, name, *bad));
  if (auto bad = ValidateMeta(meta)) return std::unexpected(Invalid(def, name, *bad));
  if (!seed && meta.contains("resourceVersion") && meta["resourceVersion"] != "")
    return std::unexpected(BadRequest("resourceVersion should not be set on objects to be created"));
  // A normal create fails with NotFound for the namespace. A seed adds it first, with its own
  // version and event, so watches see the namespace before the object in it.
  if (def.namespaced && !NamespaceExists(ns)) {
    if (!seed) return std::unexpected(NotFound(*FindResource("", "v1", "namespaces"), ns));
    if (!dry_run) {
      const ResourceDef* nsdef = FindResource("", "v1", "namespaces");
      json nsobj = {{"apiVersion", "v1"}, {"kind", "Namespace"},
                    {"metadata", {{"name", ns}, {"uid", NewUid()},
                                  {"creationTimestamp", NowRfc3339()},
                                  {"resourceVersion", std::to_string(++rv_)}}},
                    {"spec", json::object()}, {"status", {{"phase", "Active"}}}};
      Table(*nsdef)[Key("", ns)] = nsobj;
      Record(*nsdef, "ADDED", nsobj, nullptr);
    }
  }
  if (Table(def).count(Key(ns, name)))
    return std::unexpected(ApiError{409, "AlreadyExists",
                                    def.Qualified() + " \"" + name + "\" already exists",
                                    Details(def, name)});
  obj["kind"] = def.kind;
  obj["apiVersion"] = def.ApiVersion();
  // These members belong to the server; without the erase a client could create an object that
  // already looks as if it is being deleted.
  meta.erase("deletionTimestamp");
  meta.erase("deletionGracePeriodSeconds");
  meta.erase("managedFields");
  meta.erase("selfLink");
  if (!seed || !meta.contains("uid")) meta["uid"] = NewUid();
  if (!seed || !meta.contains("creationTimestamp")) meta["creationTimestamp"] = NowRfc3339();
  if (def.tracks_generation) meta["generation"] = 1;
  else meta.erase("generation");
  // A status sent by a client is replaced by the starting one for its kind, or dropped. Nodes are
  // the exception and keep what they were sent with.
  if (def.has_status && !seed) {
    if (def.resource == "persistentvolumeclaims" || def.resource == "persistentvolumes")
      obj["status"] = {{"phase", "Pending"}};
    else if (def.resource == "namespaces")
      obj["status"] = {{"phase", "Active"}};
    else if (def.resource == "services")
      obj["status"] = {{"loadBalancer", json::object()}};
    else if (def.resource == "pods")
      obj["status"] = {{"phase", "Pending"}};
    else if (def.resource != "nodes")
      obj.erase("status");
  }
  // Seeds skip the block above, so a seeded namespace gets its phase here.
  if (def.resource == "namespaces" && !obj.contains("status")) obj["status"] = {{"phase", "Active"}};
  ApplyDefaults(def, obj, nullptr);
  if (auto bad = ValidateKind(def, obj, nullptr, ClassFinder()); bad && !seed) return std::unexpected(Invalid(def, name, *bad));
  // Placed after the last check and before the counter is raised, so a dry run uses up no version
  // and sends no event.
  if (dry_run) {
    meta["resourceVersion"] = "";
    return obj;
  }
  // The order matters: Record reads rv_ for the event, so the counter must be raised first, and
  // object and event then carry the same version.
  meta["resourceVersion"] = std::to_string(++rv_);
  Table(def)[Key(ns, name)] = obj;
  Record(def, "ADDED", obj, nullptr);
  return obj;
}

ObjResult Store::Get(const ResourceDef& def, const std::string& ns, const std::string& name) const {
  std::lock_guard lock(mu_);
  const Objects* t = TableOrNull(def);
  // The namespace is ignored for cluster-scoped resources, whose keys have an empty one.
  auto key = Key(def.namespaced ? ns : "", name);
  if (!t || !t->count(key)) return std::unexpected(NotFound(def, name));
  return t->at(key);
}

ObjResult Store::Update(const ResourceDef& def, const std::string& ns, const std::string& name,
                        json obj, bool status, bool dry_run) {
  if (!obj.is_object()) return std::unexpected(BadRequest("the body of the request is not a JSON object"));
  std::lock_guard lock(mu_);
  return WriteLocked(def, ns, name, std::move(obj), status, dry_run);
}

// The lock is held from reading the object to writing it, so no other write can slip in between.
// The patched object still carries the stored resourceVersion, so it passes the version check in
// WriteLocked unless the patch itself sets another one, which gives a conflict.
ObjResult Store::Patch(const ResourceDef& def, const std::string& ns, const std::string& name,
                       PatchType type, const json& patch, bool status, bool dry_run) {
  std::lock_guard lock(mu_);
  const Objects* t = TableOrNull(def);
  auto key = Key(def.namespaced ? ns : "", name);
  if (!t || !t->count(key)) return std::unexpected(NotFound(def, name));
  const json& cur = t->at(key);
  base::Result<json> next = type == PatchType::kJson    ? ApplyJsonPatch(cur, patch)
                            : type == PatchType::kMerge ? ApplyMergePatch(cur, patch)
                                                        : ApplyStrategicMergePatch(cur, patch);
  if (!next) {
    // A patch that is malformed is a 400; one that is well formed but cannot be applied to this
    // object is a 422.
    if (next.error().Kind() == kPatchMalformed) return std::unexpected(BadRequest(next.error().Message()));
    return std::unexpected(ApiError{422, "Invalid", next.error().Message(), Details(def, name)});
  }
  if (!next->is_object()) return std::unexpected(BadRequest("the patched object is not a JSON object"));
  return WriteLocked(def, ns, name, std::move(*next), status, dry_run);
}

// Shared by Update and Patch; the caller must hold mu_. It never creates: a missing object is
// NotFound. The result is first built beside the stored object, so an error return leaves the
// table entry as it was.
ObjResult Store::WriteLocked(const ResourceDef& def, const std::string& url_ns,
                             const std::string& name, json next, bool status, bool dry_run) {
  std::string ns = def.namespaced ? url_ns : "";
  Objects& table = Table(def);
  auto it = table.find(Key(ns, name));
  if (it == table.end()) return std::unexpected(NotFound(def, name));
  const json& cur = it->second;
  if (next.contains("kind") && next["kind"] != def.kind && next["kind"] != "")
    return std::unexpected(BadRequest("the kind of the object (" + next["kind"].dump() +
                                      ") does not match the resource " + def.Qualified()));
  if (next.contains("apiVersion") && next["apiVersion"] != def.ApiVersion() && next["apiVersion"] != "")
    return std::unexpected(BadRequest("the API version in the data (" + next["apiVersion"].dump() +
                                      ") does not match the expected API version (" +
                                      def.ApiVersion() + ")"));
  if (!next.contains("metadata") || next["metadata"].is_null()) next["metadata"] = json::object();
  if (!next["metadata"].is_object()) return std::unexpected(BadRequest("metadata must be an object"));
  // Refers into next, so it must not be used once next has been moved into result.
  const json& nmeta = next["metadata"];
  std::string body_name = nmeta.contains("name") && nmeta["name"].is_string() ? nmeta["name"].get<std::string>() : "";
  if (!body_name.empty() && body_name != name)
    return std::unexpected(BadRequest("the name of the object (" + body_name +
                                      ") does not match the name on the URL (" + name + ")"));
  std::string body_ns = nmeta.contains("namespace") && nmeta["namespace"].is_string() ? nmeta["namespace"].get<std::string>() : "";
  if (def.namespaced && !body_ns.empty() && body_ns != ns)
    return std::unexpected(BadRequest(
        "the namespace of the provided object does not match the namespace sent on the request"));
  std::string body_rv = nmeta.contains("resourceVersion") && nmeta["resourceVersion"].is_string()
                            ? nmeta["resourceVersion"].get<std::string>() : "";
  const std::string cur_rv = cur["metadata"]["resourceVersion"].get<std::string>();
  // A body without a version overwrites whatever is stored. With one, the text must equal the
  // stored version exactly, so a client that read version 7 gets a 409 once the object is at 8.
  if (!body_rv.empty()) {
    if (!ParseRv(body_rv))
      return std::unexpected(Invalid(def, name, "metadata.resourceVersion: Invalid value: \"" +
                                                    body_rv + "\": must be a decimal number"));
    if (body_rv != cur_rv) return std::unexpected(ConflictError(def, name, kModified));
  }
  if (auto bad = ValidateMeta(nmeta)) return std::unexpected(Invalid(def, name, *bad));

  json result;
  // A status write takes only the status from the body and keeps the rest as stored; a null or
  // absent status removes it. Defaults and kind rules are not run, since nothing they cover can
  // change.
  if (status) {
    result = cur;
    if (next.contains("status") && !next["status"].is_null()) result["status"] = next["status"];
    else result.erase("status");
  } else {
    result = std::move(next);
    json& m = result["metadata"];
    const json& cm = cur["metadata"];
    // Server-owned members come from the stored object, and are removed when it has none. A client
    // therefore cannot begin or cancel a deletion by writing deletionTimestamp.
    for (const char* k : {"uid", "creationTimestamp", "deletionTimestamp",
                          "deletionGracePeriodSeconds", "generation"}) {
      if (cm.contains(k)) m[k] = cm[k];
      else m.erase(k);
    }
    m["name"] = name;
    if (def.namespaced) m["namespace"] = ns;
    else m.erase("namespace");
    m.erase("managedFields");
    m.erase("selfLink");
    // For kinds with a status, a main write ignores the one in the body. Other kinds keep such a
    // member as plain data.
    if (def.has_status) {
      if (cur.contains("status")) result["status"] = cur["status"];
      else result.erase("status");
    }
    ApplyDefaults(def, result, &cur);
    if (auto bad = ValidateKind(def, result, &cur, ClassFinder())) return std::unexpected(Invalid(def, name, *bad));
  }
  result["kind"] = def.kind;
  result["apiVersion"] = def.ApiVersion();
  // The old version goes back in so that the comparison with cur below sees only real changes.
  result["metadata"]["resourceVersion"] = cur_rv;

  bool deleting = cur["metadata"].contains("deletionTimestamp");
  // During deletion finalizers may be removed but not added, or the deletion could be put off
  // without end.
  if (deleting) {
    auto before = Finalizers(cur);
    std::vector<std::string> added;
    for (const auto& f : Finalizers(result))
      if (std::find(before.begin(), before.end(), f) == before.end()) added.push_back(f);
    if (!added.empty()) {
      std::string list;
      for (const auto& f : added) list += (list.empty() ? "\"" : ", \"") + f + "\"";
      return std::unexpected(Invalid(def, name,
                                     "metadata.finalizers: Forbidden: no new finalizers can be "
                                     "added if the object is being deleted, found new finalizers "
                                     "[]string{" + list + "}"));
    }
  }
  if (result == cur) return cur;  // nothing changed: same version, no event
  // Status and metadata writes leave SpecPart equal and so keep the generation. A stored object
  // without one counts as 0 and moves to 1.
  if (def.tracks_generation && SpecPart(result) != SpecPart(cur)) {
    std::int64_t gen = cur["metadata"].value("generation", std::int64_t{0});
    result["metadata"]["generation"] = gen + 1;
  }
  if (dry_run) return result;
  // cur refers to the table entry that is overwritten or erased below, so the earlier state is
  // copied first. Watches need it to tell whether the object matched before the change.
  json old = cur;
  result["metadata"]["resourceVersion"] = std::to_string(++rv_);
  // Removing the last finalizer completes a deletion that Delete had only marked. Watches then get
  // DELETED instead of MODIFIED.
  if (deleting && Finalizers(result).empty()) {
    table.erase(it);
    Record(def, "DELETED", result, nullptr);
    return result;
  }
  it->second = result;
  Record(def, "MODIFIED", result, old);
  return result;
}

// An object with finalizers is only marked with a deletion time and stays until WriteLocked sees
// its last finalizer go. Without finalizers it is removed at once.
ObjResult Store::Delete(const ResourceDef& def, const std::string& url_ns, const std::string& name,
                        const json& options, bool dry_run) {
  std::unique_lock lock(mu_);
  std::string ns = def.namespaced ? url_ns : "";
  Objects& table = Table(def);
  auto it = table.find(Key(ns, name));
  if (it == table.end()) return std::unexpected(NotFound(def, name));
  json& cur = it->second;
  // Lets a caller delete only the exact object it has seen: a uid that differs means another
  // object now has the name, a version that differs means it has changed since.
  if (options.is_object() && options.contains("preconditions") && options["preconditions"].is_object()) {
    const json& pre = options["preconditions"];
    if (pre.contains("uid") && pre["uid"].is_string() && pre["uid"] != cur["metadata"]["uid"])
      return std::unexpected(ConflictError(
          def, name, "Precondition failed: UID in precondition: " + pre["uid"].get<std::string>() +
                         ", UID in object meta: " + cur["metadata"]["uid"].get<std::string>()));
    if (pre.contains("resourceVersion") && pre["resourceVersion"].is_string() &&
        pre["resourceVersion"] != cur["metadata"]["resourceVersion"])
      return std::unexpected(ConflictError(
          def, name, "Precondition failed: ResourceVersion in precondition: " +
                         pre["resourceVersion"].get<std::string>() +
                         ", ResourceVersion in object meta: " +
                         cur["metadata"]["resourceVersion"].get<std::string>()));
  }
  if (!Finalizers(cur).empty()) {
    // Deleting again while finalizers remain changes nothing: the first deletion time stays and no
    // event is sent.
    if (cur["metadata"].contains("deletionTimestamp")) return cur;
    json next = cur;
    next["metadata"]["deletionTimestamp"] = NowRfc3339();
    next["metadata"]["deletionGracePeriodSeconds"] = 0;
    if (dry_run) return next;
    json old = cur;
    next["metadata"]["resourceVersion"] = std::to_string(++rv_);
    cur = next;
    Record(def, "MODIFIED", next, old);
    return next;
  }
  json gone = cur;
  if (dry_run) return gone;
  // The deleted object carries the version of the deletion itself, so a watch can go on from it.
  gone["metadata"]["resourceVersion"] = std::to_string(++rv_);
  table.erase(it);
  Record(def, "DELETED", gone, nullptr);
  if (def.group.empty() && def.resource == "namespaces") {
    // The namespace takes what it holds with it (finalizers still hold objects back).
    std::vector<std::pair<const ResourceDef*, std::string>> inside;
    for (auto& [d, objs] : objects_) {
      if (!d->namespaced) continue;
      for (auto& [key, obj] : objs)
        if (key.rfind(name + "/", 0) == 0) inside.emplace_back(d, obj["metadata"]["name"].get<std::string>());
    }
    // The inner Delete calls take mu_ themselves and erase from the tables walked above, so the
    // names are copied out first and the lock is given up. Other callers may act in between; an
    // object that is already gone just gives NotFound, which is ignored.
    lock.unlock();
    for (auto& [d, n] : inside) Delete(*d, name, n, nullptr, false);
  }
  return gone;
}

std::expected<ListResult, ApiError> Store::List(const ResourceDef& def, const ListOptions& o) const {
  std::string start;
  if (!o.continue_token.empty()) {
    auto raw = UnB64(o.continue_token);
    json tok;
    // With exceptions turned off, bad JSON gives a discarded value, which fails the is_object test
    // below.
    if (raw) tok = json::parse(*raw, nullptr, false);
    if (!raw || !tok.is_object() || !tok.contains("start") || !tok["start"].is_string())
      return std::unexpected(BadRequest("continue key is not valid: incorrect encoded start resourceVersion"));
    start = tok["start"].get<std::string>();
  }
  std::lock_guard lock(mu_);
  ListResult r;
  // Read under the same lock as the items, so a watch started from this version misses no change
  // made after the list.
  r.resource_version = rv_;
  const Objects* t = TableOrNull(def);
  if (!t) return r;
  std::string prefix = def.namespaced && !o.namespace_.empty() ? o.namespace_ + "/" : "";
  // A later page begins just after the last key returned, even if that object has since been
  // deleted. With keys ns/a, ns/b, ns/c and a limit of 2, the token holds "ns/b" and the next page
  // starts at ns/c.
  auto it = start.empty() ? t->lower_bound(prefix) : t->upper_bound(start);
  std::int64_t remaining = 0;
  std::string last;
  for (; it != t->end(); ++it) {
    // Keys are sorted, so the first one outside the prefix ends the namespace.
    if (!prefix.empty() && it->first.rfind(prefix, 0) != 0) break;
    if (!o.labels.Matches(it->second) || !o.fields.Matches(it->second)) continue;
    if (o.limit > 0 && static_cast<std::int64_t>(r.items.size()) >= o.limit) {
      // A full page does not end the loop: the matches left over are still counted, to decide on a
      // token and fill in the remaining count.
      ++remaining;
      continue;
    }
    r.items.push_back(it->second);
    last = it->first;
  }
  if (remaining > 0) {
    // Only "start" is read back from the token, so a later page shows the store as it is by then,
    // not as it was at "rv".
    r.continue_token = B64(json{{"v", "meta.k8s.io/v1"}, {"rv", rv_}, {"start", last}}.dump());
    // The count is given only when no selector is set.
    if (o.labels.Empty() && o.fields.Empty()) r.remaining = remaining;
  }
  return r;
}

std::uint64_t Store::ResourceVersion() const {
  std::lock_guard lock(mu_);
  return rv_;
}

static bool WatchMatches(const WatchState& w, const json& obj) {
  if (!obj.is_object()) return false;
  if (w.def->namespaced && !w.namespace_.empty() && Str(obj, "metadata", "namespace") != w.namespace_)
    return false;
  return w.labels.Matches(obj) && w.fields.Matches(obj);
}

// An empty version, "0" or send_initial starts from the current objects as ADDED events; another
// version resumes after it from the history. Snapshot and registration share one lock, so no
// change falls between them. The store keeps the address of w, so EndWatch must be called before w
// goes away.
std::expected<void, ApiError> Store::BeginWatch(WatchState& w, const std::string& rv,
                                                bool send_initial) {
  std::lock_guard lock(mu_);
  if (shutdown_) return std::unexpected(ApiError{503, "ServiceUnavailable", "server is shutting down", nullptr});
  if (rv.empty() || rv == "0" || send_initial) {
    if (const Objects* t = TableOrNull(*w.def))
      for (const auto& [key, obj] : *t)
        if (WatchMatches(w, obj)) w.pending.push_back({{"type", "ADDED"}, {"object", obj}});
    if (send_initial && w.bookmarks) {
      json b = BookmarkEvent(w);
      // w.last_rv is not set until below, so the version BookmarkEvent put in is replaced by the
      // current one.
      b["object"]["metadata"]["resourceVersion"] = std::to_string(rv_);
      b["object"]["metadata"]["annotations"] = {{"k8s.io/initial-events-end", "true"}};
      w.pending.push_back(b);
    }
    w.last_rv = rv_;
  } else {
    auto n = ParseRv(rv);
    if (!n) return std::unexpected(BadRequest("invalid resource version: " + rv));
    // A version equal to compacted_rv_ still works, because the first event it needs is the next
    // one.
    if (*n < compacted_rv_)
      return std::unexpected(Gone("too old resource version: " + rv + " (" +
                                  std::to_string(compacted_rv_ + 1) + ")"));
    w.last_rv = *n;
  }
  watches_.insert(&w);
  return {};
}

// Carries only a kind and a version, to tell the client how far it has read. Takes no lock; its
// callers hold mu_.
json Store::BookmarkEvent(const WatchState& w) const {
  return {{"type", "BOOKMARK"},
          {"object",
           {{"kind", w.def->kind},
            {"apiVersion", w.def->ApiVersion()},
            {"metadata", {{"resourceVersion", std::to_string(w.last_rv)}}}}}};
}

// Returns false when the watch is over, though out may then hold a last ERROR event to send. True
// with nothing in out means the time ran out and the caller may poll again. The caller passes out
// empty, since anything in it makes the call return before waiting.
bool Store::PollWatch(WatchState& w, std::chrono::steady_clock::time_point until,
                      std::vector<json>& out) {
  std::unique_lock lock(mu_);
  while (!w.pending.empty()) {
    out.push_back(std::move(w.pending.front()));
    w.pending.pop_front();
  }
  if (!out.empty()) return true;
  auto ready = [&] {
    return shutdown_ || w.drop || w.bookmark_now || w.last_rv < compacted_rv_ ||
           (!history_.empty() && history_.back().rv > w.last_rv);
  };
  // The lock is released while waiting, so writers can go on. The result is not needed: after a
  // timeout the steps below simply find nothing new.
  cv_.wait_until(lock, until, ready);
  if (shutdown_) return false;
  // Set by DropWatches. Without gone the stream just ends; with it the client first gets an
  // expired error.
  if (w.drop) {
    if (w.gone)
      out.push_back({{"type", "ERROR"},
                     {"object", StatusJson(Gone("too old resource version: " +
                                                std::to_string(w.last_rv) + " (" +
                                                std::to_string(rv_) + ")"))}});
    return false;
  }
  // Events this watch has not read were dropped from the history. Going on would hide the gap, so
  // the watch ends with an error instead.
  if (w.last_rv < compacted_rv_) {
    out.push_back({{"type", "ERROR"},
                   {"object", StatusJson(Gone("too old resource version: " +
                                              std::to_string(w.last_rv) + " (" +
                                              std::to_string(compacted_rv_ + 1) + ")"))}});
    return false;
  }
  // Finds the first event newer than last_rv. With events 5, 6, 7 and last_rv 5, it starts at 6.
  auto first = std::upper_bound(history_.begin(), history_.end(), w.last_rv,
                                [](std::uint64_t v, const Event& e) { return v < e.rv; });
  for (auto e = first; e != history_.end(); ++e) {
    if (e->def != w.def) continue;
    bool now = WatchMatches(w, e->object);
    if (e->type == "MODIFIED") {
      // A change can move an object into or out of what the watch selects. If a label goes from
      // app=a to app=b, a watch on app=a gets DELETED and one on app=b gets ADDED.
      bool before = WatchMatches(w, e->old);
      if (now && before) out.push_back({{"type", "MODIFIED"}, {"object", e->object}});
      else if (now) out.push_back({{"type", "ADDED"}, {"object", e->object}});
      else if (before) out.push_back({{"type", "DELETED"}, {"object", e->object}});
    } else if (now) {
      out.push_back({{"type", e->type}, {"object", e->object}});
    }
  }
  // Moves past events of other resources too, so a quiet watch does not expire as they leave the
  // history. max keeps a watch that began at a higher version from going back.
  if (!history_.empty()) w.last_rv = std::max(w.last_rv, history_.back().rv);
  // Comes after last_rv has moved, so the bookmark covers the events added to out just before it.
  // The flag is cleared even for a watch that did not ask for bookmarks, or ready would stay true
  // and later polls would not wait.
  if (w.bookmark_now) {
    w.bookmark_now = false;
    if (w.bookmarks) out.push_back(BookmarkEvent(w));
  }
  return true;
}

void Store::EndWatch(WatchState& w) {
  std::lock_guard lock(mu_);
  watches_.erase(&w);
}

// Only sets flags: each watch ends in its own PollWatch call, after its pending events have gone
// out. Watches begun later are not affected.
void Store::DropWatches(bool gone) {
  std::lock_guard lock(mu_);
  for (auto* w : watches_) {
    w->drop = true;
    w->gone = gone;
  }
  cv_.notify_all();
}

// Bookmarks are built later in PollWatch, so several calls before the next poll give a single
// bookmark.
void Store::SendBookmarks() {
  std::lock_guard lock(mu_);
  for (auto* w : watches_) w->bookmark_now = true;
  cv_.notify_all();
}

// Acts as if the whole history had aged out: watches behind rv_ expire at their next poll past
// pending events, and those that are up to date go on.
void Store::CompactHistory() {
  std::lock_guard lock(mu_);
  history_.clear();
  compacted_rv_ = rv_;
  cv_.notify_all();
}

// Counts registered watches, so a dropped one still counts until its EndWatch.
std::size_t Store::OpenWatches() const {
  std::lock_guard lock(mu_);
  return watches_.size();
}

// Nothing here sets the flag back. Waiting polls wake and return false, and new watches are
// refused with 503, while reads and writes of objects still work.
void Store::Shutdown() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  cv_.notify_all();
}

}  // namespace kubesim
