// The vector kernels of the reply scanners, and simdjson's, chosen once from what the CPU
// reports and the OS has enabled. Every object is built for the x86-64 baseline; a wider
// kernel lives in functions of its own target and runs only where the CPU has it. simdjson
// takes only a kernel our check allows: the choice is made before its first use.
#pragma once

#include <cstdint>

namespace ombrix::detail {

enum class Kernel : std::uint8_t {
  kBaseline,  // SSE2 (the x86-64 baseline), or plain C++ elsewhere
  kClmul,     // SSE4.2 with PCLMUL and POPCNT
  kAvx2,      // AVX2 with PCLMUL and POPCNT
};

// The widest kernel this CPU runs.
Kernel CpuKernel();

// The kernel the scanners use: CpuKernel(), unless a test chose a narrower one.
Kernel ActiveKernel();

// Counts the changes of simdjson's active kernel by the test hook: a parser made before the
// last change is made again, since it keeps the kernel it was made with. Every parser is made
// after a call, which sets simdjson's kernel the first time.
unsigned JsonKernelEpoch();

}  // namespace ombrix::detail
