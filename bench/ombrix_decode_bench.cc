// Reply decoding and request signing of the Ombrix client.
//
// Decodes a listVirtualMachines reply of 10,000 VMs (two NICs, tags, a security group, an
// affinity group and the usual fields each) into the typed records, and the same bytes
// through a nlohmann-json DOM into the same records as the reference; prints MB/s, ns per VM
// and the ratio, first with the allocator's defaults, then with the heap kept between rounds.
// Then times encoding and signing of a 20-parameter request.
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ombrix/ombrix.h"

namespace {

using namespace ombrix;
using SteadyClock = std::chrono::steady_clock;

std::string MakeVM(int i) {
  const int a = i % 250, b = (i / 250) % 250;
  return fmt::format(
      R"({{"id":"5c2b1e9a-0d4f-4c3b-9a8e-{:012d}","name":"node-{}","displayname":"node-{}",)"
      R"("account":"admin","domainid":"0e2f4a6c-1b3d-4e5f-8a9b-0c1d2e3f4a5b","domain":"ROOT",)"
      R"("created":"2026-03-01T09:05:00+0000","state":"Running","haenable":false,"groupid":"g-1",)"
      R"("zoneid":"z-1","zonename":"zone-one","hostid":"h-7","hostname":"host-7",)"
      R"("templateid":"t-1","templatename":"ubuntu-22.04","templatedisplaytext":"Ubuntu 22.04",)"
      R"("passwordenabled":false,"serviceofferingid":"so-1","serviceofferingname":"Medium",)"
      R"("cpunumber":4,"cpuspeed":2000,"memory":8192,"cpuused":"12%","networkkbsread":{},)"
      R"("networkkbswrite":{},"diskkbsread":1024,"diskkbswrite":2048,"diskioread":17,"diskiowrite":19,)"
      R"("guestosid":"os-1","rootdeviceid":0,"rootdevicetype":"ROOT","ostypeid":"os-1",)"
      R"("hypervisor":"KVM","instancename":"i-2-{}-VM","isdynamicallyscalable":true,)"
      R"("details":{{"cpuOvercommitRatio":"2.0","rootDiskController":"virtio"}},)"
      R"("securitygroup":[{{"id":"sg-1","name":"default","ingressrule":[{{"ruleid":"r1","protocol":"tcp",)"
      R"("startport":22,"endport":22,"cidr":"0.0.0.0/0"}}],"egressrule":[],"tags":[]}}],)"
      R"("affinitygroup":[{{"id":"ag-1","name":"spread","type":"host anti-affinity"}}],)"
      R"("nic":[{{"id":"n-{}-0","networkid":"net-1","networkname":"guest","netmask":"255.255.255.0",)"
      R"("gateway":"10.1.1.1","ipaddress":"10.1.{}.{}","isolationuri":"vlan://100","broadcasturi":"vlan://100",)"
      R"("traffictype":"Guest","type":"Isolated","isdefault":true,"macaddress":"02:00:11:22:33:44",)"
      R"("deviceid":"0","mtu":1500,"secondaryip":[]}},)"
      R"({{"id":"n-{}-1","networkid":"net-2","networkname":"storage","netmask":"255.255.0.0",)"
      R"("gateway":"172.16.0.1","ipaddress":"172.16.{}.{}","traffictype":"Guest","type":"Shared",)"
      R"("isdefault":false,"macaddress":"02:00:11:22:33:45","deviceid":"1","mtu":9000,)"
      R"("secondaryip":[{{"id":"s-1","ipaddress":"172.16.200.{}"}}]}}],)"
      R"("tags":[{{"key":"cluster","value":"prod","resourcetype":"UserVm","resourceid":"x","account":"admin"}},)"
      R"({{"key":"role","value":"worker","resourcetype":"UserVm","resourceid":"x","account":"admin"}}],)"
      R"("icon":{{"base64image":"aGVsbG8="}},"jobid":"","jobstatus":0,"lastupdated":"2026-03-01T09:05:00+0000",)"
      R"("userdataid":"","userdataname":"","vnfnics":[],"readonlydetails":"","arch":"x86_64"}})",
      i, i, i, i, i, b, a, i, b, a, a, 1000 + i, 2000 + i);
}

std::string MakeReply(int n) {
  std::string s =
      R"({"listvirtualmachinesresponse":{"count":)" + std::to_string(n) + R"(,"virtualmachine":[)";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += MakeVM(i);
  }
  return s + "]}}";
}

