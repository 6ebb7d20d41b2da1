// The cloud-config file of ombrix-ccm: one section "Global".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ccm {

struct OXGlobal {
  std::string APIURL;     // api-url
  std::string APIKey;     // api-key
  std::string SecretKey;  // secret-key; signs requests, never sent or logged
  bool SSLNoVerify = false;  // ssl-no-verify
  std::string ProjectID;  // project-id: a project id or name; empty: none
  std::string Zone;       // zone: fixed zone; empty: learned from the controller's node
  std::string Region;     // region; empty: the zone name serves as region
};

struct OXConfig {
  OXGlobal Global;
};

// Reads the cloud-config; no text gives the empty record. Failures read
// "could not parse cloud provider config: <reason>".
base::Result<OXConfig> readConfig(std::optional<std::string_view> text);

}  // namespace ccm
