/*
 * Turns cloud-config text into a Config and supplies the package's shared error values. Both
 * readers let the ini reader fill a fresh ConfigKeys and hand the outcome to Done, which checks
 * the URL and builds the Config. CheckRequiredKeys is a separate step, so reading alone accepts
 * empty keys.
 */
#include "pkg/cloud/cloud.h"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/ini.h"
#include "ombrix/client.h"

namespace csi::cloud {

// The function-local static hands out the same object on each call, which comparison by identity
// depends on.
const base::Error& ErrNotFound() {
  static const base::Error e = base::Error::New("not found");
  return e;
}
const base::Error& ErrTooManyResults() {
  static const base::Error e = base::Error::New("too many results");
  return e;
}
const base::Error& ErrAlreadyExists() {
  static const base::Error e = base::Error::New("already exists");
  return e;
}

bool IsGoneError(const base::Error& err) { return err.Message().find("4350") != std::string::npos; }

namespace {

// The Global section's keys, bound to a schema that fills them.
struct ConfigKeys {
  std::string apiURL, apiKey, secretKey, projectID, zone;
  bool sslNoVerify = false;
  // Bound to the addresses of the fields above, so the struct must stay in place while the file is
  // read.
  base::ini::Schema schema;

  ConfigKeys() {
    schema.Section("Global")
        .String("api-url", &apiURL)
        .String("api-key", &apiKey)
        .String("secret-key", &secretKey)
        .Bool("ssl-no-verify", &sslNoVerify)
        .String("project-id", &projectID)
        .String("zone", &zone);
  }
  base::Result<Config> Done(const base::Status& st) const {
    if (!st) return base::Fail(base::Error::Wrap("could not parse Ombrix config", st.error()));
    if (!apiURL.empty()) {
      if (auto url = ombrix::CheckAPIURL(apiURL); !url) return base::Fail(url.error());
    }
    // zone is accepted in the file but not carried into Config. ssl-no-verify is inverted, so
    // leaving it out keeps verification on.
    return Config{apiURL, apiKey, secretKey, !sslNoVerify, projectID};
  }
};

}  // namespace

base::Result<Config> ReadConfig(const std::string& path) {
  ConfigKeys keys;
  return keys.Done(base::ini::ReadFile(path, keys.schema));
}

base::Result<Config> ParseConfig(std::string_view text) {
  ConfigKeys keys;
  return keys.Done(base::ini::Read(text, keys.schema));
}

base::Status CheckRequiredKeys(const Config& cfg) {
  // Gathers all gaps before failing: without api-url and secret-key the message ends in "no
  // api-url, secret-key".
  std::vector<std::string> missing;
  for (const auto& [key, value] :
       {std::pair{"api-url", &cfg.APIURL}, {"api-key", &cfg.APIKey}, {"secret-key", &cfg.SecretKey}}) {
    if (value->empty()) missing.emplace_back(key);
  }
  if (missing.empty()) return base::Ok();
  return base::Fail(fmt::format("the cloud-config's [Global] section has no {}", fmt::join(missing, ", ")));
}

}  // namespace csi::cloud
