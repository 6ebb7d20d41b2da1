// The kernels chosen for this CPU: simdjson's never run an instruction set that our own check
// of the CPU (which reads what the OS has enabled) refuses, and under a CPU model
// (under_cpu_model.sh, which names the kernels that model should give) they are those.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <simdjson.h>

#include "ombrix/decode.h"

namespace ombrix {
namespace {

TEST(Kernels, SimdjsonRunsNoKernelOurCheckRefuses) {
  // The first decoding makes the choice; the reference reader is simdjson's alone.
  auto v = detail::RawValueReference(R"({"r":{"a":[1,"x",true]}})");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(*v, R"({"a":[1,"x",true]})");

  const std::string ours(detail::ScanKernels().front());
  const std::string active = simdjson::get_active_implementation()->name();
  const std::vector<std::string> json = detail::JsonKernels();
  ASSERT_FALSE(json.empty());
  EXPECT_NE(std::find(json.begin(), json.end(), active), json.end()) << active;
  EXPECT_EQ(json.back(), "fallback");
  for (const std::string& k : json) {
    if (k == "icelake" || k == "haswell") {
      EXPECT_EQ(ours, "avx2") << k;
    } else if (k == "westmere") {
      EXPECT_NE(ours, "baseline") << k;
    }
  }
  // The test hook takes exactly the kernels it sweeps.
  for (const char* k : {"icelake", "haswell", "westmere", "fallback", "nonesuch"}) {
    EXPECT_EQ(detail::UseJsonKernel(k), std::find(json.begin(), json.end(), k) != json.end()) << k;
  }
  ASSERT_TRUE(detail::UseJsonKernel(""));
  EXPECT_EQ(simdjson::get_active_implementation()->name(), active);

  if (const char* want = std::getenv("OMBRIX_CPU_MODEL_KERNELS")) {
    EXPECT_EQ(ours + " " + active, want) << "our scanners' kernel and simdjson's";
  }
}

}  // namespace
}  // namespace ombrix
