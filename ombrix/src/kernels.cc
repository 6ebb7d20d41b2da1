#include "kernels.h"

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "base/cpu.h"
#include "ombrix/decode.h"

namespace ombrix::detail {
namespace {

constexpr std::string_view kNames[] = {"baseline", "pclmul", "avx2"};

Kernel Detect() {
  (void)base::cpu::ChosenJsonKernel();  // the scanners' UTF-8 check is simdjson's
  const auto& f = base::cpu::Detected();
  if (f.avx2) return Kernel::kAvx2;
  if (f.clmul) return Kernel::kClmul;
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
  for (const auto* impl : base::cpu::JsonKernels()) out.push_back(impl->name());
  return out;
}

bool UseJsonKernel(std::string_view name) {
  const simdjson::implementation* want = base::cpu::ChosenJsonKernel();
  if (!name.empty()) {
    want = nullptr;
    for (const auto* impl : base::cpu::JsonKernels()) {
      if (impl->name() == name) want = impl;
    }
    if (!want) return false;
  }
  simdjson::get_active_implementation() = want;
  jsonKernelEpoch.fetch_add(1, std::memory_order_release);
  return true;
}

unsigned JsonKernelEpoch() {
  (void)base::cpu::ChosenJsonKernel();
  return jsonKernelEpoch.load(std::memory_order_acquire);
}

}  // namespace ombrix::detail
