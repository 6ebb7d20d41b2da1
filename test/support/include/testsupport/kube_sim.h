// Tests against an in-process kube-sim (link kube_sim and platform_kube).
#pragma once

#include "kube/config.h"
#include "kubesim/server.h"

namespace testsupport {

// The client configuration for a started kube-sim: its address and no client-side throttling.
inline kube::RestConfig SimConfig(const kubesim::Server& sim) {
  kube::RestConfig cfg;
  cfg.host = sim.URL();
  cfg.qps = -1;
  return cfg;
}

}  // namespace testsupport