// The reference: a nlohmann DOM, walked with the same descriptor tables into the same records.
bool FromDom(const nlohmann::json& j, void* rec, const detail::RecordDesc& d);

bool FieldFromDom(const nlohmann::json& v, void* m, const detail::FieldDesc& f) {
  using detail::Kind;
  if (v.is_null()) return f.kind != Kind::kUuid;
  switch (f.kind) {
    case Kind::kString:
      if (!v.is_string()) return false;
      *static_cast<std::string*>(m) = v.get_ref<const std::string&>();
      return true;
    case Kind::kBool:
      if (!v.is_boolean()) return false;
      *static_cast<bool*>(m) = v.get<bool>();
      return true;
    case Kind::kInt:
      if (!v.is_number_integer()) return false;
      *static_cast<std::int64_t*>(m) = v.get<std::int64_t>();
      return true;
    case Kind::kFloat:
      if (!v.is_number()) return false;
      *static_cast<double*>(m) = v.get<double>();
      return true;
    case Kind::kStringList: {
      if (!v.is_array()) return false;
      auto& out = *static_cast<std::vector<std::string>*>(m);
      out.clear();
      for (const auto& e : v) {
        if (!e.is_string() && !e.is_null()) return false;
        out.push_back(e.is_null() ? "" : e.get<std::string>());
      }
      return true;
    }
    case Kind::kMap: {
      if (!v.is_object()) return false;
      auto& out = *static_cast<StringMap*>(m);
      for (const auto& [k, e] : v.items()) {
        if (!e.is_string()) return false;
        out[k] = e.get<std::string>();
      }
      return true;
    }
    case Kind::kAny:
      *static_cast<Any*>(m) = v;
      return true;
    case Kind::kList: {
      if (!v.is_array()) return false;
      f.clear(m);
      if (f.reserve) f.reserve(m, v.size());
      for (const auto& e : v) {
        if (!FromDom(e, f.grow(m), f.sub())) return false;
      }
      return true;
    }
    case Kind::kRecord:
      return FromDom(v, m, f.sub());
    default:
      return false;
  }
}

bool FromDom(const nlohmann::json& j, void* rec, const detail::RecordDesc& d) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  for (const auto& [k, v] : j.items()) {
    int idx = d.Find(k, -1);
    if (idx < 0) continue;
    const auto& f = d.fields[static_cast<std::size_t>(idx)];
    if (!FieldFromDom(v, f.addr(rec), f)) return false;
  }
  return true;
}

template <class F>
double BestSeconds(int rounds, F f) {
  double best = 1e100;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = SteadyClock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(SteadyClock::now() - t0).count());
  }
  return best;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "ombrix_decode_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Figures {
  double ours, ref;
};

Figures DecodeBoth(const std::string& body, int vms, std::size_t& checked) {
  Figures f;
  f.ours = BestSeconds(5, [&] {
    auto inner = getRawValue(body);
    if (!inner) Die(inner.error().Message());
    ListVirtualMachinesResponse list;
    auto st = Unmarshal(*inner, list);
    if (!st) Die("decoding failed: " + st.error().Message());
    if (list.VirtualMachines.size() != static_cast<std::size_t>(vms) ||
        list.VirtualMachines[7].Nic.size() != 2)
      Die("wrong shape");
    checked += list.VirtualMachines.back().Nic[1].Secondaryip.size();
  });
  f.ref = BestSeconds(5, [&] {
    auto dom = nlohmann::json::parse(body);
    const auto& inner = dom.begin().value();
    ListVirtualMachinesResponse list;
    if (!FromDom(inner, &list, DescOf<ListVirtualMachinesResponse>()))
      Die("reference decoding failed");
    if (list.VirtualMachines.size() != static_cast<std::size_t>(vms)) Die("reference: wrong shape");
    checked += list.VirtualMachines.back().Nic[1].Secondaryip.size();
  });
  return f;
}

