// The flags every controller program takes for its API connection and its leader election.
// Programs follow one of two spellings of them, which differ in names, defaults and help texts:
// the controller manager's ("--leader-elect", "--kube-api-qps" 20) and the storage sidecars'
// ("--leader-election", "--kube-api-qps" 5). The options and what they do are the same.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/flags.h"
#include "kube/config.h"

namespace kube {

enum class FlagStyle { kControllerManager, kSidecar };

// Where the API server is and how hard to press it.
struct ClientFlags {
  std::string kubeconfig;
  float qps = 0;
  int burst = 0;

  void AddFlags(base::flags::FlagSet& fs, FlagStyle style);
  // The configuration of the kubeconfig file (in-cluster when there is none) with the rate limits.
  base::Result<RestConfig> Build() const;
};

// Whether to take part in a leader election, and its timings.
struct LeaderElectionFlags {
  bool enabled = false;
  std::chrono::nanoseconds leaseDuration{}, renewDeadline{}, retryPeriod{};

  void AddFlags(base::flags::FlagSet& fs, FlagStyle style);
};

}  // namespace kube
