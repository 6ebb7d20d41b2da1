// What this CPU runs, by a check that also reads what the OS has enabled, and simdjson's
// kernel chosen by it. simdjson 3.0 goes by the CPUID bits alone and takes its AVX2 kernel
// where the OS has not enabled the AVX state (XSAVE hidden by a hypervisor, a kernel booted
// with noxsave), whose first parse ends with SIGILL; every user of simdjson here takes the
// kernel chosen below instead.
#pragma once

#include <vector>

namespace simdjson {
class implementation;
}

namespace base::cpu {

struct Features {
  bool clmul = false;   // SSE4.2 with PCLMUL and POPCNT
  bool avx2 = false;    // AVX2, with clmul, and the AVX state enabled
  bool avx512 = false;  // what simdjson's AVX-512 kernel needs beyond avx2, its state enabled
};

// Read once.
const Features& Detected();

// simdjson's kernels that this CPU runs and Detected() allows, widest first; never empty.
const std::vector<const simdjson::implementation*>& JsonKernels();

// The kernel made simdjson's active one at the first call (and at start-up, in every program
// that links this): the widest of JsonKernels(), or the one SIMDJSON_FORCE_IMPLEMENTATION
// names if it is among them. Called before a parser is made, so that none is made before it.
const simdjson::implementation* ChosenJsonKernel();

}  // namespace base::cpu
