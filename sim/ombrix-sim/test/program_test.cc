/*
 * Checks the simulator from outside and its demo seed from inside. The first test starts the built
 * binary once per command line and compares the exit code and part of the output. The second loads
 * the demo seed in this process and inspects the resulting state. Both rely on the build to define
 * the seed path as a macro.
 */
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"
#include "ombrix_sim/cloud.h"

namespace ombrix_sim {
namespace {

TEST(OsimProgram, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string text;  // part of the output
  };
  const std::string seed = OMBRIX_SIM_DEMO_SEED;
  // Help exits with 0, a bad command line with 2, and an unopenable seed file with 1. The later
  // cases pass the demo seed so that the flag after it is what fails.
  const Case cases[] = {
      {{"-h"}, 0, "Usage of ombrix-sim"},
      {{}, 2, "-seed is required"},
      {{"-bogus"}, 2, "flag provided but not defined"},
      {{"-seed", "/nonexistent/seed.json"}, 1, "cannot open seed file"},
      {{"-seed", seed, "-listen", "no-port"}, 2, "-listen must be HOST:PORT"},
      {{"-seed", seed, "-listen", "127.0.0.1:99999"}, 2, "invalid port"},
      {{"-seed", seed, "-job-duration", "-1s"}, 2, "must not be negative"},
  };
  base::SpawnProcessRunner runner;
  for (const auto& c : cases) {
    auto r = runner.Run(base::Context::Background(),
                        base::Command{.program = OMBRIX_SIM_BINARY, .args = c.args, .merge_stderr = true});
    EXPECT_EQ(r.value.exit_code, c.exit_code) << r.value.combined;
    EXPECT_NE(r.value.combined.find(c.text), std::string::npos) << r.value.combined;
  }
}

TEST(OsimProgram, DemoSeedDescribesTheDemoCloud) {
  auto cloud = Cloud::FromSeedFile(OMBRIX_SIM_DEMO_SEED);
  ASSERT_TRUE(cloud.has_value()) << cloud.error().Message();
  Json state = (*cloud)->State();
  EXPECT_EQ(state["version"], "4.22.0.0");
  bool firewall = false, acl = false;
  for (const auto& n : state["networks"]) {
    for (const auto& s : n["service"]) {
      firewall |= s["name"] == "Firewall";
      // The ACL service counts only on a network that also has both vpcid and aclid.
      acl |= s["name"] == "NetworkACL" && n.contains("vpcid") && n.contains("aclid");
    }
  }
  EXPECT_TRUE(firewall);
  EXPECT_TRUE(acl);
  // Fixing the count first keeps the NIC loop from passing on an empty list.
  ASSERT_EQ(state["vms"].size(), 2u);
  for (const auto& vm : state["vms"]) EXPECT_FALSE(vm["nic"].empty());
  EXPECT_GE(state["publicips"].size(), 2u);
  EXPECT_FALSE(state["diskofferings"].empty());
  EXPECT_EQ(state["accounts"].size(), 1u);
}

}  // namespace
}  // namespace ombrix_sim
