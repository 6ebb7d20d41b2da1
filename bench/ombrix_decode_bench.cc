// Reply decoding and request signing of the Ombrix client.
//
// Decodes two listVirtualMachines replies of 10,000 VMs into the typed records: the usual
// shape (two NICs, tags, a security group, an affinity group and the usual members each) and
// a wide one (every VirtualMachine member, long texts, eight NICs, ten tags). For each it
// prints MB/s and ns per VM of the client's decoder (unwrapping included) on 1, 2, 4 and 8
// threads, of the public road (getRawValue on a reply the caller keeps, or on the reply handed
// over, then Unmarshal of its value), of the table-driven reference decoder, and of a
// nlohmann-json DOM walked into the same records; the ratio; and the peak heap while decoding (records included), counted by the
// allocator replacement below. The records are destroyed outside the timed part. Then it times
// encoding and signing of a 20-parameter request.
#include <fmt/format.h>
#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ombrix/ombrix.h"

// Heap statistics. Every allocation of the program goes through these; while counting is on,
// each block records the bytes the allocator hands out for it (its usable size), and the
// running total and its peak cover the blocks allocated while counting, until they are freed.
// Off, a block costs one flag test and no shared write, so the timed runs on several threads
// do not contend on the counters. A header in front of each block holds its counted size;
// its 16 bytes are not counted (glibc's chunk sizes step by 16, so the usable size of a block
// less the header is what the block would get without it).
namespace heap {
constexpr std::size_t kHeader = 16;
struct Head {
  std::size_t counted;  // bytes counted for the block, 0 when allocated while not counting
  std::size_t offset;   // from the start of the allocator's block to the caller's
};
std::atomic<bool> counting{false};
std::atomic<std::size_t> current{0}, peak{0};

void* Finish(void* raw, std::size_t offset) {
  if (!raw) return nullptr;
  char* user = static_cast<char*>(raw) + offset;
  Head* h = reinterpret_cast<Head*>(user - kHeader);
  h->offset = offset;
  h->counted = 0;
  if (counting.load(std::memory_order_relaxed)) {
    h->counted = malloc_usable_size(raw) - offset;
    const std::size_t now = current.fetch_add(h->counted) + h->counted;
    std::size_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  return user;
}
void* Alloc(std::size_t n) { return Finish(std::malloc(n + kHeader), kHeader); }
void* AllocAligned(std::size_t n, std::align_val_t a) {
  const std::size_t al = std::max(static_cast<std::size_t>(a), kHeader);
  return Finish(std::aligned_alloc(al, (n + al + al - 1) / al * al), al);
}
void Free(void* p) {
  if (!p) return;
  Head* h = reinterpret_cast<Head*>(static_cast<char*>(p) - kHeader);
  if (h->counted) current.fetch_sub(h->counted);
  std::free(static_cast<char*>(p) - h->offset);
}
// Counts the blocks allocated from now on, with a new peak; the peak of what they hold at
// once is Peak() until Stop().
void Start() {
  current.store(0);
  peak.store(0);
  counting.store(true);
}
void Stop() { counting.store(false); }
std::size_t Peak() { return peak.load(); }
std::size_t Current() { return current.load(); }
// The bytes counted for the block at `p` (0 when it was allocated while not counting).
std::size_t SizeOf(const void* p) {
  return reinterpret_cast<const Head*>(static_cast<const char*>(p) - kHeader)->counted;
}
}  // namespace heap

void* operator new(std::size_t n) {
  if (void* p = heap::Alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return heap::Alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return heap::Alloc(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = heap::AllocAligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { heap::Free(p); }
void operator delete[](void* p) noexcept { heap::Free(p); }
void operator delete(void* p, std::size_t) noexcept { heap::Free(p); }
void operator delete[](void* p, std::size_t) noexcept { heap::Free(p); }
void operator delete(void* p, std::align_val_t) noexcept { heap::Free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { heap::Free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { heap::Free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { heap::Free(p); }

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

// A text of `len` characters and more; every fourth one holds escapes and non-ASCII letters.
std::string LongText(std::string_view key, int i, std::size_t len) {
  std::string s = fmt::format("{}-{}-", key, i);
  if ((i + static_cast<int>(key.size())) % 4 == 0) s += R"(\"quoted\" \u00e9t\u00e9 line\n)";
  while (s.size() < len) s += " lorem ipsum dolor sit amet";
  return s;
}

// Every member of the record `d` describes, by kind; lists of records hold `items(key)` ones.
void WideObject(std::string& out, const detail::RecordDesc& d, int i, int level) {
  using detail::Kind;
  auto items = [&](std::string_view key) -> int {
    if (key == "nic") return 8;
    if (key == "tags") return level == 0 ? 10 : 1;
    if (key == "ingressrule" || key == "egressrule") return 2;
    return 2;
  };
  out += '{';
  bool first = true;
  for (const auto& f : d.fields) {
    if (!first) out += ',';
    first = false;
    out += fmt::format("\"{}\":", f.key);
    const std::size_t len = level == 0 ? 96 : 24;
    switch (f.kind) {
      case Kind::kString: out += '"' + LongText(f.key, i, len) + '"'; break;
      case Kind::kBool: out += (i + f.key.size()) % 2 ? "true" : "false"; break;
      case Kind::kInt: out += std::to_string(static_cast<long long>(i) * 1000003 + f.key.size()); break;
      case Kind::kFloat: out += "2.5"; break;
      case Kind::kStringList:
        out += fmt::format(R"(["{}","{}","{}","{}"])", LongText(f.key, i, 40), LongText(f.key, i + 1, 40),
                           LongText(f.key, i + 2, 40), LongText(f.key, i + 3, 40));
        break;
      case Kind::kMap:
        out += '{';
        for (int k = 0; k < 6; ++k) out += fmt::format(R"({}"key{}":"{}")", k ? "," : "", k, LongText(f.key, k, 40));
        out += '}';
        break;
      case Kind::kAny: out += R"({"base64image":"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==","n":[1,2]})"; break;
      case Kind::kAnyList: out += fmt::format(R"(["vm-{}",{},"vm-{}"])", i, i, i + 1); break;
      case Kind::kList: {
        out += '[';
        for (int k = 0, n = items(f.key); k < n; ++k) {
          if (k) out += ',';
          WideObject(out, f.sub(), i * 16 + k, level + 1);
        }
        out += ']';
        break;
      }
      default: out += "null"; break;
    }
  }
  out += '}';
}

std::string MakeReply(int n, bool wide) {
  std::string s =
      R"({"listvirtualmachinesresponse":{"count":)" + std::to_string(n) + R"(,"virtualmachine":[)";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    if (wide) {
      WideObject(s, DescOf<VirtualMachine>(), i, 0);
    } else {
      s += MakeVM(i);
    }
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
      *static_cast<ombrix::Text*>(m) = v.get_ref<const std::string&>();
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
    case Kind::kAnyList: {
      if (!v.is_array()) return false;
      auto& out = *static_cast<std::vector<Any>*>(m);
      out.assign(v.begin(), v.end());
      return true;
    }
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

// One decoding of `body` into a list reply, timed; the records are destroyed after the clock
// stops. With `peak`, the heap is counted (see heap above): `peak` gets the most the blocks
// allocated while decoding held at once (the records among them), `records` what they hold
// at the end (the records alone). The reply text, held before the decoding starts, is not
// counted.
template <class Decode>
double TimeOnce(const std::string& body, int vms, Decode decode, std::size_t* peak = nullptr,
                std::size_t* records = nullptr) {
  auto list = std::make_unique<ListVirtualMachinesResponse>();
  std::string owned = body;  // as the transport hands it over
  if (peak) heap::Start();
  auto t0 = SteadyClock::now();
  decode(owned, *list);
  const double s = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  if (peak) {
    heap::Stop();
    *peak = heap::Peak();
    if (records) *records = heap::Current();
  }
  if (list->VirtualMachines.size() != static_cast<std::size_t>(vms) ||
      list->VirtualMachines[7].Nic.size() < 2) {
    Die("wrong shape");
  }
  list.reset();
  return s;
}

// The best time of `rounds` runs of `step` on a fresh copy of `body`.
template <class Step>
double BestStep(int rounds, const std::string& body, Step step) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    std::string owned = body;
    auto t0 = SteadyClock::now();
    step(owned);
    best = std::min(best, std::chrono::duration<double>(SteadyClock::now() - t0).count());
  }
  return best;
}

// The best and the median of `rounds` timed decodings.
struct Times {
  double best, median;
};

template <class Decode>
Times Best(int rounds, const std::string& body, int vms, Decode decode) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) t.push_back(TimeOnce(body, vms, decode));
  std::sort(t.begin(), t.end());
  return {t.front(), t[t.size() / 2]};
}

// Three roads timed in turn, round after round, so that a slower spell of a shared machine
// falls on all of them alike.
template <class A, class B, class C>
std::array<Times, 3> BestInTurn(int rounds, const std::string& body, int vms, A a, B b, C c) {
  std::array<std::vector<double>, 3> t;
  for (int i = 0; i < rounds; ++i) {
    t[0].push_back(TimeOnce(body, vms, a));
    t[1].push_back(TimeOnce(body, vms, b));
    t[2].push_back(TimeOnce(body, vms, c));
  }
  std::array<Times, 3> out;
  for (int k = 0; k < 3; ++k) {
    std::sort(t[k].begin(), t[k].end());
    out[k] = {t[k].front(), t[k][t[k].size() / 2]};
  }
  return out;
}

// The client's path for a synchronous reply: the reply text as the transport hands it over.
void Client(std::string& body, ListVirtualMachinesResponse& list) {
  auto reset = [](void* r) { *static_cast<ListVirtualMachinesResponse*>(r) = {}; };
  auto st = detail::DecodeReply(body, &list, DescOf<ListVirtualMachinesResponse>(), reset);
  if (!st) Die("decoding failed: " + st.error().Message());
}

// The public road: getRawValue on the reply text, then Unmarshal of the value it views.
void Public(std::string& body, ListVirtualMachinesResponse& list) {
  auto inner = getRawValue(body);
  if (!inner) Die(inner.error().Message());
  auto st = Unmarshal(*inner, list);
  if (!st) Die("decoding failed: " + st.error().Message());
}

// The public road with the reply text handed over: its value takes the text's place.
void PublicInPlace(std::string& body, ListVirtualMachinesResponse& list) {
  auto inner = getRawValue(std::move(body));
  if (!inner) Die(inner.error().Message());
  auto st = Unmarshal(*inner, list);
  if (!st) Die("decoding failed: " + st.error().Message());
}

// The previous path: the unwrapped value copied out, then the table-driven decoder.
void TableDriven(std::string& body, ListVirtualMachinesResponse& list) {
  auto inner = detail::RawValueReference(body);
  if (!inner) Die(inner.error().Message());
  auto st = detail::DecodeRecordReference(*inner, &list, DescOf<ListVirtualMachinesResponse>());
  if (!st) Die("reference decoding failed: " + st.error().Message());
}

void Dom(std::string& body, ListVirtualMachinesResponse& list) {
  auto dom = nlohmann::json::parse(body);
  if (!FromDom(dom.begin().value(), &list, DescOf<ListVirtualMachinesResponse>())) {
    Die("DOM decoding failed");
  }
}

// Where the records' heap goes, walked by their descriptions: the record structs themselves
// (by type, as many as the lists hold), texts too long for the strings' own buffer, room that
// lists hold beyond their items, and the rest (maps, any-values, lists of texts).
struct Use {
  std::map<std::string, double> structs;
  std::map<const detail::RecordDesc*, std::size_t> stride;
  double texts = 0, slack = 0;
};

void CountText(const std::string& s, Use& u) {
  if (s.capacity() > 15) u.texts += static_cast<double>(heap::SizeOf(s.data()));
}
void CountText(const ombrix::Text& s, Use& u) {
  if (!s.IsInline()) u.texts += static_cast<double>(heap::SizeOf(s.data()));
}

void Walk(const void* rec, const detail::RecordDesc& d, Use& u) {
  using detail::Kind;
  for (const auto& f : d.fields) {
    const void* m = f.addr(const_cast<void*>(rec));
    switch (f.kind) {
      case Kind::kString: CountText(*static_cast<const ombrix::Text*>(m), u); break;
      case Kind::kRaw: CountText(*static_cast<const std::string*>(m), u); break;
      case Kind::kUuid: CountText(static_cast<const UUID*>(m)->String(), u); break;
      case Kind::kStringList:
        for (const auto& t : *static_cast<const std::vector<std::string>*>(m)) CountText(t, u);
        break;
      case Kind::kRecord: Walk(m, f.sub(), u); break;
      case Kind::kOptRecord:
        if (const void* o = f.item(m, 0)) Walk(o, f.sub(), u);
        break;
      case Kind::kList: {
        const void* first = f.item(m, 0);
        if (!first) break;
        std::size_t n = 1;
        while (f.item(m, n)) ++n;
        std::size_t& stride = u.stride[&f.sub()];
        if (n >= 2) stride = static_cast<std::size_t>(static_cast<const char*>(f.item(m, 1)) -
                                                      static_cast<const char*>(first));
        const std::size_t one = stride ? stride : heap::SizeOf(first);
        u.structs[std::string(f.sub().name)] += static_cast<double>(n * one);
        u.slack += static_cast<double>(heap::SizeOf(first)) - static_cast<double>(n * one);
        for (std::size_t i = 0; i < n; ++i) Walk(f.item(m, i), f.sub(), u);
        break;
      }
      default: break;
    }
  }
}

void WhereTheHeapGoes(const std::string& body) {
  SetDecodeThreads(1);
  auto list = std::make_unique<ListVirtualMachinesResponse>();
  std::string owned = body;
  heap::Start();
  Client(owned, *list);
  heap::Stop();
  const double total = static_cast<double>(heap::Current());
  Use u;
  Walk(list.get(), DescOf<ListVirtualMachinesResponse>(), u);
  double structs = 0;
  std::string by;
  std::vector<std::pair<double, std::string>> order;
  for (const auto& [name, bytes] : u.structs) {
    structs += bytes;
    order.emplace_back(bytes, name);
  }
  std::sort(order.rbegin(), order.rend());
  for (std::size_t i = 0; i < order.size() && i < 4; ++i) {
    by += fmt::format("{}{} {:.2f}x", i ? ", " : "", order[i].second, order[i].first / body.size());
  }
  const double rest = total - structs - u.texts - u.slack;
  std::printf("  %-36s: record structs %.2fx (%s), long texts %.2fx, list room %.2fx, maps and "
              "the rest %.2fx\n",
              "records' heap, by what it holds", structs / body.size(), by.c_str(),
              u.texts / body.size(), u.slack / body.size(), rest / body.size());
}

void Line(const std::string& what, Times t, double mb, int vms, const std::string& extra = "") {
  std::printf("  %-36s: %8.1f MB/s %8.0f ns/VM  (median %6.1f MB/s)%s\n", what.c_str(), mb / t.best,
              t.best * 1e9 / vms, mb / t.median, extra.c_str());
}

void Shape(const char* name, bool wide, int vms) {
  const std::string body = MakeReply(vms, wide);
  const double mb = static_cast<double>(body.size()) / 1e6;
  std::printf("%s: %d VMs, %.1f MB (%.0f bytes per VM)\n", name, vms, mb,
              static_cast<double>(body.size()) / vms);
  const int rounds = 7;
  SetDecodeThreads(1);
  // The public road against the client's, timed in turn.
  const auto [ours, pub, inPlace] = BestInTurn(rounds, body, vms, Client, Public, PublicInPlace);
  Line("client decoder, 1 thread", ours, mb, vms);
  for (int t : {2, 4, 8}) {
    SetDecodeThreads(t);
    const Times par = Best(rounds, body, vms, Client);
    Line(fmt::format("client decoder, {} threads", t), par, mb, vms,
         fmt::format("  {:.2f}x one thread", ours.best / par.best));
  }
  SetDecodeThreads(1);
  Line("getRawValue + Unmarshal", pub, mb, vms, fmt::format("  {:.2f}x the client's time", pub.best / ours.best));
  Line("the same, text handed over", inPlace, mb, vms,
       fmt::format("  {:.2f}x the client's time", inPlace.best / ours.best));
  {
    // The unwrapping step alone: finding the value, and finding it in a text handed over
    // against moving the text by the same bytes.
    const std::size_t lead = body.find(':') + 1;
    const double view = BestStep(rounds, body, [](std::string& s) {
      if (auto inner = getRawValue(s); !inner) Die(inner.error().Message());
    });
    const double unwrap = BestStep(rounds, body, [](std::string& s) {
      auto inner = getRawValue(std::move(s));
      if (!inner) Die(inner.error().Message());
    });
    const double move = BestStep(rounds, body, [&](std::string& s) { s.erase(0, lead); });
    std::printf("  %-36s: %8.2f ms (decoding: %.2f ms)\n", "getRawValue alone", view * 1e3, ours.best * 1e3);
    std::printf("  %-36s: %8.2f ms (moving the text alone: %.2f ms)\n", "getRawValue alone, text handed over",
                unwrap * 1e3, move * 1e3);
  }
  const Times table = Best(3, body, vms, TableDriven);
  Line("table-driven decoder (previous path)", table, mb, vms);
  const Times dom = Best(3, body, vms, Dom);
  Line("nlohmann DOM (reference)", dom, mb, vms);
  std::printf("  %-36s: %8.2fx the DOM, %.2fx the table-driven decoder\n", "ratio (1 thread)",
              dom.best / ours.best, table.best / ours.best);
  for (int t : {1, 4, 8}) {
    SetDecodeThreads(t);
    std::size_t peak = 0, records = 0;
    TimeOnce(body, vms, Client, &peak, &records);
    std::printf("  %-36s: %8.1f MB = %.2fx the reply (records alone: %.2fx)\n",
                fmt::format("peak heap while decoding, {} thr.", t).c_str(), peak / 1e6,
                static_cast<double>(peak) / body.size(), static_cast<double>(records) / body.size());
  }
  {
    std::size_t peak = 0, peakPub = 0, peakInPlace = 0;
    TimeOnce(body, vms, Client, &peak);
    TimeOnce(body, vms, Public, &peakPub);
    TimeOnce(body, vms, PublicInPlace, &peakInPlace);
    for (auto [what, p] : {std::pair{"peak heap, getRawValue + Unmarshal", peakPub},
                           std::pair{"peak heap, the same, handed over", peakInPlace}}) {
      std::printf("  %-36s: %8.1f MB = %.2fx the reply (client's road %.2fx; ratio %.2f)\n", what, p / 1e6,
                  static_cast<double>(p) / body.size(), static_cast<double>(peak) / body.size(),
                  static_cast<double>(p) / peak);
    }
  }
  WhereTheHeapGoes(body);
  std::size_t peakDom = 0;
  TimeOnce(body, vms, Dom, &peakDom);
  std::printf("  %-36s: %8.1f MB = %.2fx the reply\n", "peak heap, nlohmann DOM", peakDom / 1e6,
              static_cast<double>(peakDom) / body.size());
  SetDecodeThreads(1);
}

}  // namespace

int main() {
  cpu_set_t cpus;
  const int ncpu = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  std::printf("CPUs this process may use: %d (the thread figures need as many)\n", ncpu);
  std::printf(
      "Times: best of the rounds, the reply text already held. Peak heap: the most bytes held at\n"
      "once by the blocks allocated while decoding (their usable sizes, records included; the\n"
      "reply text, held before, is not counted), as a multiple of the reply's size.\n");
  // A long-running process keeps its heap: without this every round hands the freed heap
  // back to the kernel and faults it in again, which every decoder here pays alike. Blocks up
  // to 32 MB (the most the allocator takes; the bench reply's list is 27 MB) come from the heap.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  if (mallopt(M_MMAP_THRESHOLD, 32 << 20) != 1) Die("the allocator refused the mmap threshold");
  const int kVMs = 10000;
  Shape("listVirtualMachines reply", false, kVMs);
  Shape("wide listVirtualMachines reply", true, kVMs / 5);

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
  return sink > 0 ? 0 : 1;
}
