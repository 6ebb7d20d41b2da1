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

#include "base/context.h"
#include "base/error.h"
#include "cloudprovider/cloud.h"

namespace cloudprovider::app {

// The controllers started by default, in order.
inline const std::vector<std::string>& DefaultControllers() {
  static const std::vector<std::string> names = {"cloud-node", "cloud-node-lifecycle", "service",
                                                 "route"};
  return names;
}

// The controllers `--controllers` selects, in start order: "*" is every default one, "name"
// adds one, "-name" takes one away. An unknown name is an error.
base::Result<std::vector<std::string>> EnabledControllers(const std::vector<std::string>& list);

// What the command line decided, as the cloud initializer sees it.
struct CompletedConfig {
  std::string CloudProvider;    // --cloud-provider
  std::string CloudConfigFile;  // --cloud-config; empty: no config stream
  std::string ClusterName;      // --cluster-name
  std::shared_ptr<ControllerClientBuilder> ClientBuilder;
};

// Builds the provider before leader election. An error ends the program: its text is logged
// at fatal severity as it is (exit status 255).
using CloudInitializer =
    std::function<base::Result<std::shared_ptr<Interface>>(const CompletedConfig& config)>;

// Reads the command line as Run does and acts on nothing: the flags, the words after them and
// the options' checks. Usage and help texts are not written.
base::Status CheckCommandLine(const std::string& program, const std::vector<std::string>& args);

// Runs the program; returns the exit status: 0 after -h, 1 when the command fails, 255 after a
// fatal start failure. A lost Lease ends the process at once with status 1. Otherwise it runs
// until the process is killed.
int Run(int argc, char** argv, const CloudInitializer& cloudInitializer);
// The same over the words after the program name, in process: a lost Lease stops the
// controllers and returns 1; returns 0 once `ctx` ends.
int Run(const std::string& program, const std::vector<std::string>& args,
        const CloudInitializer& cloudInitializer, const base::Context& ctx);

}  // namespace cloudprovider::app
