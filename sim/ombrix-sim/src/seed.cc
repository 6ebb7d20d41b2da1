// Seeding the model from a JSON document, and dumping it.
#include <fmt/format.h>

#include "model.h"

namespace ombrix_sim {

namespace {

// Turns a seed document into the collections of the cloud model, and turns a model back into JSON
// for inspection. LoadSeed wraps Load, which walks the seed section by section and reports
// problems by throwing; the wrapper turns these into a failed Status. Sections refer to each other
// by id or name and are resolved against what is already loaded, so their order in Load is a
// dependency order: accounts and projects, then zones, offerings, VPCs, ACL lists, networks,
// public IPs and VMs. The order of members in the seed itself does not matter. DumpState only
// reads the model.
constexpr int64_t kGiB = int64_t{1} << 30;

// Absent and null both give def, but a present empty string is returned as it is and does not fall
// back. Another type throws rather than being converted, so a number written where a name belongs
// fails the load.
std::string Text(const Json& o, const char* key, const std::string& def = {}) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return def;
  if (!it->is_string()) throw std::runtime_error(fmt::format("member {} must be a string", key));
  return it->get<std::string>();
}

// A reference by id or by name into a collection; empty gives nullptr.
Json* Resolve(Json& collection, const std::string& ref, const char* what) {
  if (ref.empty()) return nullptr;
  for (auto& o : collection) {
    // The first entry that matches by id or by name wins, so with duplicate names the one loaded
    // earlier is used.
    if (o.value("id", "") == ref || o.value("name", "") == ref) return &o;
  }
  // A reference that is given but matches nothing is an error, unlike an empty one; callers that
  // need a target must also test for nullptr.
  throw std::runtime_error(fmt::format("unknown {} {:?}", what, ref));
}

// Keeps an id given in the seed, which lets clients rely on fixed ids, and makes a new one
// otherwise.
std::string IdOf(Cloud::Model& s, const Json& o, const std::string& kind) {
  std::string id = Text(o, "id");
  if (id.empty()) return s.NewId(kind);
  // The registry is shared by all kinds, so a zone and a VM with the same id clash too.
  if (s.known.count(id)) throw std::runtime_error(fmt::format("duplicate id {}", id));
  s.Remember(id, kind);
  return id;
}

// Checks the shape of a whole section before its first entry is used, so the loops in Load can
// look up members without testing for objects. An absent or null section counts as empty.
Json Array(const Json& seed, const char* key) {
  auto it = seed.find(key);
  if (it == seed.end() || it->is_null()) return Json::array();
  if (!it->is_array()) throw std::runtime_error(fmt::format("{} must be an array", key));
  for (const auto& e : *it) {
    if (!e.is_object()) throw std::runtime_error(fmt::format("entries of {} must be objects", key));
  }
  return *it;
}

// Gives the object to the first account, whatever other accounts the seed lists, so the account
// list must not be empty. Without a project the two project members are left out rather than set
// to empty text, and code that copies them tests for their presence.
void Owner(Cloud::Model& s, Json& o, const std::string& project) {
  const Account& a = s.accounts.front();
  o["account"] = a.name;
  o["domain"] = a.domain;
  o["domainid"] = a.domainid;
  if (Json* p = Resolve(s.projects, project, "project")) {
    o["projectid"] = (*p)["id"];
    o["project"] = (*p)["name"];
  }
}

// Appends to the model as it goes and does not roll back: after a throw, the sections read so far
// remain in s. A new section must come after those it refers to and before those that refer to it.
void Load(Cloud::Model& s, const Json& seed, SysClock::time_point now) {
  if (!seed.is_object()) throw std::runtime_error("the seed must be a JSON object");
  const std::string created = OxTime(now);
  // Passing the current value as the default keeps the model's built-in version when the seed
  // names none. The management servers below copy it, so it has to be set first.
  s.version = Text(seed, "version", s.version);

  for (const auto& a : Array(seed, "accounts")) {
    Account acct;
    acct.name = Text(a, "name", "admin");
    acct.domain = Text(a, "domain", "ROOT");
    acct.apikey = Text(a, "apikey");
    acct.secretkey = Text(a, "secretkey");
    if (acct.apikey.empty() || acct.secretkey.empty()) {
      throw std::runtime_error(fmt::format("account {} needs apikey and secretkey", acct.name));
    }
    acct.id = IdOf(s, a, "account");
    acct.userid = s.NewId("user");
    acct.domainid = Text(a, "domainid");
    // A domainid from the seed is taken without the duplicate check of IdOf, so several accounts
    // can share a domain by giving the same one. Left out, each account gets a new id even if the
    // domain names are equal.
    if (acct.domainid.empty()) acct.domainid = s.NewId("domain");
    if (auto r = a.find("refusedcommands"); r != a.end() && !r->is_null()) {
      if (!r->is_array()) throw std::runtime_error("refusedcommands must be an array");
      for (const auto& c : *r) {
        if (!c.is_string()) throw std::runtime_error("entries of refusedcommands must be command words");
        // Lower-cased because command words are compared in lower case; the seed may use any case.
        acct.refused.insert(Lower(c.get<std::string>()));
      }
    }
    s.accounts.push_back(acct);
  }
  // Owner takes the front of this list, so an empty one has to stop the load here.
  if (s.accounts.empty()) throw std::runtime_error("the seed needs at least one account");

  Json servers = Array(seed, "managementservers");
  // An explicit empty array gets this default server as well as an absent section.
  if (servers.empty()) servers.push_back({{"name", "management-server-1"}, {"ipaddress", "127.0.0.1"}});
  for (const auto& m : servers) {
    s.msservers.push_back({{"id", IdOf(s, m, "managementserver")},
                           {"name", Text(m, "name", "management-server")},
                           {"ipaddress", Text(m, "ipaddress", "127.0.0.1")},
                           {"serviceip", Text(m, "ipaddress", "127.0.0.1")},
                           {"version", s.version},
                           {"state", "Up"},
                           {"osdistribution", "Linux"},
                           {"javadistribution", "OpenJDK"},
                           {"dbislocal", true},
                           {"usageislocal", true},
                           {"lastserverstart", created}});
  }
  for (const auto& p : Array(seed, "projects")) {
    Json project = {{"id", IdOf(s, p, "project")}, {"name", Text(p, "name")},
                    {"displaytext", Text(p, "displaytext", Text(p, "name"))},
                    {"state", "Active"}, {"created", created}};
    // A project belongs to the account but not to another project, hence the empty reference.
    Owner(s, project, "");
    s.projects.push_back(project);
  }
  for (const auto& z : Array(seed, "zones")) {
    s.zones.push_back({{"id", IdOf(s, z, "zone")},
                       {"name", Text(z, "name")},
                       {"allocationstate", Text(z, "allocationstate", "Enabled")},
                       {"networktype", "Advanced"},
                       {"dhcpprovider", "VirtualRouter"},
                       {"localstorageenabled", false},
                       {"securitygroupsenabled", false},
                       {"tags", Json::array()}});
  }
  // Later sections fall back on the first zone when an entry names none, so zones[0] must exist
  // from here on.
  if (s.zones.empty()) throw std::runtime_error("the seed needs at least one zone");
  for (const auto& d : Array(seed, "diskofferings")) {
    Json o = {{"id", IdOf(s, d, "diskoffering")},
              {"name", Text(d, "name")},
              {"displaytext", Text(d, "displaytext", Text(d, "name"))},
              {"disksize", d.value("disksize", int64_t{0})},
              {"iscustomized", d.value("iscustomized", false)},
              {"storagetype", "shared"},
              {"provisioningtype", "thin"},
              {"state", "Active"},
              {"created", created}};
    // An offering without a zone carries no zoneid member at all.
    if (Json* z = Resolve(s.zones, Text(d, "zone"), "zone")) o["zoneid"] = (*z)["id"];
    // A fixed-size offering must state its size: with neither member given, iscustomized is false
    // and disksize is 0, and the load fails. With iscustomized true, a disksize of 0 is accepted.
    if (!o["iscustomized"].get<bool>() && o["disksize"].get<int64_t>() <= 0) {
      throw std::runtime_error(fmt::format("disk offering {} needs a disksize or iscustomized", Text(d, "name")));
    }
    s.diskofferings.push_back(o);
  }
  for (const auto& o : Array(seed, "serviceofferings")) {
    s.serviceofferings.push_back({{"id", IdOf(s, o, "serviceoffering")},
                                  {"name", Text(o, "name")},
                                  {"displaytext", Text(o, "displaytext", Text(o, "name"))},
                                  {"cpunumber", o.value("cpunumber", 2)},
                                  {"memory", o.value("memory", 4096)}});
  }
  // This id has no entry in s.networks; it serves as the networkid of allocated public IPs.
  s.publicnetworkid = s.NewId("network-public");
  // Added before the seeded lists so that networks can refer to them by name, and so that these
  // two win if a seeded list has the same name. Their empty vpcid tells them apart from seeded
  // lists, which belong to a VPC.
  for (const char* name : {"default_allow", "default_deny"}) {
    s.acllists.push_back({{"id", s.NewId("acllist")},
                          {"name", name},
                          {"description", std::string(name) == "default_allow" ? "Default Network ACL Allow All"
                                                                               : "Default Network ACL Deny All"},
                          {"vpcid", ""},
                          {"fordisplay", true}});
  }
  for (const auto& v : Array(seed, "vpcs")) {
    Json* z = Resolve(s.zones, Text(v, "zone", s.zones[0]["name"]), "zone");
    Json vpc = {{"id", IdOf(s, v, "vpc")}, {"name", Text(v, "name")}, {"cidr", Text(v, "cidr", "10.0.0.0/16")},
                {"zoneid", (*z)["id"]}, {"zonename", (*z)["name"]}, {"state", "Enabled"}};
    Owner(s, vpc, Text(v, "project"));
    s.vpcs.push_back(vpc);
  }
  for (const auto& a : Array(seed, "acllists")) {
    Json* vpc = Resolve(s.vpcs, Text(a, "vpc"), "vpc");
    // Resolve gives nullptr only for an empty reference, so this catches a missing vpc; an unknown
    // one has already thrown.
    if (!vpc) throw std::runtime_error(fmt::format("ACL list {} needs a vpc", Text(a, "name")));
    s.acllists.push_back({{"id", IdOf(s, a, "acllist")},
                          {"name", Text(a, "name")},
                          {"description", Text(a, "description", Text(a, "name"))},
                          {"vpcid", (*vpc)["id"]},
                          {"vpcname", (*vpc)["name"]},
                          {"fordisplay", true}});
  }
  for (const auto& n : Array(seed, "networks")) {
    Json* z = Resolve(s.zones, Text(n, "zone", s.zones[0]["name"]), "zone");
    std::string cidr = Text(n, "cidr", "10.1.1.0/24");
    Json services = Json::array();
    // The default applies only when the member is absent; an explicit empty array makes a network
    // with no services. An entry that is not a string throws, which fails the load.
    for (const auto& svc : n.value("services", Json::array({"Dhcp", "Dns", "Firewall", "Lb", "SourceNat"}))) {
      services.push_back({{"name", svc.get<std::string>()}, {"provider", Json::array({{{"name", "VirtualRouter"}}})}});
    }
    Json net = {{"id", IdOf(s, n, "network")},
                {"name", Text(n, "name")},
                {"displaytext", Text(n, "displaytext", Text(n, "name"))},
                {"zoneid", (*z)["id"]},
                {"zonename", (*z)["name"]},
                {"cidr", cidr},
                {"gateway", Text(n, "gateway")},
                {"netmask", Text(n, "netmask", "255.255.255.0")},
                {"type", Text(n, "type", "Isolated")},
                {"traffictype", "Guest"},
                {"state", "Implemented"},
                {"service", services},
                {"created", created},
                {"tags", Json::array()}};
    // Only a network inside a VPC gets an ACL list; for others the acl member is not even read.
    // The presence of vpcid on the stored network is what the public IP and NIC steps below test.
    if (Json* vpc = Resolve(s.vpcs, Text(n, "vpc"), "vpc")) {
      net["vpcid"] = (*vpc)["id"];
      net["vpcname"] = (*vpc)["name"];
      Json* acl = Resolve(s.acllists, Text(n, "acl", "default_allow"), "ACL list");
      net["aclid"] = (*acl)["id"];
      net["aclname"] = (*acl)["name"];
    }
    Owner(s, net, Text(n, "project"));
    s.networks.push_back(net);
  }
  for (const auto& p : Array(seed, "publicips")) {
    Json* z = Resolve(s.zones, Text(p, "zone", s.zones[0]["name"]), "zone");
    Json ip = {{"id", IdOf(s, p, "publicip")},
               {"ipaddress", Text(p, "ipaddress")},
               {"zoneid", (*z)["id"]},
               {"zonename", (*z)["name"]},
               {"state", "Free"},
               {"issourcenat", false},
               {"isstaticnat", false},
               {"issystem", false},
               {"isportable", false},
               {"forvirtualnetwork", true},
               {"fordisplay", true},
               {"vlanname", "vlan://untagged"},
               {"tags", Json::array()}};
    if (Text(p, "ipaddress").empty()) throw std::runtime_error("public IPs need an ipaddress");
    // Without sourcenat the address stays Free, with no owner and no network. Naming a network
    // makes it that network's allocated source NAT address.
    if (Json* net = Resolve(s.networks, Text(p, "sourcenat"), "network")) {
      ip["state"] = "Allocated";
      ip["issourcenat"] = true;
      ip["allocated"] = created;
      ip["networkid"] = s.publicnetworkid;
      ip["associatednetworkid"] = (*net)["id"];
      ip["associatednetworkname"] = (*net)["name"];
      // In a VPC the address serves the VPC as a whole and not the one network named in the seed,
      // so the link to that network is taken back and vpcid is set in its place.
      if (net->contains("vpcid")) {
        ip["vpcid"] = (*net)["vpcid"];
        ip["associatednetworkid"] = "";
        ip.erase("associatednetworkname");
      }
      // Ownership is copied from the network, so the address lands in the same project; members
      // the network lacks stay absent here too.
      for (const char* k : {"account", "domain", "domainid", "projectid", "project"}) {
        if (net->contains(k)) ip[k] = (*net)[k];
      }
    }
    s.publicips.push_back(ip);
  }
  // Counts VMs from 1 in seed order and feeds the generated names and MAC addresses. The second VM
  // becomes i-2-2-VM with volume ROOT-2, and its first two NICs get 02:00:00:00:02:00 and
  // 02:00:00:00:02:01.
  int vmIndex = 0;
  for (const auto& v : Array(seed, "vms")) {
    ++vmIndex;
    Json* z = Resolve(s.zones, Text(v, "zone", s.zones[0]["name"]), "zone");
    std::string name = Text(v, "name");
    Json vm = {{"id", IdOf(s, v, "vm")},
               {"name", name},
               {"displayname", Text(v, "displayname", name)},
               {"instancename", fmt::format("i-2-{}-VM", vmIndex)},
               {"hostname", Text(v, "hostname", "kvm-host-1")},
               {"zoneid", (*z)["id"]},
               {"zonename", (*z)["name"]},
               {"state", Text(v, "state", "Running")},
               {"hypervisor", "KVM"},
               {"haenable", false},
               {"ostypeid", Text(v, "ostypeid", "ba1f2d31-0000-4000-8000-000000000001")},
               {"osdisplayname", "Ubuntu 22.04 LTS"},
               {"created", created},
               {"securitygroup", Json::array()},
               {"affinitygroup", Json::array()},
               {"tags", Json::array()}};
    // Without a service offering the VM has none of these four members, so readers must not assume
    // cpunumber or memory.
    if (Json* so = Resolve(s.serviceofferings, Text(v, "serviceoffering"), "service offering")) {
      vm["serviceofferingid"] = (*so)["id"];
      vm["serviceofferingname"] = (*so)["name"];
      vm["cpunumber"] = (*so)["cpunumber"];
      vm["memory"] = (*so)["memory"];
    }
    Owner(s, vm, Text(v, "project"));
    Json nics = Json::array();
    int dev = 0;
    for (const auto& n : v.value("nics", Json::array())) {
      Json* net = Resolve(s.networks, Text(n, "network"), "network");
      if (!net) throw std::runtime_error(fmt::format("a NIC of VM {} needs a network", name));
      // Network name, netmask, gateway and type are copied into the NIC at load time; a later
      // change to the network does not reach them by itself.
      Json nic = {{"id", s.NewId("nic")},
                  {"networkid", (*net)["id"]},
                  {"networkname", (*net)["name"]},
                  {"ipaddress", Text(n, "ipaddress")},
                  {"netmask", (*net)["netmask"]},
                  {"gateway", (*net)["gateway"]},
                  {"isdefault", dev == 0},
                  {"macaddress", fmt::format("02:00:00:00:{:02x}:{:02x}", vmIndex & 0xff, dev)},
                  {"traffictype", "Guest"},
                  {"type", (*net)["type"]},
                  {"deviceid", std::to_string(dev)},
                  {"secondaryip", Json::array()}};
      if (net->contains("vpcid")) {
        nic["vpcid"] = (*net)["vpcid"];
        nic["vpcname"] = (*net)["vpcname"];
      }
      // The first NIC listed is the default one, and its address doubles as the VM's own. A VM
      // without NICs gets an empty nic array and no ipaddress.
      if (dev == 0) vm["ipaddress"] = Text(n, "ipaddress");
      nics.push_back(nic);
      ++dev;
    }
    vm["nic"] = nics;
    // Stored as plain text: the address is not looked up in s.publicips, and no entry there
    // changes state.
    if (auto pip = Text(v, "publicip"); !pip.empty()) vm["publicip"] = pip;
    // Each VM gets a root volume of its own, linked by virtualmachineid, with the name and state
    // the VM has at this moment. The size is in bytes: 8 * 2^30 = 8589934592.
    Json root = {{"id", s.NewId("volume")},
                 {"name", fmt::format("ROOT-{}", vmIndex)},
                 {"type", "ROOT"},
                 {"deviceid", 0},
                 {"virtualmachineid", vm["id"]},
                 {"vmname", name},
                 {"vmdisplayname", vm["displayname"]},
                 {"vmstate", vm["state"]},
                 {"state", "Ready"},
                 {"size", 8 * kGiB},
                 {"zoneid", (*z)["id"]},
                 {"zonename", (*z)["name"]},
                 {"storagetype", "shared"},
                 {"provisioningtype", "thin"},
                 {"hypervisor", "KVM"},
                 {"destroyed", false},
                 {"created", created},
                 {"attached", created},
                 {"tags", Json::array()}};
    // Runs after Owner has filled in the VM, so the volume shares its account and project.
    for (const char* k : {"account", "domain", "domainid", "projectid", "project"}) {
      if (vm.contains(k)) root[k] = vm[k];
    }
    s.vms.push_back(vm);
    s.volumes.push_back(root);
  }
}

}  // namespace

