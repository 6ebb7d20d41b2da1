#include "kernels.h"

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "ombrix/decode.h"

namespace ombrix::detail {
namespace {

constexpr std::string_view kNames[] = {"baseline", "pclmul", "avx2"};

Kernel Detect() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  const bool clmul = __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul") &&
                     __builtin_cpu_supports("popcnt");
  if (clmul && __builtin_cpu_supports("avx2")) return Kernel::kAvx2;
  if (clmul) return Kernel::kClmul;
#endif
  return Kernel::kBaseline;
}

std::atomic<Kernel>& Active() {
  static std::atomic<Kernel> k{CpuKernel()};
  return k;
}

std::atomic<unsigned> jsonKernelEpoch{0};

}  // namespace

Kernel CpuKernel() {
  static const Kernel k = Detect();
  return k;
}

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
  for (const auto* impl : simdjson::get_available_implementations()) {
    if (impl->supported_by_runtime_system()) out.push_back(impl->name());
  }
  return out;
}

bool UseJsonKernel(std::string_view name) {
  static const simdjson::implementation* chosen = simdjson::get_active_implementation();
  const simdjson::implementation* want = chosen;
  if (!name.empty()) {
    want = simdjson::get_available_implementations()[std::string(name)];
    if (!want || !want->supported_by_runtime_system()) return false;
  }
  simdjson::get_active_implementation() = want;
  jsonKernelEpoch.fetch_add(1, std::memory_order_release);
  return true;
}

unsigned JsonKernelEpoch() { return jsonKernelEpoch.load(std::memory_order_acquire); }

}  // namespace ombrix::detail
