/*
 * Turns the cloud-config text into an OXConfig by binding the keys of its [Global] section to
 * fields; absent text gives the defaults, and required keys are checked later by newOXCloud.
 */
#include "ccm/config.h"

#include <fmt/format.h>

#include "base/ini.h"

namespace ccm {

base::Result<OXConfig> readConfig(std::optional<std::string_view> text) {
  OXConfig cfg;
  if (!text) return cfg;
  // The schema keeps pointers into cfg, which must stay in place until Read returns.
  base::ini::Schema schema;
  schema.Section("Global")
      .String("api-url", &cfg.Global.APIURL)
      .String("api-key", &cfg.Global.APIKey)
      .String("secret-key", &cfg.Global.SecretKey)
      .Bool("ssl-no-verify", &cfg.Global.SSLNoVerify)
      .String("project-id", &cfg.Global.ProjectID)
      .String("zone", &cfg.Global.Zone)
      .String("region", &cfg.Global.Region);
  if (auto st = base::ini::Read(*text, schema); !st) {
    return base::Fail(base::Error::WithCause(
        fmt::format("could not parse cloud provider config: {}", st.error().Message()), st.error()));
  }
  return cfg;
}

}  // namespace ccm
