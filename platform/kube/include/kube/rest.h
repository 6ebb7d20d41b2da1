// The REST client: builds request paths for core and group resources, throttles through the
// client's limiter, authenticates, and turns error replies into API errors. Requests speak
// HTTP/1.1 over kept connections that libcurl sets up; with a proxy, libcurl does the transfers.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kube/config.h"
#include "kube/errors.h"
#include "kube/meta.h"

namespace kube {

enum class PatchType { kJsonPatch, kMergePatch, kStrategicMergePatch, kApplyPatch };
// "application/json-patch+json", "application/merge-patch+json",
// "application/strategic-merge-patch+json", "application/apply-patch+yaml".
std::string_view PatchContentType(PatchType t);

struct Response {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

class RestClient;

// One request; built with the setters, sent with Do or Stream.
class Request {
 public:
  Request(std::shared_ptr<const RestClient> client, std::string method);

  // "/api/v1" or "/apis/<group>/<version>" (also set by Resource(ResourceInfo)).
  Request& Prefix(std::string prefix);
  Request& Namespace(std::string ns);  // empty: all namespaces / cluster-scoped
  Request& Resource(std::string resource);
  Request& Resource(const ResourceInfo& info);  // prefix and resource
  Request& Name(std::string name);
  Request& SubResource(std::string sub);
  // A path taken as it is (for discovery and tests); overrides the parts above.
  Request& AbsPath(std::string path);
  Request& Param(std::string key, std::string value);
  Request& Body(std::string body, std::string content_type = "application/json");
  // Limits the whole request (also a stream) to `d`.
  Request& Timeout(std::chrono::milliseconds d);

  // The path and query the request goes to.
  std::string URL() const;
  const std::string& method() const { return method_; }

  // Sends the request (429 replies are retried after their Retry-After); a reply outside
  // 2xx becomes an API error.
  base::Result<Response> Do(const base::Context& ctx) const;
  // Sends the request and hands every chunk of a 2xx body to `on_data` as it arrives;
  // stops when on_data returns false, the body ends or ctx is done (no error for the last).
  base::Status Stream(const base::Context& ctx,
                      const std::function<bool(std::string_view)>& on_data) const;

 private:
  std::shared_ptr<const RestClient> client_;
  std::string method_;
  std::string prefix_, namespace_, resource_, name_, subresource_, abs_path_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::optional<std::pair<std::string, std::string>> body_;  // body, content type
  std::chrono::milliseconds timeout_{0};
};

class RestClient : public std::enable_shared_from_this<RestClient> {
 public:
  // Fails on a bad host, unreadable TLS files or a refused rate-limiter setting.
  static base::Result<std::shared_ptr<RestClient>> New(const RestConfig& config);
  ~RestClient();

  Request Verb(std::string method) const;
  Request Get() const { return Verb("GET"); }
  Request Post() const { return Verb("POST"); }
  Request Put() const { return Verb("PUT"); }
  Request Delete() const { return Verb("DELETE"); }
  Request Patch(PatchType t) const;

  const RestConfig& config() const { return config_; }
  const std::string& base_url() const { return base_url_; }
  const std::shared_ptr<RequestRateLimiter>& rate_limiter() const { return limiter_; }

  struct Impl;

 private:
  friend class Request;
  RestClient() = default;
  RestConfig config_;
  std::string base_url_;
  std::shared_ptr<RequestRateLimiter> limiter_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<Impl> impl_;
};

// Splits a stream of concatenated or newline-separated JSON documents (a watch body).
class JsonStreamSplitter {
 public:
  explicit JsonStreamSplitter(size_t max_document = 64u << 20) : max_(max_document) {}
  // Appends data; calls `on_doc` for every complete document. Text that is not a JSON
  // document up to the next newline goes to `on_garbage`. Fails when a document outgrows
  // the limit.
  base::Status Feed(std::string_view data, const std::function<void(std::string_view)>& on_doc,
                    const std::function<void(std::string_view)>& on_garbage);
  // Bytes of an unfinished document.
  size_t Pending() const { return buf_.size(); }

 private:
  std::string buf_;
  size_t scan_ = 0;
  JsonNesting nesting_;
  size_t max_;
};

}  // namespace kube