base::Status LoadSeed(Cloud::Model& s, const Json& seed, SysClock::time_point now) {
  try {
    Load(s, seed, now);
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("bad seed: {}", e.what()));
  }
  return base::Ok();
}

Json DumpState(const Cloud::Model& s) {
  Json accounts = Json::array();
  for (const auto& a : s.accounts) {
    // The secret key never leaves the server.
    accounts.push_back({{"id", a.id}, {"name", a.name}, {"domain", a.domain}, {"domainid", a.domainid},
                        {"apikey", a.apikey}, {"refusedcommands", a.refused}});
  }
  Json jobs = Json::array();
  // The map is sorted by job id, so jobs appear in id order and not in the order they were
  // created; s.job_order holds that.
  for (const auto& [id, j] : s.jobs) {
    jobs.push_back({{"jobid", id}, {"command", j.command}, {"jobstatus", j.status},
                    {"jobinstancetype", j.instancetype}, {"jobinstanceid", j.instanceid},
                    {"pending_polls", j.pending_polls}, {"never_finish", j.never_finish}});
  }
  // Collections are written as stored, under the same names Load uses for its sections, but with
  // the generated members included. Because each element is a pair that starts with a string, the
  // braces build an object and not an array.
  return {{"version", s.version},
          {"accounts", accounts},
          {"managementservers", s.msservers},
          {"projects", s.projects},
          {"zones", s.zones},
          {"diskofferings", s.diskofferings},
          {"serviceofferings", s.serviceofferings},
          {"vpcs", s.vpcs},
          {"acllists", s.acllists},
          {"aclitems", s.aclitems},
          {"networks", s.networks},
          {"publicips", s.publicips},
          {"vms", s.vms},
          {"lbrules", s.lbrules},
          {"firewallrules", s.firewallrules},
          {"volumes", s.volumes},
          {"snapshots", s.snapshots},
          {"jobs", jobs}};
}

}  // namespace ombrix_sim
