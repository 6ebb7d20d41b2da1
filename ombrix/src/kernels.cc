#include "kernels.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "ombrix/decode.h"

namespace ombrix::detail {
namespace {

constexpr std::string_view kNames[] = {"baseline", "pclmul", "avx2"};

// What our own check finds; __builtin_cpu_supports counts a vector extension only where the
// OS has enabled its register state (XGETBV), which CPUID alone does not say.
struct Cpu {
  Kernel kernel = Kernel::kBaseline;
  bool avx512 = false;  // what simdjson's icelake kernel needs beyond AVX2
};

Cpu Detect() {
  Cpu c;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  const bool clmul = __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul") &&
                     __builtin_cpu_supports("popcnt");
  if (clmul && __builtin_cpu_supports("avx2")) {
    c.kernel = Kernel::kAvx2;
  } else if (clmul) {
    c.kernel = Kernel::kClmul;
  }
  c.avx512 = c.kernel == Kernel::kAvx2 && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
             __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi2");
#endif
  return c;
}

// Whether our check allows simdjson's kernel `name`. simdjson 3.0 goes by the CPUID bits
// alone, and takes its AVX2 kernel where the OS has not enabled the AVX state (XSAVE hidden
// by a hypervisor, a kernel booted with noxsave): its first parse ends with SIGILL.
bool Allowed(const Cpu& c, std::string_view name) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (name == "icelake") return c.avx512;
  if (name == "haswell") return c.kernel == Kernel::kAvx2;
  if (name == "westmere") return c.kernel != Kernel::kBaseline;
  return name == "fallback";  // a kernel this code does not know is not taken
#else
  (void)c;
  (void)name;
  return true;  // elsewhere simdjson's own check stands
#endif
}

struct Choice {
  Cpu cpu;
  std::vector<const simdjson::implementation*> json;  // the simdjson kernels allowed, widest first
  const simdjson::implementation* jsonChosen = nullptr;
};

// The one choice of every kernel, made before simdjson's first use: every parser is made
// after JsonKernelEpoch(), and the scanners ask for ActiveKernel() first.
const Choice& Chosen() {
  static const Choice choice = [] {
    Choice c;
    c.cpu = Detect();
    for (const auto* impl : simdjson::get_available_implementations()) {  // widest first
      if (impl->supported_by_runtime_system() && Allowed(c.cpu, impl->name())) c.json.push_back(impl);
    }
    if (c.json.empty()) {  // no build of simdjson lacks its fallback kernel; keep its own choice
      c.jsonChosen = simdjson::get_active_implementation();
      return c;
    }
    c.jsonChosen = c.json.front();
    // simdjson obeys SIMDJSON_FORCE_IMPLEMENTATION whatever the CPU; here only a kernel allowed.
    if (const char* forced = std::getenv("SIMDJSON_FORCE_IMPLEMENTATION")) {
      for (const auto* impl : c.json) {
        if (impl->name() == forced) c.jsonChosen = impl;
      }
    }
    simdjson::get_active_implementation() = c.jsonChosen;
    return c;
  }();
  return choice;
}

std::atomic<Kernel>& Active() {
  static std::atomic<Kernel> k{CpuKernel()};
  return k;
}

std::atomic<unsigned> jsonKernelEpoch{0};

}  // namespace

Kernel CpuKernel() { return Chosen().cpu.kernel; }

Kernel ActiveKernel() { return Active().load(std::memory_order_relaxed); }

std::vector<std::string_view> ScanKernels() {
  std::vector<std::string_view> out;
  for (int k = static_cast<int>(CpuKernel()); k >= 0; --k) out.push_back(kNames[k]);
  return out;
}

bool UseScanKernel(std::string_view name) {
  if (name.empty()) {
    Active().store(CpuKernel(), std::memory_order_relaxed);
    return true;
  }
  for (int k = 0; k <= static_cast<int>(CpuKernel()); ++k) {
    if (kNames[k] == name) {
      Active().store(static_cast<Kernel>(k), std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

std::vector<std::string> JsonKernels() {
  std::vector<std::string> out;
  for (const auto* impl : Chosen().json) out.push_back(impl->name());
  return out;
}

bool UseJsonKernel(std::string_view name) {
  const Choice& c = Chosen();
  const simdjson::implementation* want = c.jsonChosen;
  if (!name.empty()) {
    want = nullptr;
    for (const auto* impl : c.json) {
      if (impl->name() == name) want = impl;
    }
    if (!want) return false;
  }
  simdjson::get_active_implementation() = want;
  jsonKernelEpoch.fetch_add(1, std::memory_order_release);
  return true;
}

unsigned JsonKernelEpoch() {
  (void)Chosen();
  return jsonKernelEpoch.load(std::memory_order_acquire);
}

}  // namespace ombrix::detail
