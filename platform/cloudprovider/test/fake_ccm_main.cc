// A controller manager over the fake provider, for the program's start-up tests.
#include <sstream>

#include <fmt/format.h>

#include "base/log.h"
#include "cloudprovider/app.h"
#include "fake_cloud.h"

namespace {

// Logs first and then lets the base class count the call, so the line is written before the
// initialized count goes up.
class LoggingFakeCloud : public cloudprovider::testing::FakeCloud {
 public:
  void Initialize(std::shared_ptr<cloudprovider::ControllerClientBuilder> b, const base::Context& stop) override {
    LOG_INFO("fake cloud initialized");
    FakeCloud::Initialize(std::move(b), stop);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Registration has to come before Run, because the callback given to Run looks the provider up
  // by name.
  cloudprovider::RegisterCloudProvider(
      "fake", [](std::istream* config) -> base::Result<std::shared_ptr<cloudprovider::Interface>> {
        if (config) {
          std::stringstream ss;
          ss << config->rdbuf();
          // The word may stand anywhere in the file, so a test picks the factory error by file
          // content alone.
          if (ss.str().find("fail") != std::string::npos) return base::Fail("config refused");
        }
        return std::make_shared<LoggingFakeCloud>();
      });
  return cloudprovider::app::Run(argc, argv, [](const cloudprovider::app::CompletedConfig& c)
                                                 -> base::Result<std::shared_ptr<cloudprovider::Interface>> {
    auto cloud = cloudprovider::InitCloudProvider(c.CloudProvider, c.CloudConfigFile);
    if (!cloud) return base::Fail(fmt::format("Cloud provider could not be initialized: {}", cloud.error().Message()));
    // An empty name or "external" succeeds with a null provider, which the check above lets
    // through.
    if (!*cloud) return base::Fail("Cloud provider is nil");
    return cloud;
  });
}
