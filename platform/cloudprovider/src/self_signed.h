// A self-signed serving certificate for the diagnostics endpoint.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace cloudprovider::internal {

struct CertPair {
  std::string cert_pem;
  std::string key_pem;
};

// A certificate for `host`, valid for a year, naming `host`, "localhost" and 127.0.0.1.
base::Result<CertPair> GenerateSelfSignedCert(const std::string& host);

// Writes "<dir>/<base>.crt" and "<dir>/<base>.key" (key mode 0600) made by
// GenerateSelfSignedCert. Existing files are kept.
base::Status EnsureSelfSignedCert(const std::string& dir, const std::string& base, const std::string& host);

}  // namespace cloudprovider::internal
