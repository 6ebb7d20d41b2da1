// ombrix-ccm: the cloud controller manager with the Ombrix provider.
#include <fmt/format.h>

#include "base/log.h"
#include "base/signals.h"
#include "ccm/provider.h"
#include "cloudprovider/app.h"
#include "cloudprovider/cloud.h"

namespace {

base::Result<std::shared_ptr<cloudprovider::Interface>> cloudInitializer(
    const cloudprovider::app::CompletedConfig& config) {
  auto cloud = cloudprovider::InitCloudProvider(config.CloudProvider, config.CloudConfigFile);
  if (!cloud) return base::Fail(fmt::format("Cloud provider could not be initialized: {}", cloud.error().Message()));
  if (!*cloud) return base::Fail("Cloud provider is nil");
  if (!(*cloud)->HasClusterID()) {
    LOG_WARNING("detected a cluster without a ClusterID.  A ClusterID will be required in the future.");
  }
  return *cloud;
}

}  // namespace

int main(int argc, char** argv) {
  base::EndOnTerminationSignals();
  ccm::RegisterProvider();
  int status = cloudprovider::app::Run(argc, argv, cloudInitializer);
  base::log::Flush();
  return status;
}