void Print(const char* heading, const Figures& f, double mb, int vms, bool goal) {
  std::printf("%s\n", heading);
  std::printf("  on-demand reader + tables : %8.1f MB/s  %8.0f ns/VM\n", mb / f.ours,
              f.ours * 1e9 / vms);
  std::printf("  nlohmann DOM (reference)  : %8.1f MB/s  %8.0f ns/VM\n", mb / f.ref,
              f.ref * 1e9 / vms);
  std::printf("  ratio                     : %8.2fx%s\n", f.ref / f.ours,
              goal ? " (goal: at least 5x)" : "");
}

}  // namespace

int main() {
  const int kVMs = 10000;
  const std::string body = MakeReply(kVMs);
  const double mb = static_cast<double>(body.size()) / 1e6;
  std::printf("listVirtualMachines reply: %d VMs, %.1f MB\n", kVMs, mb);

  std::size_t checked = 0;
  // With the allocator's defaults every round hands the freed heap back to the kernel and
  // faults it in again; both paths pay that, so it narrows the ratio. A long-running process
  // keeps its heap: the second figure measures decoding on a warm heap.
  Print("heap returned to the kernel after each round (allocator defaults):",
        DecodeBoth(body, kVMs, checked), mb, kVMs, false);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  Print("heap kept between rounds (as in a long-running process):", DecodeBoth(body, kVMs, checked),
        mb, kVMs, true);

  // A 20-parameter request through its parameter record, the canonical text and the signature.
  auto client = NewAsyncClient("http://127.0.0.1:1/client/api", "api-key", "secret-key", false);
  auto p = client->VirtualMachine->NewDeployVirtualMachineParams("so-1", "t-1", "z-1");
  p.SetName("node one");
  p.SetDisplayname("Node * one + ~ ü");
  p.SetAccount("admin");
  p.SetDomainid("0e2f4a6c-1b3d-4e5f-8a9b-0c1d2e3f4a5b");
  p.SetNetworkids({"net-1", "net-2"});
  p.SetKeypair("kp");
  p.SetUserdata("I2Nsb3VkLWNvbmZpZwpwYWNrYWdlczogW2N1cmxdCg==");
  p.SetStartvm(true);
  p.SetHostid("h-7");
  p.SetGroup("workers");
  p.SetHypervisor("KVM");
  p.SetRootdisksize(50);
  p.SetDetails({{"cpuNumber", "4"}, {"memory", "8192"}});
  p.SetAffinitygroupids({"ag-1"});
  p.SetIpaddress("10.1.1.20");
  p.SetBootmode("LEGACY");
  p.SetDynamicscalingenabled(true);
  const int kSigns = 20000;
  std::size_t sink = 0, params = 0;
  double sign = BestSeconds(3, [&] {
    for (int i = 0; i < kSigns; ++i) {
      Values req = p.toURLValues();
      SetValue(req, "apiKey", "api-key");
      SetValue(req, "command", "deployVirtualMachine");
      SetValue(req, "response", "json");
      params = req.size();
      std::string sig = Sign("secret-key", ToLowerASCII(EncodeValues(req)));
      std::string q = EncodeQuery(req) + "&signature=" + QueryEscape(sig);
      sink += q.size();
    }
  });
  std::printf("request with %zu parameters, encode and sign: %.0f ns/request\n", params,
              sign * 1e9 / kSigns);
  return (checked > 0 && sink > 0) ? 0 : 1;
}
