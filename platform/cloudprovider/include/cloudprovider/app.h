// The cloud controller manager program: command line, provider start, diagnostics server,
// leader election and the controllers.
//
//   int main(int argc, char** argv) {
//     cloudprovider::RegisterCloudProvider("my-cloud", factory);
//     return cloudprovider::app::Run(argc, argv, cloudInitializer);
//   }
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cloudprovider/cloud.h"

namespace cloudprovider::app {

// The controllers started by default, in order.
inline const std::vector<std::string>& DefaultControllers() {
  static const std::vector<std::string> names = {"cloud-node", "cloud-node-lifecycle", "service",
                                                 "route"};
  return names;
}

// What the command line decided, as the cloud initializer sees it.
struct CompletedConfig {
  std::string CloudProvider;    // --cloud-provider, "_" already turned into "-"
  std::string CloudConfigFile;  // --cloud-config; empty: no config stream
  std::string ClusterName;      // --cluster-name
  std::shared_ptr<ControllerClientBuilder> ClientBuilder;
};

// Builds the provider before leader election. An error ends the program: its text is logged
// at fatal severity as it is (exit status 255).
using CloudInitializer =
    std::function<base::Result<std::shared_ptr<Interface>>(const CompletedConfig& config)>;

// Runs the program; returns the exit status. A lost Lease gives 1.
int Run(int argc, char** argv, const CloudInitializer& cloudInitializer);

}  // namespace cloudprovider::app
