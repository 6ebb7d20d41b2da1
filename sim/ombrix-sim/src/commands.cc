// The commands of the simulated management server.
#include <algorithm>
#include <cstdint>
#include <set>

#include <fmt/format.h>

#include "model.h"

namespace ombrix_sim {

namespace {

// Unwraps a result or returns its error from the enclosing function, leaving the value in var. It
// expands to two statements, so it can't be the unbraced body of an if. The value is read as *var;
// when the result holds an optional, as with c.Int or c.Bool, *var tests whether the parameter was
// given and **var reads it.
#define OSIM_TRY(var, expr)                          \
  auto var = (expr);                                 \
  if (!var) return std::unexpected(var.error())

// Volume sizes are requested in GiB, and disk offerings state theirs in GiB too, but volumes and
// snapshots store bytes. Each such size is multiplied by this before it is stored or compared.
constexpr int64_t kGiB = int64_t{1} << 30;

using Filter = std::function<bool(const Json&)>;

// An absent member and one that isn't a string both read as empty. Callers rely on this to treat
// an empty result as not set, for example to see that a volume has no virtualmachineid. Members
// stored as integers, such as deviceid or size, must be read with Num.
std::string Str(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Returns 0 when the member is absent or isn't a JSON integer. Ports are stored as text, so
// reading them here would give 0.
int64_t Num(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

bool ContainsNoCase(const std::string& hay, const std::string& needle) {
  return Lower(hay).find(Lower(needle)) != std::string::npos;
}

// Project scoping of list commands: with projectid -1 the resources of every project, with a
// project id those of that project; without projectid a lookup by id finds the resource
// wherever it is, and any other listing skips the resources of projects.
ApiResult<Filter> ProjectScope(Call& c) {
  // projectid is looked at before id, so a request with both is still limited to the project. The
  // order of the tests below matters: the unrestricted filter applies just when id is given
  // without projectid.
  auto v = c.Get("projectid");
  if (!v && c.Get("id")) return Filter([](const Json&) { return true; });
  if (!v) return Filter([](const Json& o) { return Str(o, "projectid").empty(); });
  if (*v == "-1") return Filter([](const Json& o) { return !Str(o, "projectid").empty(); });
  OSIM_TRY(ref, c.Ref("projectid", "project"));
  std::string id = **ref;
  return Filter([id](const Json& o) { return Str(o, "projectid") == id; });
}

// Common filters of list commands: listall is checked for its type; keyword matches names.
ApiResult<std::vector<Filter>> CommonFilters(Call& c, bool scoped) {
  std::vector<Filter> f;
  OSIM_TRY(listall, c.Bool("listall"));
  if (auto kw = c.Get("keyword")) {
    std::string k = *kw;
    // An object passes when the keyword occurs in one of the three members. An empty keyword
    // occurs in any text, so it filters nothing out.
    f.push_back([k](const Json& o) {
      return ContainsNoCase(Str(o, "name"), k) || ContainsNoCase(Str(o, "displaytext"), k) ||
             ContainsNoCase(Str(o, "displayname"), k);
    });
  }
  if (scoped) {
    OSIM_TRY(scope, ProjectScope(c));
    f.push_back(*scope);
  }
  return f;
}

// An id filter: an id this cloud never knew is an invalid value; a deleted one matches
// nothing; an empty value matches nothing.
ApiResult<std::optional<Filter>> IdFilter(Call& c, const std::string& param, const std::string& kind,
                                          const char* field = "id") {
  auto v = c.Get(param);
  if (!v) return std::optional<Filter>{};
  // An empty value skips the reference check, so it yields an empty list instead of an invalid
  // parameter error.
  if (!v->empty()) {
    OSIM_TRY(ref, c.Ref(param, kind));
  }
  std::string id = *v;
  std::string f = field;
  // Without the test for an empty id, an empty value would match objects that lack the field,
  // since Str reads a missing member as empty. An empty vpcid, for example, would then list the
  // networks outside VPCs.
  return std::optional<Filter>{[id, f](const Json& o) { return !id.empty() && Str(o, f.c_str()) == id; }};
}

// A filter on a text field compared without case.
std::optional<Filter> TextFilter(Call& c, const std::string& param, const char* field) {
  // An absent parameter gives no filter, which Add then skips. Unlike IdFilter, a parameter given
  // with an empty value matches the objects whose field is empty or missing.
  auto v = c.Get(param);
  if (!v) return std::nullopt;
  std::string want = *v;
  std::string f = field;
  return Filter([want, f](const Json& o) { return EqualsNoCase(Str(o, f.c_str()), want); });
}

// Collects the matching objects of a collection and pages them into a list reply.
ApiResult<Json> ListOf(Call& c, const Json& collection, const std::vector<Filter>& filters,
                       const std::string& key, const std::function<Json(const Json&)>& render = nullptr) {
  // The bounds also keep the paging arithmetic in range: the first index is a product of two
  // values up to INT32_MAX, which fits in 64 bits.
  OSIM_TRY(page, c.Int("page", 1, INT32_MAX));
  OSIM_TRY(pagesize, c.Int("pagesize", -1, INT32_MAX));
  std::vector<Json> items;
  for (const auto& o : collection) {
    bool ok = true;
    // The filters are joined by and; the first that refuses an object ends its check. With no
    // filters, every object of the collection is listed.
    for (const auto& f : filters) {
      if (!f(o)) {
        ok = false;
        break;
      }
    }
    // A command can supply its own rendering; otherwise the object goes through Public. Filters
    // run on the stored object before this, so they can test members such as _members.
    if (ok) items.push_back(render ? render(o) : Public(o));
  }
  Json out = Json::object();
  // A listing without matches is an empty object, with neither count nor the list member. A page
  // beyond the last one is different: it reports the count along with an empty list.
  if (items.empty()) return out;
  // Taken before the window is cut, because count reports the number of matches over all pages and
  // not the length of this one.
  size_t total = items.size();
  // Paging applies when page is given or pagesize is positive; a pagesize of -1 or 0 alone returns
  // everything. A page without a positive pagesize uses 500. With 7 matches, page 2 and pagesize
  // 3, first is 3, items 3 to 5 are returned and count stays 7.
  if (*page || (*pagesize && **pagesize > 0)) {
    int64_t size = (*pagesize && **pagesize > 0) ? **pagesize : 500;
    int64_t first = ((*page ? **page : 1) - 1) * size;
    std::vector<Json> window;
    for (int64_t i = first; i < static_cast<int64_t>(items.size()) && i < first + size; ++i) {
      window.push_back(items[static_cast<size_t>(i)]);
    }
    items = std::move(window);
  }
  out["count"] = total;
  out[key] = items;
  return out;
}

template <class... F>
void Add(std::vector<Filter>& v, F&&... f) {
  (
      [&] {
        // Each argument is an optional filter, and empty ones are skipped. This lets callers pass
        // the results of IdFilter and TextFilter straight on, whether or not their parameters were
        // in the request.
        if (f) v.push_back(*f);
      }(),
      ...);
}

// The name is compared with case. A network without a service member counts as having no services.
bool HasService(const Json& network, const std::string& name) {
  for (const auto& s : network.value("service", Json::array())) {
    if (Str(s, "name") == name) return true;
  }
  return false;
}

// Compares just the first two numbers of the version. "4.22.1" satisfies 4.22 and "4.21.9"
// doesn't; "5" reads as 5.0 and satisfies it through the larger major. Text that doesn't start
// with a number is never recent enough.
bool VersionAtLeast(const std::string& version, int major, int minor) {
  int a = 0, b = 0;
  if (std::sscanf(version.c_str(), "%d.%d", &a, &b) < 1) return false;
  return a > major || (a == major && b >= minor);
}

// Writes the owner members that CopyProject later passes on to dependent objects. An empty
// projectid leaves the project members untouched. The project's name is added only if the project
// is still in the model, while its id is written either way.
void SetOwner(Cloud::Model& s, Json& o, const Account& acct, const std::string& projectid) {
  o["account"] = acct.name;
  o["domain"] = acct.domain;
  o["domainid"] = acct.domainid;
  if (!projectid.empty()) {
    o["projectid"] = projectid;
    if (Json* p = FindById(s.projects, projectid)) o["project"] = Str(*p, "name");
  }
}

void CopyProject(Json& to, const Json& from) {
  for (const char* k : {"account", "domain", "domainid", "projectid", "project"}) {
    // The contains test is required, because reading an absent key through the const operator[] is
    // undefined. Members the source lacks leave those of the target as they are, so a value set
    // beforehand serves as a default.
    if (from.contains(k)) to[k] = from[k];
  }
}

// A resource that disappeared between the request and its job gets the same error as an invalid id
// in the request.
ApiError Gone(const std::string& cmd, const std::string& param, const std::string& id) {
  return InvalidParam(cmd, param, id);
}

// Removes the first object with this id and reports whether there was one. It returns straight
// after the erase, since erasing invalidates the iterator that the loop would go on with.
bool EraseById(Json& collection, const std::string& id) {
  for (auto it = collection.begin(); it != collection.end(); ++it) {
    if (Str(*it, "id") == id) {
      collection.erase(it);
      return true;
    }
  }
  return false;
}

Json Success() { return {{"success", true}}; }

std::string JoinCidrs(const std::vector<std::string>& cidrs) {
  std::string out;
  for (const auto& c : cidrs) {
    if (!out.empty()) out.push_back(',');
    out += c;
  }
  return out;
}

std::set<std::string> CidrSet(const std::string& text) {
  std::set<std::string> out;
  std::string cur;
  // The added comma makes the loop store the last entry too. Empty entries, as between two commas,
  // are dropped.
  for (char ch : text + ",") {
    if (ch == ',') {
      if (!cur.empty()) out.insert(cur);
      cur.clear();
    } else if (ch != ' ') {
      cur.push_back(ch);
    }
  }
  return out;
}

// Load-balancer rules report their source CIDRs separated by blanks (firewall rules and ACL
// entries by commas).
std::string LbRuleCidrs(std::string joined) {
  std::replace(joined.begin(), joined.end(), ',', ' ');
  return joined;
}

ApiResult<std::string> ValidCidrs(Call& c, const std::vector<std::string>& cidrs) {
  for (const auto& cidr : cidrs) {
    unsigned a, b, d, e, len;
    char tail;
    if (std::sscanf(cidr.c_str(), "%u.%u.%u.%u/%u%c", &a, &b, &d, &e, &len, &tail) != 5 || a > 255 ||
        b > 255 || d > 255 || e > 255 || len > 32) {
      return std::unexpected(ApiError{431, 4350, fmt::format("Invalid cidr: {}", cidr)});
    }
  }
  (void)c;
  return JoinCidrs(cidrs);
}

// ---- reads ------------------------------------------------------------------------------------

// The shape most list commands share: the common filters, a filter on the resources' own id,
// filters on references to other resources and on text fields, then the command's own filters.
// Parameters are checked in that order, so the first bad one is the one reported.
struct ListSpec {
  // A pointer to member, so one static table can serve any model; ListBy applies it to the model
  // of the call at hand.
  Json Cloud::Model::*collection;
  const char* key;   // the reply's list member
  const char* kind;  // the kind of the listed resources' ids
  bool scoped;       // project scoping applies
  // The first text is used twice: as the request parameter and as the member compared in the
  // listed objects. A reference whose member is named differently needs a filter in extra.
  std::vector<std::pair<const char*, const char*>> refs;   // parameter (and field), kind it names
  std::vector<std::pair<const char*, const char*>> texts;  // parameter, field
  // Runs after the other filters have been added. It appends its own to the vector and returns
  // just an error, if there is one; null means the command has none.
  std::function<ApiResult<void>(Call&, std::vector<Filter>&)> extra = nullptr;
};

// Turns a ListSpec and a request into one conjunction of filters and hands it to ListOf, which
// also reads the paging parameters. A bad page or pagesize is therefore reported after bad filter
// parameters.
ApiResult<Json> ListBy(Call& c, const ListSpec& spec) {
  OSIM_TRY(filters, CommonFilters(c, spec.scoped));
  OSIM_TRY(id, IdFilter(c, "id", spec.kind));
  Add(*filters, *id);
  for (const auto& [param, kind] : spec.refs) {
    OSIM_TRY(ref, IdFilter(c, param, kind, param));
    Add(*filters, *ref);
  }
  for (const auto& [param, field] : spec.texts) Add(*filters, TextFilter(c, param, field));
  if (spec.extra) {
    if (auto st = spec.extra(c, *filters); !st) return std::unexpected(st.error());
  }
  return ListOf(c, c.s.*spec.collection, *filters, spec.key);
}

// Objects whose id is among the values of the list parameter `ids`.
void IdsFilter(Call& c, std::vector<Filter>& f) {
  // The ids aren't checked here, so an unknown one simply matches nothing. The set is copied into
  // the filter because the filter is run after this function has returned.
  if (!c.Get("ids")) return;
  auto ids = c.List("ids");
  std::set<std::string> set(ids.begin(), ids.end());
  f.push_back([set](const Json& o) { return set.count(Str(o, "id")) > 0; });
}

// Objects whose `field` is empty or the resource of kind `kind` that `param` names.
ApiResult<void> EmptyOrRefFilter(Call& c, std::vector<Filter>& f, const char* param, const char* kind) {
  auto v = c.Get(param);
  if (!v) return {};
  OSIM_TRY(ref, c.Ref(param, kind));
  std::string want = *v, field = param;
  f.push_back([want, field](const Json& o) {
    std::string got = Str(o, field.c_str());
    // An object without the field belongs to no particular zone or VPC and is listed for any of
    // them. For example, a disk offering without a zoneid is listed whatever zoneid is asked for.
    return got.empty() || got == want;
  });
  return {};
}

// Objects with an element of the array `member` for which `match` holds, against the resource
// of kind `kind` that `param` names.
ApiResult<void> MemberFilter(Call& c, std::vector<Filter>& f, const char* param, const char* kind,
                             const char* member, std::function<bool(const Json&, const std::string&)> match) {
  auto v = c.Get(param);
  if (!v) return {};
  OSIM_TRY(ref, c.Ref(param, kind));
  std::string want = *v, m = member;
  // The elements can be objects, like a VM's NICs, or plain ids, like a rule's _members, so match
  // decides how an element is compared with the wanted id. An object without the array doesn't
  // match.
  f.push_back([want, m, match](const Json& o) {
    for (const auto& e : o.value(m, Json::array())) {
      if (match(e, want)) return true;
    }
    return false;
  });
  return {};
}

// The commands that ListBy can serve, keyed by their lower-case names. The table is static because
// BuildTable stores references to its entries in the command handlers, which need them for as long
// as the handlers exist.
const std::vector<std::pair<const char*, ListSpec>>& ListSpecs() {
  using M = Cloud::Model;
  static const std::vector<std::pair<const char*, ListSpec>> specs{
      {"listmanagementservers", {&M::msservers, "managementserver", "managementserver", false, {}, {{"name", "name"}}}},
      {"listprojects", {&M::projects, "project", "project", false, {}, {{"name", "name"}, {"state", "state"}}}},
      {"listzones",
       {&M::zones, "zone", "zone", false, {}, {{"name", "name"}},
        [](Call& c, std::vector<Filter>& f) -> ApiResult<void> {
          OSIM_TRY(available, c.Bool("available"));
          // Only a true value restricts the list to enabled zones; false has the same effect as
          // leaving the parameter out.
          if (*available && **available) {
            f.push_back([](const Json& o) { return Str(o, "allocationstate") == "Enabled"; });
          }
          return {};
        }}},
      {"listdiskofferings",
       {&M::diskofferings, "diskoffering", "diskoffering", false, {}, {{"name", "name"}},
        [](Call& c, std::vector<Filter>& f) { return EmptyOrRefFilter(c, f, "zoneid", "zone"); }}},
      {"listserviceofferings", {&M::serviceofferings, "serviceoffering", "serviceoffering", false, {}, {{"name", "name"}}}},
      {"listvirtualmachines",
       {&M::vms, "virtualmachine", "vm", true, {{"zoneid", "zone"}}, {{"name", "name"}, {"state", "state"}},
        [](Call& c, std::vector<Filter>& f) -> ApiResult<void> {
          // Each id must be known as a VM, otherwise the whole request fails, which IdsFilter
          // alone wouldn't do. The count test comes first because operator[] on the map would
          // insert an unknown id.
          if (c.Get("ids")) {
            for (const auto& one : c.List("ids")) {
              if (!c.s.known.count(one) || c.s.known[one] != "vm") {
                return std::unexpected(InvalidParam(c.cmd, "ids", one));
              }
            }
          }
          IdsFilter(c, f);
          return MemberFilter(c, f, "networkid", "network", "nic",
                              [](const Json& nic, const std::string& net) { return Str(nic, "networkid") == net; });
        }}},
      {"listnetworks",
       {&M::networks, "network", "network", true, {{"zoneid", "zone"}, {"vpcid", "vpc"}},
        {{"name", "name"}, {"type", "type"}},
        [](Call& c, std::vector<Filter>& f) -> ApiResult<void> {
          // A network must offer every requested service; one missing service excludes it.
          if (c.Get("supportedservices")) {
            auto want = c.List("supportedservices");
            f.push_back([want](const Json& o) {
              for (const auto& w : want) {
                if (!HasService(o, w)) return false;
              }
              return true;
            });
          }
          return {};
        }}},
      {"listnetworkacllists",
       {&M::acllists, "networkacllist", "acllist", false, {}, {{"name", "name"}},
        [](Call& c, std::vector<Filter>& f) -> ApiResult<void> {
          if (auto st = EmptyOrRefFilter(c, f, "vpcid", "vpc"); !st) return st;
          // Translates the network into the id of its ACL list. When the network is gone or has no
          // aclid, acl is empty and the filter refuses everything, so the reply is an empty list
          // and not an error.
          if (auto n = c.Get("networkid")) {
            OSIM_TRY(ref, c.Ref("networkid", "network"));
            Json* net = FindById(c.s.networks, *n);
            std::string acl = net ? Str(*net, "aclid") : "";
            f.push_back([acl](const Json& o) { return !acl.empty() && Str(o, "id") == acl; });
          }
          return {};
        }}},
      {"listloadbalancerrules",
       {&M::lbrules, "loadbalancerrule", "lbrule", true,
        {{"publicipid", "publicip"}, {"networkid", "network"}, {"zoneid", "zone"}}, {{"name", "name"}},
        [](Call& c, std::vector<Filter>& f) {
          // Members are stored as bare VM ids, so the element itself is compared and not one of
          // its fields.
          return MemberFilter(c, f, "virtualmachineid", "vm", "_members",
                              [](const Json& m, const std::string& vm) { return m == vm; });
        }}},
      {"listfirewallrules",
       {&M::firewallrules, "firewallrule", "firewallrule", true, {{"ipaddressid", "publicip"}, {"networkid", "network"}},
        {}}},
      {"listvolumes",
       {&M::volumes, "volume", "volume", true,
        {{"virtualmachineid", "vm"}, {"zoneid", "zone"}, {"diskofferingid", "diskoffering"}},
        {{"name", "name"}, {"type", "type"}, {"state", "state"}},
        [](Call& c, std::vector<Filter>& f) -> ApiResult<void> {
          IdsFilter(c, f);
          return {};
        }}},
      {"listsnapshots",
       {&M::snapshots, "snapshot", "snapshot", true, {{"volumeid", "volume"}, {"zoneid", "zone"}}, {{"name", "name"}}}},
  };
  return specs;
}

ApiResult<Json> ListNetworkACLs(Call& c) {
  OSIM_TRY(common, CommonFilters(c, false));
  // The value -1 stands for all projects and isn't an id, so it must not go through the reference
  // check. Any other projectid is only checked: ACL entries are listed without project scoping.
  if (c.Get("projectid") != "-1") {
    OSIM_TRY(project, c.Ref("projectid", "project"));
  }
  OSIM_TRY(id, IdFilter(c, "id", "aclitem"));
  OSIM_TRY(acl, IdFilter(c, "aclid", "acllist", "aclid"));
  Add(*common, *id, *acl, TextFilter(c, "protocol", "protocol"), TextFilter(c, "action", "action"),
      TextFilter(c, "traffictype", "traffictype"));
  // An entry names its ACL list and not a network, so the network is first resolved to its aclid.
  // A network without one matches no entries.
  if (auto n = c.Get("networkid")) {
    OSIM_TRY(ref, c.Ref("networkid", "network"));
    Json* net = FindById(c.s.networks, *n);
    std::string aclid = net ? Str(*net, "aclid") : "";
    common->push_back([aclid](const Json& o) { return !aclid.empty() && Str(o, "aclid") == aclid; });
  }
  return ListOf(c, c.s.aclitems, *common, "networkacl");
}

// ---- resource tags (kept on the tagged object under "tags") --------------------------------------

// The "tags[i].key" / "tags[i].value" pairs of a request.
std::vector<std::pair<std::string, std::string>> TagParams(Call& c) {
  std::vector<std::pair<std::string, std::string>> out;
  // The indexes must start at 0 and have no gaps, since the first missing key ends the list: with
  // tags[0] and tags[2] given, only tags[0] is read. A key without a value gets an empty value.
  for (int i = 0;; ++i) {
    auto k = c.Get(fmt::format("tags[{}].key", i));
    if (!k) return out;
    out.emplace_back(*k, c.Get(fmt::format("tags[{}].value", i)).value_or(""));
  }
}

// The object's tag with this key (and value, unless empty), or null.
Json FindTag(const Json& o, const std::string& key, const std::string& value = "") {
  for (const auto& t : o.value("tags", Json::array())) {
    // Keys and values are compared with case. An empty value accepts any value, so a caller that
    // passes just the key learns whether the key is in use at all.
    if (Str(t, "key") == key && (value.empty() || Str(t, "value") == value)) return t;
  }
  return nullptr;
}

// The collection that holds objects of a taggable resource type, or nullptr.
Json* TagCollection(Cloud::Model& s, const std::string& type) {
  // The two types that can be tagged, compared without case. For another type the callers differ:
  // ChangeTags reports an invalid parameter, while ListTags returns an empty list.
  if (EqualsNoCase(type, "PublicIpAddress")) return &s.publicips;
  if (EqualsNoCase(type, "NetworkACL")) return &s.aclitems;
  return nullptr;
}

// Checks the request at once and returns the job that creates or deletes the tags. The job copies
// what it needs from the call and receives the model as an argument, because it looks the objects
// up again when it runs.
ApiResult<AsyncWork> ChangeTags(Call& c, bool create) {
  OSIM_TRY(type, c.Required("resourcetype"));
  OSIM_TRY(ids_text, c.Required("resourceids"));
  Json* coll = TagCollection(c.s, *type);
  if (!coll) return std::unexpected(InvalidParam(c.cmd, "resourcetype", *type));
  auto ids = c.List("resourceids");
  for (const auto& id : ids) {
    if (!FindById(*coll, id)) return std::unexpected(InvalidParam(c.cmd, "resourceids", id));
  }
  auto tags = TagParams(c);
  if (create && tags.empty()) return std::unexpected(MissingParam(c.cmd, "tags"));
  std::string cmd = c.cmd, rtype = *type;
  const Account acct = c.account;
  AsyncWork w;
  w.instancetype = "None";
  // A job's work is called in two ways: with commit false it only checks and must leave the model
  // unchanged, with commit true it repeats the checks and applies the change. The repetition
  // matters because the model can change between the two.
  w.work = [=](Cloud::Model& s, bool commit, SysClock::time_point) -> ApiResult<Json> {
    Json* objects = TagCollection(s, rtype);
    for (const auto& id : ids) {
      Json* o = FindById(*objects, id);
      if (!o) return std::unexpected(Gone(cmd, "resourceids", id));
      for (const auto& [key, value] : tags) {
        // Keys are unique on an object, so creation is refused even when the existing tag has
        // another value. Changing a value takes a delete followed by a create.
        if (create && !FindTag(*o, key).is_null()) {
          return std::unexpected(ApiError{431, 4350, fmt::format("tag {} already exists on resource {}", key, id)});
        }
      }
      if (!commit) continue;
      Json& list = (*o)["tags"];
      // operator[] creates a null member when the object has no tags yet, so it is made an array
      // before anything is appended or iterated.
      if (!list.is_array()) list = Json::array();
      if (create) {
        for (const auto& [key, value] : tags) {
          Json t = {{"key", key}, {"value", value}, {"resourceid", id}, {"resourcetype", rtype}};
          CopyProject(t, *o);
          // The tag takes the owner of its object. Objects without an account, such as the ACL
          // entries created by CreateNetworkACL, leave the tag without one, and then the caller's
          // account is used.
          if (!t.contains("account")) SetOwner(s, t, acct, "");
          list.push_back(t);
        }
      } else {
        Json kept = Json::array();
        for (const auto& t : list) {
          // Deleting without any tags in the request removes all tags of the object. Otherwise a
          // tag is dropped when its key matches and the given value is empty or equal. Pairs that
          // match nothing are no error.
          bool drop = tags.empty();
          for (const auto& [key, value] : tags) {
            if (Str(t, "key") == key && (value.empty() || Str(t, "value") == value)) drop = true;
          }
          if (!drop) kept.push_back(t);
        }
        list = kept;
      }
    }
    return Success();
  };
  return w;
}

ApiResult<Json> ListTags(Call& c) {
  OSIM_TRY(listall, c.Bool("listall"));
  std::vector<const Json*> collections;
  if (auto type = c.Get("resourcetype")) {
    if (Json* coll = TagCollection(c.s, *type)) collections.push_back(coll);
  } else {
    collections = {&c.s.publicips, &c.s.aclitems};
  }
  // The tags are copied from the objects into one array, so that ListOf can filter and page them
  // like a normal collection. The filters below apply to the tag's own members, including the
  // resourceid that ChangeTags put there.
  Json all = Json::array();
  for (const Json* coll : collections) {
    for (const auto& o : *coll) {
      for (const auto& t : o.value("tags", Json::array())) all.push_back(t);
    }
  }
  std::vector<Filter> f;
  Add(f, TextFilter(c, "resourceid", "resourceid"), TextFilter(c, "key", "key"), TextFilter(c, "value", "value"));
  return ListOf(c, all, f, "tag");
}

ApiResult<Json> ListPublicIpAddresses(Call& c) {
  OSIM_TRY(listall, c.Bool("listall"));
  OSIM_TRY(scope, ProjectScope(c));
  OSIM_TRY(allocatedonly, c.Bool("allocatedonly"));
  OSIM_TRY(id, IdFilter(c, "id", "publicip"));
  OSIM_TRY(net, IdFilter(c, "associatednetworkid", "network", "associatednetworkid"));
  OSIM_TRY(vpc, IdFilter(c, "vpcid", "vpc", "vpcid"));
  OSIM_TRY(zone, IdFilter(c, "zoneid", "zone", "zoneid"));
  OSIM_TRY(sourcenat, c.Bool("issourcenat"));
  std::vector<Filter> f;
  Add(f, *id, *net, *vpc, *zone, TextFilter(c, "ipaddress", "ipaddress"), TextFilter(c, "state", "state"));
  // Leaving out allocatedonly means true, so free addresses are listed only when it is explicitly
  // false.
  bool only_allocated = !*allocatedonly || **allocatedonly;
  Filter sc = *scope;
  f.push_back([only_allocated, sc](const Json& o) {
    // Free addresses bypass the project scope because they have no owner to compare. Any other
    // state counts as allocated here, including Allocating, the state of an address held for a
    // running job.
    bool allocated = Str(o, "state") != "Free";
    if (!allocated) return !only_allocated;
    return sc(o);
  });
  if (*sourcenat) {
    bool want = **sourcenat;
    f.push_back([want](const Json& o) { return o.value("issourcenat", false) == want; });
  }
  // Each requested tag adds a filter, so an address must carry all of them. A tag given without a
  // value matches on its key alone.
  for (const auto& [key, value] : TagParams(c)) {
    f.push_back([key, value](const Json& o) { return !FindTag(o, key, value).is_null(); });
  }
  return ListOf(c, c.s.publicips, f, "publicipaddress");
}

ApiResult<Json> ListLoadBalancerRuleInstances(Call& c) {
  OSIM_TRY(id, c.RequiredRef("id", "lbrule"));
  // Only checked for its type; the value doesn't change the reply.
  OSIM_TRY(applied, c.Bool("applied"));
  OSIM_TRY(lbvmips, c.Bool("lbvmips"));
  Json members = Json::array();
  if (Json* rule = FindById(c.s.lbrules, *id)) {
    // A rule keeps just the ids of its VMs. The VMs are looked up for each request, so the reply
    // shows their present state, and ids whose VM no longer exists are left out.
    for (const auto& m : rule->value("_members", Json::array())) {
      if (Json* vm = FindById(c.s.vms, m.get<std::string>())) members.push_back(*vm);
    }
  }
  bool with_ips = *lbvmips && **lbvmips;
  std::string network = FindById(c.s.lbrules, *id) ? Str(*FindById(c.s.lbrules, *id), "networkid") : "";
  // lbvmips changes both the name of the list member and the shape of its elements. With it, each
  // VM is wrapped together with its addresses on the rule's network: a VM with NICs on two
  // networks reports only the address on the network being balanced.
  return ListOf(c, members, {}, with_ips ? "lbrulevmidip" : "loadbalancerruleinstance",
                [with_ips, network](const Json& vm) {
                  if (!with_ips) return Public(vm);
                  Json ips = Json::array();
                  for (const auto& nic : vm.value("nic", Json::array())) {
                    if (Str(nic, "networkid") == network) ips.push_back(Str(nic, "ipaddress"));
                  }
                  return Json{{"loadbalancerruleinstance", Public(vm)}, {"lbvmipaddresses", ips}};
                });
}

// ---- public IP addresses ------------------------------------------------------------------------

ApiResult<AsyncWork> AssociateIpAddress(Call& c) {
  OSIM_TRY(netid, c.Ref("networkid", "network"));
  OSIM_TRY(vpcid, c.Ref("vpcid", "vpc"));
  OSIM_TRY(projectid, c.Ref("projectid", "project"));
  OSIM_TRY(zoneid, c.Ref("zoneid", "zone"));
  OSIM_TRY(fordisplay, c.Bool("fordisplay"));
  // Exactly one of the two targets must be given. The job later derives the association from it: a
  // network, together with the VPC it belongs to if any, or a VPC alone.
  if (!*netid && !*vpcid) {
    return std::unexpected(ApiError{431, 4350, "One of the parameters networkid or vpcid must be specified"});
  }
  if (*netid && *vpcid) {
    return std::unexpected(ApiError{431, 4350, "Only one of the parameters networkid or vpcid may be specified"});
  }
  std::string zone;
  std::string vpc = vpcid->value_or("");
  std::string network = netid->value_or("");
  if (!network.empty()) {
    Json* n = FindById(c.s.networks, network);
    if (!n) return std::unexpected(Gone(c.cmd, "networkid", network));
    zone = Str(*n, "zoneid");
    // For a network inside a VPC the address is tied to both. For a network outside a VPC this
    // sets vpc to empty, and the VPC members are then not written.
    vpc = Str(*n, "vpcid");
  } else {
    Json* v = FindById(c.s.vpcs, vpc);
    if (!v) return std::unexpected(Gone(c.cmd, "vpcid", vpc));
    zone = Str(*v, "zoneid");
  }
  if (*zoneid && **zoneid != zone) {
    return std::unexpected(ApiError{431, 4350, "The zone does not match the zone of the network or VPC"});
  }
  // Pick the address now so that the first reply can name it.
  std::string chosen;
  // A requested address only has to exist at this point. Whether it is free and in the right zone
  // is left to the job's checks.
  if (auto want = c.Get("ipaddress")) {
    for (const auto& ip : c.s.publicips) {
      if (Str(ip, "ipaddress") == *want) chosen = Str(ip, "id");
    }
    if (chosen.empty()) return std::unexpected(InvalidParam(c.cmd, "ipaddress", *want));
  } else {
    // Without a wish, the first free address of the zone is taken. Addresses in state Allocating
    // are passed over, so one that is held for another request isn't handed out twice.
    for (const auto& ip : c.s.publicips) {
      if (Str(ip, "state") == "Free" && Str(ip, "zoneid") == zone) {
        chosen = Str(ip, "id");
        break;
      }
    }
    if (chosen.empty()) {
      return std::unexpected(ApiError{534, 4310, fmt::format("Insufficient address capacity in zone {}", zone)});
    }
  }
  const Account acct = c.account;
  std::string project = projectid->value_or("");
  AsyncWork w;
  w.instancetype = "IpAddress";
  w.instanceid = chosen;
  w.first = {{"id", chosen}};
  // The check pass expects the address to be Free. The reserve step then sets it to Allocating, so
  // the commit pass has to expect that state instead; with the same test in both passes, a job
  // would be refused because of its own reservation.
  w.work = [=](Cloud::Model& s, bool commit, SysClock::time_point now) -> ApiResult<Json> {
    Json* ip = FindById(s.publicips, chosen);
    if (!ip) return std::unexpected(ApiError{431, 4350, "The public IP address no longer exists"});
    // Checked while Free; done while held for this job.
    if (Str(*ip, "state") != (commit ? "Allocating" : "Free")) {
      return std::unexpected(StateError(fmt::format("IP address {} is already in use", Str(*ip, "ipaddress"))));
    }
    // Matters for an address named by the caller, which was picked without regard to its zone.
    if (Str(*ip, "zoneid") != zone) {
      return std::unexpected(StateError(fmt::format("IP address {} belongs to another zone", Str(*ip, "ipaddress"))));
    }
    if (!commit) return Json::object();
    (*ip)["state"] = "Allocated";
    (*ip)["allocated"] = OxTime(now);
    (*ip)["networkid"] = s.publicnetworkid;
    (*ip)["fordisplay"] = fordisplay->value_or(true);
    // The address takes the caller's account and the requested project. Rules created on it later
    // copy their owner from here through CopyProject.
    SetOwner(s, *ip, acct, project);
    if (!network.empty()) {
      Json* n = FindById(s.networks, network);
      (*ip)["associatednetworkid"] = network;
      (*ip)["associatednetworkname"] = n ? Str(*n, "name") : "";
    }
    // An address acquired for a VPC alone gets no associatednetworkid yet. CreateLoadBalancerRule
    // fills it in with the first rule that uses the address.
    if (!vpc.empty()) {
      (*ip)["vpcid"] = vpc;
      if (Json* v = FindById(s.vpcs, vpc)) (*ip)["vpcname"] = Str(*v, "name");
    }
    return Json{{"ipaddress", Public(*ip)}};
  };
  // Holds the address between the check and the commit. It has to run before the commit, which
  // accepts only an address in state Allocating.
  w.reserve = [chosen](Cloud::Model& s) {
    if (Json* ip = FindById(s.publicips, chosen)) (*ip)["state"] = "Allocating";
  };
  // Gives the address back when the job doesn't complete. The state test keeps it from freeing an
  // address that has already become Allocated.
  w.release = [chosen](Cloud::Model& s) {
    Json* ip = FindById(s.publicips, chosen);
    if (ip && Str(*ip, "state") == "Allocating") (*ip)["state"] = "Free";
  };
  return w;
}

// Removes the members instead of blanking them, so a free address has no owner, association or
// tags. The id, the address text and the zone stay, since AssociateIpAddress needs them to hand
// the address out again.
void FreeAddress(Json& ip) {
  for (const char* k : {"allocated", "account", "domain", "domainid", "projectid", "project",
                        "associatednetworkid", "associatednetworkname", "vpcid", "vpcname", "networkid", "tags"}) {
    ip.erase(k);
  }
  ip["state"] = "Free";
}

ApiResult<AsyncWork> DisassociateIpAddress(Call& c) {
  OSIM_TRY(id, c.RequiredRef("id", "publicip"));
  std::string cmd = c.cmd;
  std::string ipid = *id;
  AsyncWork w;
  w.instancetype = "IpAddress";
  w.instanceid = ipid;
  w.work = [=](Cloud::Model& s, bool commit, SysClock::time_point) -> ApiResult<Json> {
    Json* ip = FindById(s.publicips, ipid);
    // An address that is already free counts as gone, so releasing the same one twice fails the
    // second time.
    if (!ip || Str(*ip, "state") == "Free") return std::unexpected(Gone(cmd, "id", ipid));
    if (Str(*ip, "state") != "Allocated") {
      return std::unexpected(StateError(fmt::format("IP address {} is still being allocated", Str(*ip, "ipaddress"))));
    }
    if (ip->value("issourcenat", false)) {
      return std::unexpected(StateError(fmt::format("Can't release source NAT IP address {}", Str(*ip, "ipaddress"))));
    }
    // Load-balancer rules block the release and have to be deleted first. Firewall rules don't
    // block it; they are removed along with the address below.
    for (const auto& r : s.lbrules) {
      if (Str(r, "publicipid") == ipid) {
        return std::unexpected(StateError(fmt::format(
            "Can't release IP address {}: it is still used by load balancer rule {} ({})", Str(*ip, "ipaddress"),
            Str(r, "name"), Str(r, "id"))));
      }
    }
    if (!commit) return Json::object();
    Json& rules = s.firewallrules;
    // erase returns the iterator to the next rule, so the loop advances only when nothing was
    // erased. Advancing in both cases would skip the rule after each deleted one.
    for (auto it = rules.begin(); it != rules.end();) {
      if (Str(*it, "ipaddressid") == ipid) it = rules.erase(it);
      else ++it;
    }
    FreeAddress(*ip);
    return Success();
  };
  return w;
}

// ---- load-balancer rules ------------------------------------------------------------------------

ApiResult<std::string> Algorithm(Call& c, const std::string& v) {
  // Case is ignored on input and the lower-case form is stored: "RoundRobin" becomes "roundrobin".
  std::string l = Lower(v);
  if (l != "roundrobin" && l != "leastconn" && l != "source") return std::unexpected(InvalidParam(c.cmd, "algorithm", v));
  return l;
}

ApiResult<std::string> LbProtocol(Call& c, const std::string& v) {
  std::string l = Lower(v);
  if (l != "tcp" && l != "udp" && l != "tcp-proxy") return std::unexpected(InvalidParam(c.cmd, "protocol", v));
  return l;
}

// tcp-proxy runs over TCP, so it occupies the same port as tcp. Conflict checks compare families:
// a tcp and a tcp-proxy rule can't share a public port on one address, while a tcp and a udp rule
// can.
std::string ProtocolFamily(const std::string& p) { return p == "tcp-proxy" ? "tcp" : p; }

// The public IP address `ipId` of a job's rule; a job fails when it is not allocated.
ApiResult<Json*> AllocatedIp(Cloud::Model& s, const std::string& ipId) {
  Json* ip = FindById(s.publicips, ipId);
  // An address in state Allocating is refused as well, since its network and owner aren't written
  // yet. The returned pointer leads into the model's array and is valid only while that array
  // isn't restructured.
  if (!ip || Str(*ip, "state") != "Allocated") {
    return std::unexpected(StateError(fmt::format("The public IP address {} is not allocated", ipId)));
  }
  return ip;
}

// Checks the request's own values first and leaves whatever depends on the state of the address,
// the network and the other rules to the job. The first of the checks to fail decides the error,
// so their order is part of the behaviour.
ApiResult<AsyncWork> CreateLoadBalancerRule(Call& c) {
  OSIM_TRY(alg_text, c.Required("algorithm"));
  OSIM_TRY(algorithm, Algorithm(c, *alg_text));
  OSIM_TRY(name, c.Required("name"));
  // c.Int leaves its optional empty for an absent port. Both ports are therefore required here,
  // before they are read with ** further down.
  if (!c.Get("privateport")) return std::unexpected(MissingParam(c.cmd, "privateport"));
  if (!c.Get("publicport")) return std::unexpected(MissingParam(c.cmd, "publicport"));
  OSIM_TRY(privateport, c.Int("privateport", 1, 65535));
  OSIM_TRY(publicport, c.Int("publicport", 1, 65535));
  OSIM_TRY(ipid, c.RequiredRef("publicipid", "publicip"));
  OSIM_TRY(netid, c.Ref("networkid", "network"));
  OSIM_TRY(openfirewall, c.Bool("openfirewall"));
  OSIM_TRY(fordisplay, c.Bool("fordisplay"));
  std::string protocol = "tcp";
  if (auto p = c.Get("protocol")) {
    OSIM_TRY(pr, LbProtocol(c, *p));
    protocol = *pr;
  }
  std::string cidrs;
  if (c.Get("cidrlist")) {
    OSIM_TRY(v, ValidCidrs(c, c.List("cidrlist")));
    cidrs = LbRuleCidrs(*v);
  }
  std::string description = c.Get("description").value_or("");
  // The id is drawn before the job runs, so the first reply can already name the rule.
  std::string id = c.s.NewId("lbrule");
  std::string cmd = c.cmd;
  const Account acct = c.account;
  std::string ruleName = *name, ipId = *ipid, alg = *algorithm;
  int64_t priv = **privateport, pub = **publicport;
  std::string wantNet = netid->value_or("");
  bool display = fordisplay->value_or(true);
  AsyncWork w;
  w.instancetype = "FirewallRule";
  w.instanceid = id;
  w.first = {{"id", id}};
  w.work = [=](Cloud::Model& s, bool commit, SysClock::time_point) -> ApiResult<Json> {
    OSIM_TRY(found, AllocatedIp(s, ipId));
    Json* ip = *found;
    // Without networkid the rule uses the network that the address is associated with. An address
    // acquired for a VPC alone may not have one yet, and then networkid is required.
    std::string network = wantNet.empty() ? Str(*ip, "associatednetworkid") : wantNet;
    if (network.empty()) return std::unexpected(MissingParam(cmd, "networkid"));
    Json* net = FindById(s.networks, network);
    if (!net) return std::unexpected(Gone(cmd, "networkid", network));
    std::string ipVpc = Str(*ip, "vpcid");
    // An address of a VPC can serve any network of the same VPC; an address outside a VPC serves
    // only the network it is associated with. So a VPC address associated with one network is
    // still accepted for another network of that VPC.
    if (!ipVpc.empty() ? Str(*net, "vpcid") != ipVpc : Str(*ip, "associatednetworkid") != network) {
      return std::unexpected(StateError(fmt::format(
          "The public IP address {} is not associated with network {}", Str(*ip, "ipaddress"), network)));
    }
    if (!HasService(*net, "Lb")) {
      return std::unexpected(StateError(fmt::format("Network {} does not support the Lb service", Str(*net, "name"))));
    }
    for (const auto& r : s.lbrules) {
      // Ports are stored as text, hence the conversion. A conflict needs the same address, the
      // same public port and the same protocol family; the private port plays no part.
      if (Str(r, "publicipid") == ipId && Str(r, "publicport") == std::to_string(pub) &&
          ProtocolFamily(Str(r, "protocol")) == ProtocolFamily(protocol)) {
        return std::unexpected(ConflictError(fmt::format(
            "The range specified, {0}-{0}, conflicts with rule {1} which has {0}-{0}", pub, Str(r, "id"))));
      }
    }
    if (!commit) return Json::object();
    Json rule = {{"id", id},
                 {"name", ruleName},
                 {"description", description},
                 {"algorithm", alg},
                 {"privateport", std::to_string(priv)},
                 {"publicport", std::to_string(pub)},
                 {"publicip", Str(*ip, "ipaddress")},
                 {"publicipid", ipId},
                 {"networkid", network},
                 {"protocol", protocol},
                 {"state", "Active"},
                 {"zoneid", Str(*ip, "zoneid")},
                 {"zonename", Str(*ip, "zonename")},
                 {"fordisplay", display},
                 {"tags", Json::array()},
                 {"_members", Json::array()},
                 {"_openfirewall", openfirewall->value_or(false)}};
    if (!cidrs.empty()) rule["cidrlist"] = cidrs;
    // The caller's account is only a default: CopyProject replaces it when the address has an
    // account. The rule thus belongs to the owner of the address, even if somebody else creates
    // it.
    rule["account"] = acct.name;
    CopyProject(rule, *ip);
    // The first rule on a VPC address without a network ties the address to the rule's network.
    // Later rules that leave out networkid then use that network.
    if (!ipVpc.empty() && Str(*ip, "associatednetworkid").empty()) {
      (*ip)["associatednetworkid"] = network;
      (*ip)["associatednetworkname"] = Str(*net, "name");
    }
    s.lbrules.push_back(rule);
    return Json{{"loadbalancer", Public(rule)}};
  };
  return w;
}

ApiResult<AsyncWork> UpdateLoadBalancerRule(Call& c) {
  OSIM_TRY(id, c.RequiredRef("id", "lbrule"));
  OSIM_TRY(fordisplay, c.Bool("fordisplay"));
  // An empty optional means that the parameter wasn't given and the rule keeps its value. A name
  // or description given as empty text is still written.
  std::optional<std::string> algorithm, protocol, cidrs;
  if (auto a = c.Get("algorithm")) {
    OSIM_TRY(v, Algorithm(c, *a));
    algorithm = *v;
  }
  if (auto p = c.Get("protocol")) {
    OSIM_TRY(v, LbProtocol(c, *p));
    protocol = *v;
  }
  // Servers before 4.22 do not know cidrlist here and ignore it.
  if (c.Get("cidrlist") && VersionAtLeast(c.s.version, 4, 22)) {
    OSIM_TRY(v, ValidCidrs(c, c.List("cidrlist")));
    cidrs = LbRuleCidrs(*v);
  }
  auto name = c.Get("name");
  auto description = c.Get("description");
  std::string cmd = c.cmd, ruleId = *id;
  std::optional<bool> display = *fordisplay;
  AsyncWork w;
  w.instancetype = "FirewallRule";
  w.instanceid = ruleId;
  w.first = {{"id", ruleId}};
  w.work = [=](Cloud::Model& s, bool commit, SysClock::time_point) -> ApiResult<Json> {
    Json* rule = FindById(s.lbrules, ruleId);
    if (!rule) return std::unexpected(Gone(cmd, "id", ruleId));
    // A change within the family, such as tcp to tcp-proxy, occupies the same port as before and
    // can't cause a new conflict. For a change from tcp to udp, another rule on the same address
    // and port that is already udp refuses it; the rule itself is left out of the comparison.
    if (protocol && ProtocolFamily(*protocol) != ProtocolFamily(Str(*rule, "protocol"))) {
      for (const auto& r : s.lbrules) {
        if (Str(r, "id") != ruleId && Str(r, "publicipid") == Str(*rule, "publicipid") &&
            Str(r, "publicport") == Str(*rule, "publicport") &&
            ProtocolFamily(Str(r, "protocol")) == ProtocolFamily(*protocol)) {
          return std::unexpected(ConflictError(fmt::format("The protocol change conflicts with rule {}", Str(r, "id"))));
        }
      }
    }
    if (!commit) return Json::object();
    if (algorithm) (*rule)["algorithm"] = *algorithm;
    if (protocol) (*rule)["protocol"] = *protocol;
    if (cidrs) (*rule)["cidrlist"] = *cidrs;
    if (name) (*rule)["name"] = *name;
    if (description) (*rule)["description"] = *description;
    if (display) (*rule)["fordisplay"] = *display;
    return Json{{"loadbalancer", Public(*rule)}};
  };
  return w;
}


ApiResult<std::vector<std::string>> VmIds(Call& c) {
  // An absent parameter and an empty list are reported alike.
  if (!c.Get("virtualmachineids") || c.List("virtualmachineids").empty()) {
    return std::unexpected(MissingParam(c.cmd, "virtualmachineids"));
  }
  auto ids = c.List("virtualmachineids");
  for (const auto& id : ids) {
    // Tests that the id is known as a VM, not that the VM still exists. The job looks the VM up
    // and fails if it is gone.
    auto it = c.s.known.find(id);
    if (it == c.s.known.end() || it->second != "vm") return std::unexpected(InvalidParam(c.cmd, "virtualmachineids", id));
  }
  return ids;
}

// Adds VMs to a rule or removes them from it, with one set of checks for both. The whole list is
// checked before the first change, so one bad VM leaves the membership as it was.
ApiResult<AsyncWork> ChangeMembers(Call& c, bool add) {
  OSIM_TRY(id, c.RequiredRef("id", "lbrule"));
  OSIM_TRY(vms, VmIds(c));
  std::string cmd = c.cmd, ruleId = *id;
  std::vector<std::string> ids = *vms;
  AsyncWork w;
  w.instancetype = "FirewallRule";
  w.instanceid = ruleId;
  w.work = [=](Cloud::Model& s, bool commit, SysClock::time_point) -> ApiResult<Json> {
    Json* rule = FindById(s.lbrules, ruleId);
    if (!rule) return std::unexpected(Gone(cmd, "id", ruleId));
    Json& members = (*rule)["_members"];
    std::set<std::string> current;
    for (const auto& m : members) current.insert(m.get<std::string>());
    // Finds VMs given twice in one request, which are refused. When removing, it also serves as
    // the set of members to drop.
    std::set<std::string> seen;
    for (const auto& vmid : ids) {
      Json* vm = FindById(s.vms, vmid);
      if (!vm) return std::unexpected(Gone(cmd, "virtualmachineids", vmid));
      if (!seen.insert(vmid).second) {
        return std::unexpected(ApiError{431, 4350, fmt::format("VM {} is given more than once", vmid)});
      }
      if (add) {
        if (current.count(vmid)) {
          return std::unexpected(StateError(fmt::format("VM {} is already assigned to load balancer rule {}",
                                                        Str(*vm, "name"), Str(*rule, "name"))));
        }
        // The balancer reaches a VM through the rule's network, so one of its NICs has to be on
        // that network.
        bool onNetwork = false;
        for (const auto& nic : vm->value("nic", Json::array())) {
          if (Str(nic, "networkid") == Str(*rule, "networkid")) onNetwork = true;
        }
        if (!onNetwork) {
          return std::unexpected(StateError(fmt::format("VM {} has no NIC in the network of load balancer rule {}",
                                                        Str(*vm, "name"), Str(*rule, "name"))));
        }
      } else if (!current.count(vmid)) {
        return std::unexpected(StateError(fmt::format("VM {} is not assigned to load balancer rule {}",
                                                      Str(*vm, "name"), Str(*rule, "name"))));
      }
    }
    if (!commit) return Json::object();
    if (add) {
      for (const auto& vmid : ids) members.push_back(vmid);
    } else {
      Json kept = Json::array();
      for (const auto& m : members) {
        if (!seen.count(m.get<std::string>())) kept.push_back(m);
      }
      members = kept;
    }
    return Success();
  };
  return w;
}

// ---- firewall rules ---------------------------------------------------------------------------

ApiResult<std::string> FwProtocol(Call& c, const std::string& v) {
  std::string l = Lower(v);
  if (l != "tcp" && l != "udp" && l != "icmp" && l != "all") return std::unexpected(InvalidParam(c.cmd, "protocol", v));
  return l;
}

ApiResult<AsyncWork> CreateFirewallRule(Call& c) {
  OSIM_TRY(ipid, c.RequiredRef("ipaddressid", "publicip"));
  OSIM_TRY(proto_text, c.Required("protocol"));
  OSIM_TRY(protocol, FwProtocol(c, *proto_text));
  OSIM_TRY(startport, c.Int("startport", 1, 65535));
  OSIM_TRY(endport, c.Int("endport", 1, 65535));
  OSIM_TRY(icmptype, c.Int("icmptype", -1, 255));
  OSIM_TRY(icmpcode, c.Int("icmpcode", -1, 255));
  OSIM_TRY(fordisplay, c.Bool("fordisplay"));
  std::string cidrs = "0.0.0.0/0";
  // An absent cidrlist and an empty one both leave the default, which admits any IPv4 source.
  if (c.Get("cidrlist") && !c.List("cidrlist").empty()) {
    OSIM_TRY(v, ValidCidrs(c, c.List("cidrlist")));
    cidrs = *v;
  }
  // Only tcp and udp have ports. They need a start port, and the end port defaults to it, so a
  // startport of 80 alone gives 80 to 80. For icmp and all the port parameters are ignored and the
  // two values stay 0.
  bool ports = *protocol == "tcp" || *protocol == "udp";
  if (ports && !*startport) return std::unexpected(MissingParam(c.cmd, "startport"));
  int64_t start = ports ? **startport : 0;
  int64_t end = ports ? endport->value_or(start) : 0;
  if (ports && end < start) {
    return std::unexpected(ApiError{431, 4350, "Start port can't be bigger than end port"});
  }
  std::string id = c.s.NewId("firewallrule");
  std::string ipId = *ipid, proto = *protocol;
  int64_t itype = icmptype->value_or(-1), icode = icmpcode->value_or(-1);
  bool display = fordisplay->value_or(true);
  AsyncWork w;
  w.instancetype = "FirewallRule";
  w.instanceid = id;
  w.first = {{"id", id}};
  w.work = [=](Cloud::Model& s, bool commit, SysClock::time_point) -> ApiResult<Json> {
    OSIM_TRY(found, AllocatedIp(s, ipId));
    Json* ip = *found;
    Json* net = FindById(s.networks, Str(*ip, "associatednetworkid"));
    // Firewall rules apply only to addresses outside VPCs whose associated network offers the
    // Firewall service. An address without an associated network is refused too, because net is
    // then null.
    if (!Str(*ip, "vpcid").empty() || !net || !HasService(*net, "Firewall")) {
      return std::unexpected(StateError(fmt::format(
          "Firewall rules are not supported on the network of IP address {}", Str(*ip, "ipaddress"))));
    }
    for (const auto& r : s.firewallrules) {
      if (Str(r, "ipaddressid") != ipId || Str(r, "protocol") != proto) continue;
      // Two ranges overlap when each starts no later than the other ends: an existing 80-90 and a
      // new 90-100 share port 90. Testing !ports first is necessary, because rules without ports
      // have no port members and std::stoll throws on an empty text.
      bool overlap = !ports || (std::stoll(Str(r, "startport")) <= end && start <= std::stoll(Str(r, "endport")));
      // Overlapping ports alone are allowed; a conflict also needs the same set of CIDRs. For icmp
      // and all there are no ports to compare, so the same CIDRs are enough, whatever the ICMP
      // type and code.
      if (overlap && CidrSet(Str(r, "cidrlist")) == CidrSet(cidrs)) {
        return std::unexpected(ConflictError(fmt::format(
            "There is already a firewall rule specified with the same protocol, ports and cidrs: {}", Str(r, "id"))));
      }
    }
    if (!commit) return Json::object();
    Json rule = {{"id", id},
                 {"protocol", proto},
                 {"ipaddressid", ipId},
                 {"ipaddress", Str(*ip, "ipaddress")},
                 {"networkid", Str(*ip, "associatednetworkid")},
                 {"cidrlist", cidrs},
                 {"state", "Active"},
                 {"fordisplay", display},
                 {"traffictype", "Ingress"},
                 {"tags", Json::array()}};
    // Ports are stored as text, and the overlap check above reads them back. The ICMP values
    // remain integers, with -1 when they weren't given.
    if (ports) {
      rule["startport"] = std::to_string(start);
      rule["endport"] = std::to_string(end);
    } else if (proto == "icmp") {
      rule["icmptype"] = itype;
      rule["icmpcode"] = icode;
    }
    CopyProject(rule, *ip);
    s.firewallrules.push_back(rule);
    return Json{{"firewallrule", Public(rule)}};
  };
  return w;
}


// ---- network ACL entries ------------------------------------------------------------------------

ApiResult<AsyncWork> CreateNetworkACL(Call& c) {
  OSIM_TRY(proto_text, c.Required("protocol"));
  std::string proto = Lower(*proto_text);
  if (proto != "tcp" && proto != "udp" && proto != "icmp" && proto != "all") {
    int64_t n = -1;
    // Besides the four names, a protocol number from 0 to 255 is accepted. Converting the number
    // back and comparing the texts refuses other spellings: "6" passes, while "06" and "6x" both
    // parse as 6 but differ from "6".
    if (std::sscanf(proto.c_str(), "%ld", &n) != 1 || n < 0 || n > 255 || std::to_string(n) != proto) {
      return std::unexpected(InvalidParam(c.cmd, "protocol", *proto_text));
    }
  }
  OSIM_TRY(aclid, c.Ref("aclid", "acllist"));
  OSIM_TRY(netid, c.Ref("networkid", "network"));
  OSIM_TRY(startport, c.Int("startport", 0, 65535));
  OSIM_TRY(endport, c.Int("endport", 0, 65535));
  OSIM_TRY(icmptype, c.Int("icmptype", -1, 255));
  OSIM_TRY(icmpcode, c.Int("icmpcode", -1, 255));
  OSIM_TRY(number, c.Int("number", 1, INT32_MAX));
  OSIM_TRY(fordisplay, c.Bool("fordisplay"));
  std::string action = "Allow";
  if (auto a = c.Get("action")) {
    if (EqualsNoCase(*a, "allow")) action = "Allow";
    else if (EqualsNoCase(*a, "deny")) action = "Deny";
    else return std::unexpected(InvalidParam(c.cmd, "action", *a));
  }
  std::string traffic = "Ingress";
  if (auto t = c.Get("traffictype")) {
    if (EqualsNoCase(*t, "ingress")) traffic = "Ingress";
    else if (EqualsNoCase(*t, "egress")) traffic = "Egress";
    else return std::unexpected(InvalidParam(c.cmd, "traffictype", *t));
  }
  std::string cidrs = "0.0.0.0/0";
  if (c.Get("cidrlist") && !c.List("cidrlist").empty()) {
    OSIM_TRY(v, ValidCidrs(c, c.List("cidrlist")));
    cidrs = *v;
  }
  // Either one is enough, since the job can find the ACL list through the network.
  if (!*aclid && !*netid) return std::unexpected(MissingParam(c.cmd, "aclid"));
  bool ports = proto == "tcp" || proto == "udp";
  std::optional<int64_t> start = *startport, end = *endport;
  // Makes sure that end is set whenever start is, which the job relies on when it stores both.
  // Unlike firewall rules, a tcp or udp entry may leave out the ports and then has no port
  // members.
  if (ports && start && !end) end = start;
  if (ports && start && end && *end < *start) {
    return std::unexpected(ApiError{431, 4350, "Start port can't be bigger than end port"});
  }
  std::string id = c.s.NewId("aclitem");
  std::string wantAcl = aclid->value_or(""), network = netid->value_or("");
  std::optional<int64_t> num = *number;
  int64_t itype = icmptype->value_or(-1), icode = icmpcode->value_or(-1);
  bool display = fordisplay->value_or(true);
  std::string reason = c.Get("reason").value_or("");
  AsyncWork w;
  w.instancetype = "NetworkAcl";
  w.instanceid = id;
  w.first = {{"id", id}};
  w.work = [=](Cloud::Model& s, bool commit, SysClock::time_point) -> ApiResult<Json> {
    std::string acl = wantAcl;
    if (!network.empty()) {
      Json* net = FindById(s.networks, network);
      if (!net || !HasService(*net, "NetworkACL")) {
        return std::unexpected(StateError(fmt::format("Network {} does not support network ACLs", network)));
      }
      // A network alone selects its own ACL list. If a list is given as well, the two have to
      // agree, so that the entry doesn't end up in a list the network doesn't use.
      if (acl.empty()) acl = Str(*net, "aclid");
      else if (Str(*net, "aclid") != acl) {
        return std::unexpected(StateError("The network ACL list is not the list of the given network"));
      }
    }
    Json* list = FindById(s.acllists, acl);
    if (!list) return std::unexpected(ApiError{431, 4350, fmt::format("Unable to find network ACL list {}", acl)});
    // A list without a VPC counts as a default list and can't be changed.
    if (Str(*list, "vpcid").empty()) {
      return std::unexpected(StateError("Default ACL cannot be modified"));
    }
    // Numbers are unique within a list, across both traffic directions. Without a requested number
    // the entry goes after the highest one: a list with 10 and 20 gives 21, gaps aren't filled,
    // and an empty list starts at 1.
    int64_t next = 1;
    for (const auto& item : s.aclitems) {
      if (Str(item, "aclid") != acl) continue;
      int64_t n = Num(item, "number");
      if (num && n == *num) {
        return std::unexpected(ConflictError(fmt::format("ACL item with number {} already exists in ACL {}", n, acl)));
      }
      next = std::max(next, n + 1);
    }
    if (!commit) return Json::object();
    Json item = {{"id", id},
                 {"aclid", acl},
                 {"aclname", Str(*list, "name")},
                 {"action", action},
                 {"cidrlist", cidrs},
                 {"protocol", proto},
                 {"traffictype", traffic},
                 {"number", num.value_or(next)},
                 {"state", "Active"},
                 {"fordisplay", display},
                 {"reason", reason},
                 {"tags", Json::array()}};
    if (ports && start) {
      item["startport"] = std::to_string(*start);
      item["endport"] = std::to_string(*end);
    }
    if (proto == "icmp") {
      item["icmptype"] = itype;
      item["icmpcode"] = icode;
    }
    s.aclitems.push_back(item);
    return Json{{"networkacl", Public(item)}};
  };
  return w;
}


// ---- volumes --------------------------------------------------------------------------------

void Detach(Json& v) {
  // Removes everything that AttachVolume recorded about the VM. The missing virtualmachineid is
  // what marks a volume as detached, so afterwards it can be attached again or deleted. Its state
  // isn't touched.
  for (const char* k : {"virtualmachineid", "vmname", "vmdisplayname", "vmstate", "vmtype", "deviceid", "attached"}) {
    v.erase(k);
  }
}

ApiResult<AsyncWork> CreateVolume(Call& c) {
  OSIM_TRY(zoneid, c.Ref("zoneid", "zone"));
  OSIM_TRY(offeringid, c.Ref("diskofferingid", "diskoffering"));
  OSIM_TRY(snapshotid, c.Ref("snapshotid", "snapshot"));
  OSIM_TRY(projectid, c.Ref("projectid", "project"));
  // The size is in GiB. The upper limit of 2^20 GiB comes to 2^50 bytes, so the conversion to
  // bytes can't overflow.
  OSIM_TRY(size, c.Int("size", 1, int64_t{1} << 20));
  OSIM_TRY(display, c.Bool("displayvolume"));
  if (c.Get("virtualmachineid")) {
    return std::unexpected(ApiError{431, 4350, "Creating a volume attached to a VM is not supported here"});
  }
  std::string zone, offering;
  int64_t bytes = 0;
  std::string snapshot = snapshotid->value_or("");
  // A snapshot decides the zone and the offering, and zoneid and diskofferingid from the request
  // aren't used. The volume can't be smaller than the snapshot's source: with a 20 GiB snapshot, a
  // size of 10 gives 20 GiB and a size of 50 gives 50 GiB.
  if (!snapshot.empty()) {
    Json* snap = FindById(c.s.snapshots, snapshot);
    if (!snap) return std::unexpected(Gone(c.cmd, "snapshotid", snapshot));
    zone = Str(*snap, "zoneid");
    offering = Str(*snap, "_diskofferingid");
    bytes = std::max(Num(*snap, "virtualsize"), size->value_or(0) * kGiB);
  } else {
    if (!*zoneid) return std::unexpected(MissingParam(c.cmd, "zoneid"));
    if (!*offeringid) return std::unexpected(MissingParam(c.cmd, "diskofferingid"));
    zone = **zoneid;
    offering = **offeringid;
    Json* off = FindById(c.s.diskofferings, offering);
    if (!off) return std::unexpected(Gone(c.cmd, "diskofferingid", offering));
    // A customized offering has no size of its own and needs one from the request. A fixed one
    // brings its size, and a request that names one too is refused.
    if (off->value("iscustomized", false)) {
      if (!*size) return std::unexpected(ApiError{431, 4350, "This disk offering requires a custom size specified"});
      bytes = **size * kGiB;
    } else {
      if (*size) return std::unexpected(ApiError{431, 4350, "This disk offering does not allow custom size"});
      bytes = Num(*off, "disksize") * kGiB;
    }
  }
  std::string id = c.s.NewId("volume");
  std::string name = c.Get("name").value_or("");
  if (name.empty()) name = "vol-" + id.substr(0, 8);
  std::string project = projectid->value_or("");
  const Account acct = c.account;
  bool displayed = display->value_or(true);
  AsyncWork w;
  w.instancetype = "Volume";
  w.instanceid = id;
  w.first = {{"id", id}};
  w.work = [=](Cloud::Model& s, bool commit, SysClock::time_point now) -> ApiResult<Json> {
    Json* z = FindById(s.zones, zone);
    Json* off = FindById(s.diskofferings, offering);
    if (!z) return std::unexpected(ApiError{431, 4350, fmt::format("Unable to find zone {}", zone)});
    if (!snapshot.empty() && !FindById(s.snapshots, snapshot)) {
      return std::unexpected(ApiError{431, 4350, fmt::format("Unable to find snapshot {}", snapshot)});
    }
    if (!commit) return Json::object();
    // A new empty volume is Allocated and becomes Ready when it is attached. One made from a
    // snapshot already has its data and starts as Ready. AttachVolume and ResizeVolume accept both
    // states.
    Json v = {{"id", id},
              {"name", name},
              {"zoneid", zone},
              {"zonename", Str(*z, "name")},
              {"type", "DATADISK"},
              {"size", bytes},
              {"state", snapshot.empty() ? "Allocated" : "Ready"},
              {"created", OxTime(now)},
              {"storagetype", "shared"},
              {"provisioningtype", "thin"},
              {"hypervisor", "KVM"},
              {"destroyed", false},
              {"isextractable", true},
              {"displayvolume", displayed},
              {"quiescevm", false},
              {"supportsstoragesnapshot", false},
              {"tags", Json::array()}};
    // A volume made from a snapshot may have no offering, or one that has been removed since. It
    // is then created without the offering members.
    if (off) {
      v["diskofferingid"] = offering;
      v["diskofferingname"] = Str(*off, "name");
      v["diskofferingdisplaytext"] = Str(*off, "displaytext");
    }
    if (!snapshot.empty()) v["snapshotid"] = snapshot;
    SetOwner(s, v, acct, project);
    s.volumes.push_back(v);
    return Json{{"volume", Public(v)}};
  };
  return w;
}

// Runs directly on the model and replies at once, without a job, so its checks need no second
// pass. An attached volume has to be detached first, and a root volume can't be deleted at all.
ApiResult<Json> DeleteVolume(Call& c) {
  OSIM_TRY(id, c.RequiredRef("id", "volume"));
  Json* v = FindById(c.s.volumes, *id);
  if (!v) return std::unexpected(Gone(c.cmd, "id", *id));
  if (Str(*v, "type") == "ROOT") return std::unexpected(StateError("Root volumes cannot be deleted"));
  if (!Str(*v, "virtualmachineid").empty()) {
    return std::unexpected(StateError("Please specify a volume that is not attached to any VM."));
  }
  EraseById(c.s.volumes, *id);
  // Synchronous success replies carry their flag as text.
  return Json{{"success", "true"}};
}

// Returns the lowest free number from 1 up, leaving out 3: with 1 and 2 in use it gives 4. There
// is no upper limit here, so the caller has to check that the result is usable.
int64_t NextDeviceId(const Cloud::Model& s, const std::string& vmid) {
  std::set<int64_t> used;
  for (const auto& v : s.volumes) {
    if (Str(v, "virtualmachineid") == vmid) used.insert(Num(v, "deviceid"));
  }
  for (int64_t d = 1;; ++d) {
    if (d == 3) continue;  // taken by the CD-ROM drive
    if (!used.count(d)) return d;
  }
}

ApiResult<AsyncWork> AttachVolume(Call& c) {
  OSIM_TRY(id, c.RequiredRef("id", "volume"));
  OSIM_TRY(vmid, c.RequiredRef("virtualmachineid", "vm"));
  OSIM_TRY(deviceid, c.Int("deviceid", 1, 15));
  std::string cmd = c.cmd, volId = *id, vmId = *vmid;
  std::optional<int64_t> wantDevice = *deviceid;
  AsyncWork w;
  w.instancetype = "Volume";
  w.instanceid = volId;
  w.first = {{"id", volId}};
  w.work = [=](Cloud::Model& s, bool commit, SysClock::time_point now) -> ApiResult<Json> {
    Json* v = FindById(s.volumes, volId);
    if (!v) return std::unexpected(Gone(cmd, "id", volId));
    Json* vm = FindById(s.vms, vmId);
    if (!vm) return std::unexpected(Gone(cmd, "virtualmachineid", vmId));
    if (!Str(*v, "virtualmachineid").empty()) {
      return std::unexpected(StateError(fmt::format("Volume {} is already attached to VM {}", volId,
                                                    Str(*v, "virtualmachineid"))));
    }
    if (Str(*v, "state") != "Allocated" && Str(*v, "state") != "Ready") {
      return std::unexpected(StateError(fmt::format("Volume {} is in state {} and cannot be attached", volId,
                                                    Str(*v, "state"))));
    }
    if (Str(*vm, "zoneid") != Str(*v, "zoneid")) {
      return std::unexpected(StateError("The volume and the VM are in different zones"));
    }
    // The automatic choice is made in any case but counts only without a requested device id. A
    // requested one must be unused on this VM. An automatic one above 15, the largest id a request
    // may name, means that the VM is full.
    int64_t device = NextDeviceId(s, vmId);
    if (wantDevice) {
      for (const auto& o : s.volumes) {
        if (Str(o, "virtualmachineid") == vmId && Num(o, "deviceid") == *wantDevice) {
          return std::unexpected(StateError(fmt::format("Device id {} is in use on VM {}", *wantDevice, vmId)));
        }
      }
      device = *wantDevice;
    } else if (device > 15) {
      return std::unexpected(StateError(fmt::format("VM {} has no free device id", vmId)));
    }
    if (!commit) return Json::object();
    (*v)["virtualmachineid"] = vmId;
    (*v)["vmname"] = Str(*vm, "name");
    (*v)["vmdisplayname"] = Str(*vm, "displayname");
    (*v)["vmstate"] = Str(*vm, "state");
    (*v)["vmtype"] = "User";
    (*v)["deviceid"] = device;
    (*v)["attached"] = OxTime(now);
    (*v)["state"] = "Ready";
    return Json{{"volume", Public(*v)}};
  };
  return w;
}

ApiResult<AsyncWork> DetachVolume(Call& c) {
  OSIM_TRY(id, c.Ref("id", "volume"));
  OSIM_TRY(vmid, c.Ref("virtualmachineid", "vm"));
  OSIM_TRY(deviceid, c.Int("deviceid", 0, 15));
  std::string volId;
  // The volume is named by its id, or by a VM and a device id together; if both are given, the id
  // wins. The pair is resolved now and the job keeps the resulting volume id.
  if (*id) {
    volId = **id;
  } else if (*vmid && *deviceid) {
    for (const auto& v : c.s.volumes) {
      if (Str(v, "virtualmachineid") == **vmid && Num(v, "deviceid") == **deviceid) volId = Str(v, "id");
    }
    if (volId.empty()) return std::unexpected(ApiError{431, 4350, "No volume is attached at that device id"});
  } else {
    return std::unexpected(MissingParam(c.cmd, "id"));
  }
  std::string cmd = c.cmd;
  AsyncWork w;
  w.instancetype = "Volume";
  w.instanceid = volId;
  w.first = {{"id", volId}};
  w.work = [=](Cloud::Model& s, bool commit, SysClock::time_point) -> ApiResult<Json> {
    Json* v = FindById(s.volumes, volId);
    if (!v) return std::unexpected(Gone(cmd, "id", volId));
    // Checked again in the job because the volume may have been detached since the request.
    // Without this, a second detach would report success.
    if (Str(*v, "virtualmachineid").empty()) {
      return std::unexpected(StateError(fmt::format("Volume {} is not attached to any VM", volId)));
    }
    if (Str(*v, "type") == "ROOT") return std::unexpected(StateError("Root volumes cannot be detached"));
    if (!commit) return Json::object();
    Detach(*v);
    return Json{{"volume", Public(*v)}};
  };
  return w;
}

ApiResult<AsyncWork> ResizeVolume(Call& c) {
  OSIM_TRY(id, c.RequiredRef("id", "volume"));
  OSIM_TRY(size, c.Int("size", 1, int64_t{1} << 20));
  OSIM_TRY(offeringid, c.Ref("diskofferingid", "diskoffering"));
  OSIM_TRY(shrinkok, c.Bool("shrinkok"));
  if (!*size && !*offeringid) return std::unexpected(MissingParam(c.cmd, "size"));
  std::string cmd = c.cmd, volId = *id;
  std::optional<int64_t> gib = *size;
  std::string offering = offeringid->value_or("");
  bool shrink = shrinkok->value_or(false);
  AsyncWork w;
  w.instancetype = "Volume";
  w.instanceid = volId;
  w.first = {{"id", volId}};
  w.work = [=](Cloud::Model& s, bool commit, SysClock::time_point) -> ApiResult<Json> {
    Json* v = FindById(s.volumes, volId);
    if (!v) return std::unexpected(Gone(cmd, "id", volId));
    if (Str(*v, "state") != "Allocated" && Str(*v, "state") != "Ready") {
      return std::unexpected(StateError(fmt::format("Volume {} is in state {} and cannot be resized", volId,
                                                    Str(*v, "state"))));
    }
    int64_t bytes = Num(*v, "size");
    Json* off = offering.empty() ? nullptr : FindById(s.diskofferings, offering);
    // A requested size has priority over the offering. Without one, a fixed offering sets its own
    // size, while a customized offering leaves the present size as it is.
    if (gib) bytes = *gib * kGiB;
    else if (off && !off->value("iscustomized", false)) bytes = Num(*off, "disksize") * kGiB;
    // Keeping the same size is no shrinking and passes. The check also covers a change of
    // offering: going from 50 GiB to a fixed offering of 20 GiB needs shrinkok.
    if (bytes < Num(*v, "size") && !shrink) {
      return std::unexpected(ApiError{431, 4350, fmt::format(
          "Going from existing size of {} to size of {} would shrink the volume. Need to sign off by supplying "
          "the shrinkok parameter with value of true.", Num(*v, "size"), bytes)});
    }
    if (!commit) return Json::object();
    (*v)["size"] = bytes;
    if (off) {
      (*v)["diskofferingid"] = offering;
      (*v)["diskofferingname"] = Str(*off, "name");
    }
    return Json{{"volume", Public(*v)}};
  };
  return w;
}

// ---- snapshots ------------------------------------------------------------------------------

// The snapshot is listed from the request on, "BackingUp" while its job runs and "BackedUp"
// once the job is done; a failed job removes it, or leaves it in the plan's failed state.
ApiResult<AsyncWork> CreateSnapshot(Call& c) {
  OSIM_TRY(volid, c.RequiredRef("volumeid", "volume"));
  std::string cmd = c.cmd, volId = *volid;
  std::string id = c.s.NewId("snapshot");
  std::string name = c.Get("name").value_or("");
  const Account acct = c.account;
  // Kept from the request, so the snapshot's creation time and generated name show when it was
  // asked for and not when its job ran.
  const SysClock::time_point requested = c.now;
  AsyncWork w;
  w.instancetype = "Snapshot";
  w.instanceid = id;
  w.first = {{"id", id}};
  // Enters the snapshot into the model ahead of the commit. Volume values are copied here, so the
  // snapshot keeps them when the volume is later resized or deleted. If the volume is already
  // gone, nothing is entered.
  w.reserve = [=](Cloud::Model& s) {
    Json* v = FindById(s.volumes, volId);
    if (!v) return;
    std::string snapName = name;
    // The default name joins the VM name, the volume name and a 14-digit UTC time stamp with
    // underscores. A volume that isn't attached has "detached" in place of the VM name.
    if (snapName.empty()) {
      std::time_t tt = SysClock::to_time_t(requested);
      std::tm tm{};
      gmtime_r(&tt, &tm);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
      std::string vm = Str(*v, "vmname");
      snapName = fmt::format("{}_{}_{}", vm.empty() ? "detached" : vm, Str(*v, "name"), stamp);
    }
    // virtualsize and _diskofferingid are what CreateVolume reads when it makes a volume from this
    // snapshot; virtualsize is in bytes, like the volume's size.
    Json snap = {{"id", id},
                 {"name", snapName},
                 {"volumeid", volId},
                 {"volumename", Str(*v, "name")},
                 {"volumetype", Str(*v, "type")},
                 {"volumestate", Str(*v, "state")},
                 {"zoneid", Str(*v, "zoneid")},
                 {"zonename", Str(*v, "zonename")},
                 {"virtualsize", Num(*v, "size")},
                 {"physicalsize", Num(*v, "size")},
                 {"created", OxTime(requested)},
                 {"state", "BackingUp"},
                 {"snapshottype", "MANUAL"},
                 {"intervaltype", "MANUAL"},
                 {"locationtype", "PRIMARY"},
                 {"revertable", true},
                 {"tags", Json::array()},
                 {"_diskofferingid", Str(*v, "diskofferingid")}};
    snap["account"] = acct.name;
    CopyProject(snap, *v);
    s.snapshots.push_back(snap);
  };
  // Undoes the reserve step by removing the entry. If the reserve step entered nothing, this does
  // nothing.
  w.release = [id](Cloud::Model& s) { EraseById(s.snapshots, id); };
  w.mark = [id](Cloud::Model& s, const std::string& state) {
    if (Json* snap = FindById(s.snapshots, id)) (*snap)["state"] = state;
  };
  w.work = [=](Cloud::Model& s, bool commit, SysClock::time_point) -> ApiResult<Json> {
    if (!FindById(s.volumes, volId)) return std::unexpected(Gone(cmd, "volumeid", volId));
    // The check pass has to stop before the snapshot is looked up, since the reserve step enters
    // it only afterwards. In the commit pass a missing entry means that it was deleted in the
    // meantime.
    if (!commit) return Json::object();
    Json* snap = FindById(s.snapshots, id);
    if (!snap) return std::unexpected(ApiError{530, 9999, fmt::format("Snapshot {} was removed while backing up", id)});
    (*snap)["state"] = "BackedUp";
    return Json{{"snapshot", Public(*snap)}};
  };
  return w;
}


// Deletion of one resource by id, as a job: the id must name a resource of `kind`; a
// resource gone by the time the job runs fails the job.
struct DeleteSpec {
  Json Cloud::Model::*collection;
  const char* kind;
  const char* instancetype;  // the job's instance type
};

// Returns the job that deletes the resource. The pointer to member is copied out of the spec, so
// the job depends on neither the spec nor the call and looks the resource up in the model it is
// given.
ApiResult<AsyncWork> DeleteById(Call& c, const DeleteSpec& spec) {
  OSIM_TRY(id, c.RequiredRef("id", spec.kind));
  std::string cmd = c.cmd, resourceId = *id;
  auto collection = spec.collection;
  AsyncWork w;
  w.instancetype = spec.instancetype;
  w.instanceid = resourceId;
  w.work = [=](Cloud::Model& s, bool commit, SysClock::time_point) -> ApiResult<Json> {
    if (!FindById(s.*collection, resourceId)) return std::unexpected(Gone(cmd, "id", resourceId));
    // The check pass gets the same success reply but deletes nothing.
    if (commit) EraseById(s.*collection, resourceId);
    return Success();
  };
  return w;
}

// The deletions that need no checks beyond the resource's existence. Volumes have their own
// handler, DeleteVolume, because their type and attachment matter and they are deleted without a
// job. The table is static, since the handlers keep references to its entries.
const std::vector<std::pair<const char*, DeleteSpec>>& DeleteSpecs() {
  using M = Cloud::Model;
  static const std::vector<std::pair<const char*, DeleteSpec>> specs{
      {"deleteloadbalancerrule", {&M::lbrules, "lbrule", "FirewallRule"}},
      {"deletefirewallrule", {&M::firewallrules, "firewallrule", "FirewallRule"}},
      {"deletenetworkacl", {&M::aclitems, "aclitem", "NetworkAcl"}},
      {"deletesnapshot", {&M::snapshots, "snapshot", "Snapshot"}},
  };
  return specs;
}

CommandTable BuildTable() {
  CommandTable t;
  for (const auto& [command, spec] : ListSpecs()) {
    // Captures a reference to the table's entry, not a copy. That holds because the tables are
    // static and outlive the handlers. Sync handlers return the reply itself; async ones return
    // the work of a job.
    t.sync[command] = [&spec = spec](Call& c) { return ListBy(c, spec); };
  }
  // An alias for the same listing. It has to come after the loop, because before it the copied
  // handler would be empty.
  t.sync["listmanagementserversmetrics"] = t.sync["listmanagementservers"];
  for (const auto& [command, spec] : DeleteSpecs()) {
    t.async[command] = [&spec = spec](Call& c) { return DeleteById(c, spec); };
  }
  t.sync["listnetworkacls"] = ListNetworkACLs;
  t.sync["listpublicipaddresses"] = ListPublicIpAddresses;
  t.sync["listloadbalancerruleinstances"] = ListLoadBalancerRuleInstances;
  t.sync["deletevolume"] = DeleteVolume;
  t.async["associateipaddress"] = AssociateIpAddress;
  t.async["disassociateipaddress"] = DisassociateIpAddress;
  t.async["createloadbalancerrule"] = CreateLoadBalancerRule;
  t.async["updateloadbalancerrule"] = UpdateLoadBalancerRule;
  t.async["assigntoloadbalancerrule"] = [](Call& c) { return ChangeMembers(c, true); };
  t.async["removefromloadbalancerrule"] = [](Call& c) { return ChangeMembers(c, false); };
  t.async["createfirewallrule"] = CreateFirewallRule;
  t.async["createnetworkacl"] = CreateNetworkACL;
  t.sync["listtags"] = ListTags;
  t.async["createtags"] = [](Call& c) { return ChangeTags(c, true); };
  t.async["deletetags"] = [](Call& c) { return ChangeTags(c, false); };
  t.async["createvolume"] = CreateVolume;
  t.async["attachvolume"] = AttachVolume;
  t.async["detachvolume"] = DetachVolume;
  t.async["resizevolume"] = ResizeVolume;
  t.async["createsnapshot"] = CreateSnapshot;
  return t;
}

}  // namespace

// The table is built on the first call and shared by later ones. Initialization of a local static
// is thread-safe, and the table is const, so callers can keep the reference. Its keys are lower
// case, so a command name has to be lowered before it is looked up.
const CommandTable& Commands() {
  static const CommandTable table = BuildTable();
  return table;
}

}  // namespace ombrix_sim
