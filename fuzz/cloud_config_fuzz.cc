// The INI cloud-config reader with each program's schema: the first byte picks ombrix-ccm's
// or ombrix-csi-driver's, the rest is the file's text. A text either reads or gives an error
// that names a line; nothing may crash or hang.
#include <string>

#include "ccm/config.h"
#include "fuzz_input.h"
#include "pkg/cloud/cloud.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::Split(data, size);
  if (in.selector % 2 == 0) {
    auto cfg = ccm::readConfig(in.text);
    if (!cfg) FUZZ_CHECK(!cfg.error().Message().empty());
  } else {
    auto cfg = csi::cloud::ParseConfig(in.text);
    if (!cfg) FUZZ_CHECK(cfg.error().Message().find("could not parse Ombrix config") == 0);
  }
  return 0;
}
