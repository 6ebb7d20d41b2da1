// Where and how to reach the API server: from a kubeconfig file or from inside a Pod.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kube/ratelimit.h"

namespace kube {

struct TLSClientConfig {
  bool insecure = false;    // skip verification of the server's certificate
  std::string ca_file;      // PEM bundle of trusted authorities
  std::string ca_data;      // the same, inline
  std::string cert_file;    // client certificate (PEM)
  std::string cert_data;
  std::string key_file;     // client key (PEM)
  std::string key_data;
};

struct RestConfig {
  std::string host;  // "https://host:port" (a bare host gets https://); http:// for tests
  std::string bearer_token;
  std::string bearer_token_file;  // re-read when it changes; wins over bearer_token
  std::string username;           // basic authentication
  std::string password;
  TLSClientConfig tls;
  // Client-side throttling: a token bucket of `qps` per second up to `burst`, unless
  // `rate_limiter` is given. QPS 0 takes the default 5/10; a negative QPS disables throttling.
  float qps = 0;
  int burst = 0;
  std::shared_ptr<RequestRateLimiter> rate_limiter;
  std::string user_agent;  // empty: DefaultUserAgent()
  std::chrono::milliseconds timeout{0};  // per request; 0 = none
  // A request that is not a stream and has no limit of its own (neither it nor `timeout` sets
  // one) fails when no byte of it moves for this long; a reply that keeps arriving may take
  // longer (the context's deadline still applies): a server that stops answering frees the
  // caller. 0 = none.
  std::chrono::milliseconds default_timeout{std::chrono::minutes(2)};
  // A reply body larger than this (before or after inflating) fails the request; a watch
  // stream's events have bounds of their own.
  size_t max_reply_body = size_t{1} << 30;
  std::string namespace_;  // the namespace of the kubeconfig context, or of the Pod
  std::shared_ptr<Clock> clock;  // for throttling and Retry-After waits; null = real clock
};

// "<program>/v<version> (linux/<arch>)".
std::string DefaultUserAgent();
// A copy of `config` whose user agent has " /<name>" appended ("<default>/<name>" when empty).
RestConfig AddUserAgent(const RestConfig& config, std::string_view name);

// The limiter a client made from `config` uses: config.rate_limiter when set; none for a
// negative or NaN QPS; otherwise a token bucket (QPS 0 means 5 per second, burst 10). A
// positive QPS with a burst of 0 or less is refused.
base::Result<std::shared_ptr<RequestRateLimiter>> RateLimiterFor(const RestConfig& config);

// Reads a kubeconfig file (YAML in its usual block form, or JSON). `context` empty uses the
// current context. Relative file paths are taken from the file's directory.
base::Result<RestConfig> LoadKubeconfig(const std::string& path, std::string_view context = "");
// Parses kubeconfig text; `dir` resolves relative paths.
base::Result<RestConfig> ParseKubeconfig(std::string_view text, const std::string& dir,
                                         std::string_view context = "");

// The configuration of a process running in a Pod: KUBERNETES_SERVICE_HOST and
// KUBERNETES_SERVICE_PORT, the service-account token (re-read as it rotates), CA and namespace.
base::Result<RestConfig> InClusterConfig();
// The same with the environment and the service-account directory given (for tests).
base::Result<RestConfig> InClusterConfigFrom(
    const std::function<std::optional<std::string>(const char*)>& getenv,
    const std::string& service_account_dir);

// Builds from the kubeconfig at `path` when it is not empty, else from inside the cluster.
base::Result<RestConfig> BuildConfigFromFlags(const std::string& kubeconfig_path);

}  // namespace kube
