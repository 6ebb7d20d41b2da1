// Builds the adapter over the Ombrix API client. This build carries no API client with the
// volume, snapshot, zone and VM commands yet, so construction fails with a clear error.
#include "pkg/cloud/cloud.h"

namespace csi::cloud {

base::Result<std::shared_ptr<Interface>> New(const Config&) {
  return base::Fail(
      "the Ombrix API adapter is not available in this build (API client without volume, snapshot, zone and "
      "VM commands)");
}

}  // namespace csi::cloud
