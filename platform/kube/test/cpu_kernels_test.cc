// The Kubernetes objects' reader parses with the simdjson kernel chosen by our check of the
// CPU (which reads what the OS has enabled), never one simdjson's own check alone would pick;
// under a CPU model (test/support/under_cpu_model.sh names the kernels it should give) that
// kernel is the model's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <simdjson.h>

#include "base/cpu.h"
#include "kube/meta.h"

namespace kube {
namespace {

TEST(CpuKernels, ObjectsAreParsedWithTheChosenSimdjsonKernel) {
  const auto doc = ParseJson(R"({"metadata":{"name":"a","labels":{"x":"ü"}},"spec":{"n":[1,2.5,true]}})");
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_EQ(doc["metadata"]["labels"]["x"], "ü");

  const auto& f = base::cpu::Detected();
  const std::string active = simdjson::get_active_implementation()->name();
  EXPECT_EQ(active, base::cpu::ChosenJsonKernel()->name());
  bool listed = false;
  for (const auto* k : base::cpu::JsonKernels()) listed = listed || k->name() == active;
  EXPECT_TRUE(listed) << active;
  EXPECT_TRUE(active != "icelake" || f.avx512);
  EXPECT_TRUE(active != "haswell" || f.avx2);
  EXPECT_TRUE(active != "westmere" || f.clmul);

  if (const char* want = std::getenv("OMBRIX_CPU_MODEL_KERNELS")) {
    const std::string ours = f.avx2 ? "avx2" : f.clmul ? "pclmul" : "baseline";
    EXPECT_EQ(ours + " " + active, want) << "our check of the CPU and simdjson's kernel";
  }
}

}  // namespace
}  // namespace kube
