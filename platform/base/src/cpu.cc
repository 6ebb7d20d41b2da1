#include "base/cpu.h"

#include <cstdlib>
#include <string_view>

#include <simdjson.h>

namespace base::cpu {
namespace {

Features Detect() {
  Features f;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // __builtin_cpu_supports counts a vector extension only where the OS has enabled its
  // register state (XGETBV), which CPUID alone does not say.
  __builtin_cpu_init();
  f.clmul = __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("popcnt");
  f.avx2 = f.clmul && __builtin_cpu_supports("avx2");
  f.avx512 = f.avx2 && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
             __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi2");
#endif
  return f;
}

// Whether Detected() allows simdjson's kernel `name`.
bool Allowed(const Features& f, std::string_view name) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (name == "icelake") return f.avx512;
  if (name == "haswell") return f.avx2;
  if (name == "westmere") return f.clmul;
  return name == "fallback";  // a kernel this code does not know is not taken
#else
  (void)f;
  (void)name;
  return true;  // elsewhere simdjson's own check stands
#endif
}

struct Choice {
  std::vector<const simdjson::implementation*> kernels;
  const simdjson::implementation* chosen = nullptr;
};

const Choice& Chosen() {
  static const Choice choice = [] {
    Choice c;
    for (const auto* impl : simdjson::get_available_implementations()) {  // widest first
      if (impl->supported_by_runtime_system() && Allowed(Detected(), impl->name())) c.kernels.push_back(impl);
    }
    if (c.kernels.empty()) {  // no build of simdjson lacks its fallback kernel; keep its own choice
      c.chosen = simdjson::get_active_implementation();
      c.kernels.push_back(c.chosen);
      return c;
    }
    c.chosen = c.kernels.front();
    // simdjson obeys SIMDJSON_FORCE_IMPLEMENTATION whatever the CPU; here only a kernel allowed.
    if (const char* forced = std::getenv("SIMDJSON_FORCE_IMPLEMENTATION")) {
      for (const auto* impl : c.kernels) {
        if (impl->name() == forced) c.chosen = impl;
      }
    }
    simdjson::get_active_implementation() = c.chosen;
    return c;
  }();
  return choice;
}

// Before main, so that no thread reaches simdjson first (simdjson's own state is made on its
// first use, whatever the order of initialisation).
[[maybe_unused]] const auto* const kAtStart = ChosenJsonKernel();

}  // namespace

const Features& Detected() {
  static const Features f = Detect();
  return f;
}

const std::vector<const simdjson::implementation*>& JsonKernels() { return Chosen().kernels; }

const simdjson::implementation* ChosenJsonKernel() { return Chosen().chosen; }

}  // namespace base::cpu
