// OXCloud: construction, capabilities, the project, the Kubernetes client and annotations.
#include <istream>
#include <iterator>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "ccm/provider.h"
#include "kube/errors.h"

namespace ccm {

// Cheap checks come first, so an incomplete config or a bad URL fails before any request. Only
// then is the client made and the server version asked for, so an unreachable server fails
// construction too, and a cloud that is returned has both a client and a parsed version.
base::Result<std::shared_ptr<OXCloud>> OXCloud::newOXCloud(const OXConfig& config,
                                                          std::vector<ombrix::ClientOption> clientOptions) {
  std::shared_ptr<OXCloud> cloud(new OXCloud());
  cloud->projectID_ = config.Global.ProjectID;
  cloud->zone_ = config.Global.Zone;
  cloud->region_ = config.Global.Region;
  const auto& g = config.Global;
  std::vector<std::string> missing;
  // Missing keys are gathered rather than reported one at a time: with only api-url set, the
  // message ends in "has no api-key, secret-key". All three missing is read as no config at all
  // and gets the longer hint.
  for (const auto& [key, value] : {std::pair{"api-url", &g.APIURL}, {"api-key", &g.APIKey}, {"secret-key", &g.SecretKey}}) {
    if (value->empty()) missing.emplace_back(key);
  }
  if (missing.size() == 3) {
    return base::Fail(
        "no cloud provider config given (name the cloud-config file with --cloud-config; its [Global] section "
        "needs api-url, api-key and secret-key)");
  }
  if (!missing.empty()) {
    return base::Fail(fmt::format("no cloud provider config given: the cloud-config's [Global] section has no {}",
                                  fmt::join(missing, ", ")));
  }
  if (auto st = ombrix::CheckAPIURL(g.APIURL); !st) return base::Fail(st.error());
  // The config key is phrased negatively, hence the inversion: ssl-no-verify = true passes false
  // here.
  cloud->client_ = ombrix::NewAsyncClient(g.APIURL, g.APIKey, g.SecretKey, !g.SSLNoVerify, std::move(clientOptions));
  // Set up before the first request: signed with version 3, state changes as POST.
  cloud->client_->SignatureVersion3 = true;
  cloud->client_->HTTPGETOnly = false;
  auto version = cloud->getManagementServerVersion();
  if (!version) return base::Fail(version.error());
  // EnsureLoadBalancer hands this version to the rule checks and updates.
  cloud->version_ = *version;
  return cloud;
}

base::Result<SemVer> OXCloud::getManagementServerVersion() {
  auto p = client_->Management->NewListManagementServersMetricsParams();
  auto r = client_->Management->ListManagementServersMetrics(p);
  if (!r) return base::Fail(r.error());
  // The list is tested besides the count because front() on an empty vector is undefined.
  if (r->Count == 0 || r->ManagementServersMetrics.empty()) return base::Fail("no management servers found");
  auto v = ParseTolerant(FirstThreeParts(r->ManagementServersMetrics.front().Version));
  if (!v) {
    LOG_ERROR("failed to parse management server version: {}", v.error().Message());
    return base::Fail(v.error());
  }
  return *v;
}

void OXCloud::Initialize(std::shared_ptr<cloudprovider::ControllerClientBuilder> clientBuilder,
                         const base::Context&) {
  // Without a builder the source set before, if any, stays in place.
  if (!clientBuilder) return;
  // The lambda holds its own shared_ptr, which keeps the builder alive as long as the source or a
  // copy of it exists.
  SetClientSource([clientBuilder](const std::string& name) { return clientBuilder->Client(name); });
}

// Readers copy the source under the same mutex, so it may be replaced while calls run. An empty
// function makes kubeClient answer with a null client.
void OXCloud::SetClientSource(ClientSource source) {
  std::lock_guard lock(builderMu_);
  clientSource_ = std::move(source);
}

// The flag says whether the capability is offered. The pointer is this object itself, so the
// caller must not delete it or use it after the cloud is gone.
std::pair<cloudprovider::LoadBalancer*, bool> OXCloud::LoadBalancer() {
  if (!client_) return {nullptr, false};
  return {this, true};
}
std::pair<cloudprovider::Instances*, bool> OXCloud::Instances() {
  if (!client_) return {nullptr, false};
  return {this, true};
}
std::pair<cloudprovider::InstancesV2*, bool> OXCloud::InstancesV2() {
  if (!client_) return {nullptr, false};
  return {this, true};
}
std::pair<cloudprovider::Zones*, bool> OXCloud::Zones() {
  if (!client_) return {nullptr, false};
  return {this, true};
}
std::pair<cloudprovider::Clusters*, bool> OXCloud::Clusters() {
  if (client_) LOG_WARNING("This cloud provider doesn't support clusters");
  return {nullptr, false};
}
std::pair<cloudprovider::Routes*, bool> OXCloud::Routes() {
  if (client_) LOG_WARNING("This cloud provider doesn't support routes");
  return {nullptr, false};
}

// An empty project or an ID goes out unchanged; a name is resolved once and the ID kept for the
// life of this object. A failed lookup stores nothing, so the next call asks again.
base::Result<std::string> OXCloud::projectIDForRequests() {
  if (projectID_.empty() || ombrix::IsID(projectID_)) return projectID_;
  // Held across the request on purpose: callers arriving meanwhile wait and then find the stored
  // ID instead of sending the same query.
  std::lock_guard lock(projectMu_);
  if (!resolvedProjectID_.empty()) return resolvedProjectID_;
  auto r = client_->Project->GetProjectID(projectID_);
  if (!r.ok()) return base::Fail(base::Error::Wrap(fmt::format("error resolving project {}", projectID_), *r.error));
  resolvedProjectID_ = r.value;
  return resolvedProjectID_;
}

std::vector<ombrix::OptionFunc> OXCloud::projectOptions(const std::string& projectID) const {
  return {ombrix::WithProject(projectID)};
}

// There are three answers: an error, a null pointer when no source is set, and a usable client.
// Callers must test for the null as well as for the error.
base::Result<std::shared_ptr<kube::Clientset>> OXCloud::kubeClient() {
  ClientSource source;
  {
    std::lock_guard lock(builderMu_);
    // Copied out so that the source runs without the lock; building a client then does not hold up
    // SetClientSource.
    source = clientSource_;
  }
  if (!source) return std::shared_ptr<kube::Clientset>();
  return source(cloudprovider::kControllerManagerUserAgent);
}

// A missing client or a Service that is gone counts as success, since there is nothing to
// annotate. Other failures are returned, and EnsureLoadBalancer only logs them.
base::Status OXCloud::setServiceAnnotation(const base::Context& ctx, const kube::Service& service,
                                           const std::string& key, const std::string& value) {
  const auto& ns = service.meta.namespace_;
  const auto& name = service.meta.name;
  auto client = kubeClient();
  // The inner pointer may be read only when the result holds a value, so the error case is left to
  // the check below.
  if (client && !*client) {
    LOG_V(4, "Client builder not available, skipping annotation update for service {}/{}", ns, name);
    return base::Ok();
  }
  if (!client) return base::Fail(fmt::format("failed to get Kubernetes client: {}", client.error().Message()));
  // Read again because the Service passed in may be older than what the API server holds.
  auto fresh = (*client)->Services(ns).Get(ctx, name);
  if (!fresh) {
    if (kube::IsNotFound(fresh.error())) {
      LOG_V(4, "Service {}/{} not found, skipping annotation update", ns, name);
      return base::Ok();
    }
    return base::Fail(fmt::format("failed to get service: {}", fresh.error().Message()));
  }
  auto it = fresh->meta.annotations.find(key);
  if (it != fresh->meta.annotations.end() && it->second == value) {
    LOG_V(4, "Annotation {} already set to {} for service {}/{}", key, value, ns, name);
    // Noted here as well, so a value that needs no patch is treated like one just written.
    cloudprovider::NoteOwnServiceAnnotation(key, value);
    return base::Ok();
  }
  auto st = patchServiceAnnotation(ctx, **client, ns, name, key, value);
  if (st) cloudprovider::NoteOwnServiceAnnotation(key, value);
  return st;
}

// Only conflicts are tried again, at most three times with two pauses between; any other error
// ends at once.
base::Status OXCloud::patchServiceAnnotation(const base::Context& ctx, kube::Clientset& client, const std::string& ns,
                                             const std::string& name, const std::string& key,
                                             const std::string& value) {
  // Dumps as {"metadata":{"annotations":{"key":"value"}}}. A merge patch changes only the members
  // it names, so the other annotations stay.
  nlohmann::json doc = {{"metadata", {{"annotations", {{key, value}}}}}};
  std::string data = doc.dump();
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto r = client.Services(ns).Patch(ctx, name, kube::PatchType::kMergePatch, data);
    if (r) {
      LOG_V(4, "Successfully set annotation {}={} on service {}/{}", key, value, ns, name);
      return base::Ok();
    }
    const auto& err = r.error();
    if (kube::IsNotFound(err)) {
      LOG_V(4, "Service {}/{} not found during patch, skipping annotation update", ns, name);
      return base::Ok();
    }
    if (!kube::IsConflict(err)) return base::Fail(fmt::format("failed to patch service annotation: {}", err.Message()));
    // Tested before the pause, so the last conflict is reported without a useless wait.
    if (attempt == kAttempts) {
      return base::Fail(fmt::format("failed to update service annotation after {} retries due to conflicts: {}",
                                    kAttempts, err.Message()));
    }
    LOG_V(4, "Conflict updating service {}/{} annotation, retrying (attempt {}/{}): {}", ns, name, attempt,
          kAttempts, err.Message());
    // A pause cut short means the context has ended, and its error is returned instead of the
    // conflict.
    if (!ctx.SleepFor(annotationRetryPause_)) return base::Fail(*ctx.Err());
  }
  return base::Ok();
}

// A null stream becomes an absent text, which readConfig turns into defaults; newOXCloud then
// refuses them because all three required keys are empty.
base::Result<std::shared_ptr<cloudprovider::Interface>> NewProvider(std::istream* config) {
  std::optional<std::string> text;
  if (config) text.emplace(std::istreambuf_iterator<char>(*config), std::istreambuf_iterator<char>());
  // The view points into text, which therefore has to outlive this call.
  auto cfg = readConfig(text ? std::optional<std::string_view>(*text) : std::nullopt);
  if (!cfg) return base::Fail(cfg.error());
  auto cloud = OXCloud::newOXCloud(*cfg);
  if (!cloud) return base::Fail(cloud.error());
  return std::shared_ptr<cloudprovider::Interface>(*cloud);
}

// Registers the factory only; no config is read and no request sent until the framework calls
// NewProvider.
void RegisterProvider() { cloudprovider::RegisterCloudProvider(kProviderName, NewProvider); }

}  // namespace ccm
