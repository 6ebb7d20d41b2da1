/*
 * Tests the command-line flags for the API client and leader election: the names and defaults
 * under each of the two flag styles, and that parsed values reach the option structs. Both tests
 * register flags through the Defaults helper.
 */
#include "kube/controller_flags.h"

#include <gtest/gtest.h>

#include <map>

namespace kube {
namespace {

using namespace std::chrono_literals;

// Registers both flag groups on the caller's set, which can then be used for parsing, and returns
// each flag's default as text by name.
std::map<std::string, std::string> Defaults(FlagStyle style, ClientFlags& c, LeaderElectionFlags& e,
                                            base::flags::FlagSet& fs) {
  c.AddFlags(fs, style);
  e.AddFlags(fs, style);
  std::map<std::string, std::string> out;
  fs.VisitAll([&](const base::flags::Flag& f) { out[f.name] = f.def_value; });
  return out;
}

TEST(ControllerFlagsTest, EachStyleHasItsOwnNamesAndDefaults) {
  struct Case {
    FlagStyle style;
    std::map<std::string, std::string> defaults;
  };
  const Case cases[] = {
      {FlagStyle::kControllerManager,
       {{"kubeconfig", ""},
        {"kube-api-qps", "20"},
        {"kube-api-burst", "30"},
        {"leader-elect", "true"},
        {"leader-elect-lease-duration", "15s"},
        {"leader-elect-renew-deadline", "10s"},
        {"leader-elect-retry-period", "2s"}}},
      {FlagStyle::kSidecar,
       {{"kubeconfig", ""},
        {"kube-api-qps", "5"},
        {"kube-api-burst", "10"},
        {"leader-election", "false"},
        {"leader-election-lease-duration", "15s"},
        {"leader-election-renew-deadline", "10s"},
        {"leader-election-retry-period", "5s"}}},
  };
  for (const auto& c : cases) {
    // A new set for each case, because both styles register names such as "kubeconfig".
    base::flags::FlagSet fs("p");
    ClientFlags client;
    LeaderElectionFlags election;
    // Comparing whole maps also catches an extra or missing flag, not just a wrong default.
    EXPECT_EQ(Defaults(c.style, client, election, fs), c.defaults);
  }
}

TEST(ControllerFlagsTest, ParsedValuesLandInTheOptions) {
  base::flags::FlagSet fs("p");
  ClientFlags client;
  LeaderElectionFlags election;
  (void)Defaults(FlagStyle::kSidecar, client, election, fs);
  // Each value differs from the sidecar default, so a flag that was parsed but not stored would
  // show. "-leader-election" has no value and must turn the option on.
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{"-kubeconfig=/k", "-kube-api-qps=7.5", "-kube-api-burst=3",
                                                "-leader-election", "-leader-election-lease-duration=20s",
                                                "-leader-election-renew-deadline=8s",
                                                "-leader-election-retry-period=1s"}));
  EXPECT_EQ(client.kubeconfig, "/k");
  // 7.5 has an exact float form, so plain equality works.
  EXPECT_EQ(client.qps, 7.5f);
  EXPECT_EQ(client.burst, 3);
  EXPECT_TRUE(election.enabled);
  EXPECT_EQ(election.leaseDuration, 20s);
  EXPECT_EQ(election.renewDeadline, 8s);
  EXPECT_EQ(election.retryPeriod, 1s);
}

}  // namespace
}  // namespace kube
