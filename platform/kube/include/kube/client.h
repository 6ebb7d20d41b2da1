// Typed access to resources: options records, a resource client per kind and namespace, watch
// events, the clientset of the platform's kinds, and a discovery client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "kube/objects.h"
#include "kube/rest.h"

namespace simdjson::dom {
class element;
}

namespace kube {

struct ListOptions {
  std::string labelSelector;
  std::string fieldSelector;
  std::string resourceVersion;
  std::string resourceVersionMatch;
  std::optional<std::int64_t> timeoutSeconds;
  std::int64_t limit = 0;
  std::string continue_;
  bool watch = false;
  bool allowWatchBookmarks = false;
  std::optional<bool> sendInitialEvents;
  // Appends the set fields as query parameters.
  void ApplyTo(Request& r) const;
};
struct GetOptions {
  std::string resourceVersion;
  void ApplyTo(Request& r) const;
};
struct WriteOptions {  // CreateOptions, UpdateOptions and PatchOptions
  std::vector<std::string> dryRun;
  std::string fieldManager;
  std::string fieldValidation;
  std::optional<bool> force;  // patch only
  void ApplyTo(Request& r) const;
};
using CreateOptions = WriteOptions;
using UpdateOptions = WriteOptions;
using PatchOptions = WriteOptions;
struct Preconditions {
  std::optional<std::string> uid;
  std::optional<std::string> resourceVersion;
};
struct DeleteOptions {
  std::optional<std::int64_t> gracePeriodSeconds;
  std::optional<Preconditions> preconditions;
  std::optional<std::string> propagationPolicy;
  std::vector<std::string> dryRun;
  Json ToJson() const;  // the request body
};

enum class WatchEventType { kAdded, kModified, kDeleted, kBookmark, kError };
std::string_view WatchEventTypeText(WatchEventType t);

// A watch event as JSON: `object` is the object (or, for kError, the Status).
struct RawWatchEvent {
  WatchEventType type;
  Json object;
};

template <class T>
struct WatchEvent {
  WatchEventType type;
  T object;                    // for added, modified, deleted; bookmark: only metadata
  std::optional<base::Error> error;  // for kError: the Status as an API error
};

template <class T>
struct ObjectList {
  ListMeta meta;
  std::vector<T> items;
  int skipped = 0;  // malformed items left out
};

// Decodes and hands on an added, modified or deleted event's object read in place
// (kube/json_view.h): false stops the watch, nullopt (before anything is handed on) sends the
// event the Json tree's way.
using WatchViewFunc = std::function<std::optional<bool>(WatchEventType, const simdjson::dom::element&)>;

// Streams the watch `request`; hands each event to `on_event` (false stops), or to `in_place`
// where it takes the event. Malformed events are logged and skipped. Returns when the stream
// ends, on_event stops or ctx ends.
base::Status WatchJson(const base::Context& ctx, const Request& request,
                       const std::function<bool(RawWatchEvent&&)>& on_event,
                       const WatchViewFunc& in_place = {});

// Client of one kind in one namespace (or all namespaces / cluster-scoped for "").
template <Object T>
class ResourceClient {
 public:
  ResourceClient(std::shared_ptr<RestClient> client, std::string ns)
      : client_(std::move(client)), ns_(std::move(ns)) {}

  const std::string& namespace_() const { return ns_; }
  const std::shared_ptr<RestClient>& rest() const { return client_; }

  base::Result<T> Get(const base::Context& ctx, const std::string& name,
                      const GetOptions& opts = {}) const {
    return DecodeReply(GetReply(ctx, name, opts));
  }
  // Get's request, its reply not decoded.
  base::Result<Response> GetReply(const base::Context& ctx, const std::string& name,
                                  const GetOptions& opts = {}) const {
    Request r = Base("GET").Name(name);
    opts.ApplyTo(r);
    return r.Do(ctx);
  }

  base::Result<ObjectList<T>> List(const base::Context& ctx, const ListOptions& opts = {}) const {
    Request r = Base("GET");
    opts.ApplyTo(r);
    if (opts.timeoutSeconds && *opts.timeoutSeconds > 0)
      r.Timeout(std::chrono::seconds(*opts.timeoutSeconds));
    auto resp = r.Do(ctx);
    if (!resp) return base::Fail(resp.error());
    return DecodeList(resp->body);
  }

  // Watches the collection; each decoded event goes to `on_event` (false stops).
  base::Status Watch(const base::Context& ctx, const ListOptions& opts,
                     const std::function<bool(WatchEvent<T>&&)>& on_event) const {
    ListOptions o = opts;
    o.watch = true;
    Request r = Base("GET");
    o.ApplyTo(r);
    if (o.timeoutSeconds && *o.timeoutSeconds > 0)
      r.Timeout(std::chrono::seconds(*o.timeoutSeconds + 30));
    auto deliver = [&](WatchEventType type, base::Result<T>&& obj) {
      if (!obj) {
        LOG_WARNING("skipping malformed {} watch event: {}", T::Info().kind, obj.error().Message());
        return true;
      }
      return on_event(WatchEvent<T>{type, std::move(*obj), std::nullopt});
    };
    // A kind that reads its objects in place (T::DecodeView) builds no Json tree.
    WatchViewFunc in_place;
    if constexpr (requires(const simdjson::dom::element& e) { T::DecodeView(e); }) {
      in_place = [&](WatchEventType type, const simdjson::dom::element& e) -> std::optional<bool> {
        base::Result<T> obj = base::Fail("unset");
        try {
          obj = T::DecodeView(e);
        } catch (const NotExact&) {
          return std::nullopt;
        } catch (const std::exception& ex) {
          obj = base::Fail(std::string("cannot decode ") + T::Info().kind + ": " + ex.what());
        }
        return deliver(type, std::move(obj));
      };
    }
    return WatchJson(ctx, r, [&](RawWatchEvent&& ev) {
      if (ev.type == WatchEventType::kError) {
        int code = 500;
        if (ev.object.is_object() && ev.object.contains("code") && ev.object["code"].is_number_integer())
          code = ev.object["code"].template get<int>();
        return on_event(WatchEvent<T>{ev.type, T{}, ApiErrorFromReply(code, ev.object.dump())});
      }
      if (ev.type == WatchEventType::kBookmark) {
        T obj{};
        try {
          obj.meta = DecodeObjectMeta(ev.object);
        } catch (const std::exception& e) {
          LOG_WARNING("skipping malformed {} bookmark: {}", T::Info().kind, e.what());
          return true;
        }
        return on_event(WatchEvent<T>{ev.type, std::move(obj), std::nullopt});
      }
      return deliver(ev.type, DecodeObject<T>(std::move(ev.object)));
    }, in_place);
  }

  base::Result<T> Create(const base::Context& ctx, const T& obj, const CreateOptions& opts = {}) const {
    return DecodeReply(CreateReply(ctx, obj, opts));
  }
  // Create's request, its reply not decoded (for a caller that reads only part of it).
  base::Result<Response> CreateReply(const base::Context& ctx, const T& obj, const CreateOptions& opts = {}) const {
    auto body = EncodeBody(obj);
    if (!body) return base::Fail(body.error());
    return CreateTextReply(ctx, std::move(*body), opts);
  }

  // Create's request with a body already written (the object's wire text).
  base::Result<Response> CreateTextReply(const base::Context& ctx, std::string body,
                                         const CreateOptions& opts = {}) const {
    Request r = Base("POST");
    opts.ApplyTo(r);
    r.Body(std::move(body));
    return r.Do(ctx);
  }

  base::Result<T> Update(const base::Context& ctx, const T& obj, const UpdateOptions& opts = {}) const {
    return DecodeReply(UpdateReply(ctx, obj, opts));
  }
  // Update's request, its reply not decoded.
  base::Result<Response> UpdateReply(const base::Context& ctx, const T& obj, const UpdateOptions& opts = {}) const {
    auto body = EncodeBody(obj);
    if (!body) return base::Fail(body.error());
    Request r = Base("PUT").Name(obj.meta.name);
    opts.ApplyTo(r);
    r.Body(std::move(*body));
    return r.Do(ctx);
  }

  base::Result<T> UpdateStatus(const base::Context& ctx, const T& obj,
                               const UpdateOptions& opts = {}) const {
    auto body = EncodeBody(obj);
    if (!body) return base::Fail(body.error());
    Request r = Base("PUT").Name(obj.meta.name).SubResource("status");
    opts.ApplyTo(r);
    r.Body(std::move(*body));
    return DecodeReply(r.Do(ctx));
  }

  base::Result<T> Patch(const base::Context& ctx, const std::string& name, PatchType type,
                        const std::string& data, const PatchOptions& opts = {},
                        const std::vector<std::string>& subresources = {}) const {
    return DecodeReply(PatchReply(ctx, name, type, data, opts, subresources));
  }
  // Patch's request, its reply not decoded.
  base::Result<Response> PatchReply(const base::Context& ctx, const std::string& name, PatchType type,
                                    const std::string& data, const PatchOptions& opts = {},
                                    const std::vector<std::string>& subresources = {}) const {
    Request r = Base("PATCH").Name(name);
    std::string sub;
    for (const auto& s : subresources) sub += (sub.empty() ? "" : "/") + s;
    if (!sub.empty()) r.SubResource(sub);
    opts.ApplyTo(r);
    r.Body(data, std::string(PatchContentType(type)));
    return r.Do(ctx);
  }

  base::Status Delete(const base::Context& ctx, const std::string& name,
                      const DeleteOptions& opts = {}) const {
    Request r = Base("DELETE").Name(name);
    r.Body(opts.ToJson().dump());
    auto resp = r.Do(ctx);
    if (!resp) return base::Fail(resp.error());
    return base::Ok();
  }

  base::Status DeleteCollection(const base::Context& ctx, const DeleteOptions& opts,
                                const ListOptions& list_opts) const {
    Request r = Base("DELETE");
    list_opts.ApplyTo(r);
    if (list_opts.timeoutSeconds && *list_opts.timeoutSeconds > 0)
      r.Timeout(std::chrono::seconds(*list_opts.timeoutSeconds));
    r.Body(opts.ToJson().dump());
    auto resp = r.Do(ctx);
    if (!resp) return base::Fail(resp.error());
    return base::Ok();
  }

  // Decodes the object a request answered; an error reply stays the request's error.
  static base::Result<T> DecodeReply(base::Result<Response> resp) {
    if (!resp) return base::Fail(resp.error());
    Json j = ParseJson(resp->body);
    if (j.is_discarded()) return base::Fail(fmt::format("cannot decode {}: reply is not JSON", T::Info().kind));
    return DecodeObject<T>(std::move(j));
  }

  // Decodes a list body; malformed items are logged and skipped.
  static base::Result<ObjectList<T>> DecodeList(std::string_view body) {
    Json j = ParseJson(body);
    if (!j.is_object()) return base::Fail(fmt::format("cannot decode {} list: not a JSON object", T::Info().kind));
    ObjectList<T> out;
    try {
      out.meta = DecodeListMeta(j);
    } catch (const std::exception& e) {
      return base::Fail(fmt::format("cannot decode {} list: {}", T::Info().kind, e.what()));
    }
    auto it = j.find("items");
    if (it == j.end() || it->is_null()) return out;
    if (!it->is_array()) return base::Fail(fmt::format("cannot decode {} list: items is not an array", T::Info().kind));
    out.items.reserve(it->size());
    for (auto& item : *it) {
      auto obj = DecodeObject<T>(std::move(item));
      if (!obj) {
        LOG_WARNING("skipping malformed {} in list: {}", T::Info().kind, obj.error().Message());
        ++out.skipped;
        continue;
      }
      out.items.push_back(std::move(*obj));
      item = nullptr;  // frees the DOM as we go
    }
    return out;
  }

 private:
  // The object's JSON text; an object the encoder cannot write (a text that is no UTF-8) fails
  // its request instead of its caller.
  static base::Result<std::string> EncodeBody(const T& obj) {
    try {
      return obj.Encode().dump();
    } catch (const std::exception& e) {
      return base::Fail(std::string("cannot encode ") + T::Info().kind + ": " + e.what());
    }
  }
  Request Base(std::string method) const {
    Request r = client_->Verb(std::move(method));
    r.Resource(T::Info());
    if (T::Info().namespaced) r.Namespace(ns_);
    return r;
  }

  std::shared_ptr<RestClient> client_;
  std::string ns_;
};

// Server groups and resources.
class DiscoveryClient {
 public:
  explicit DiscoveryClient(std::shared_ptr<RestClient> client) : client_(std::move(client)) {}
  // The "/apis" APIGroupList.
  base::Result<Json> ServerGroups(const base::Context& ctx) const;
  // The APIResourceList of "v1" (core) or "group/version".
  base::Result<Json> ServerResourcesForGroupVersion(const base::Context& ctx,
                                                    const std::string& group_version) const;

 private:
  std::shared_ptr<RestClient> client_;
};

// Clients of the platform's kinds over one REST client (one connection pool, one limiter).
class Clientset {
 public:
  static base::Result<std::shared_ptr<Clientset>> NewForConfig(const RestConfig& config);
  explicit Clientset(std::shared_ptr<RestClient> rest) : rest_(std::move(rest)), discovery_(rest_) {}

  template <Object T>
  ResourceClient<T> Resource(std::string ns = "") const {
    return ResourceClient<T>(rest_, T::Info().namespaced ? std::move(ns) : std::string());
  }
  ResourceClient<Service> Services(std::string ns) const { return Resource<Service>(std::move(ns)); }
  ResourceClient<Node> Nodes() const { return Resource<Node>(); }
  ResourceClient<Pod> Pods(std::string ns) const { return Resource<Pod>(std::move(ns)); }
  ResourceClient<PersistentVolumeClaim> PersistentVolumeClaims(std::string ns) const {
    return Resource<PersistentVolumeClaim>(std::move(ns));
  }
  ResourceClient<PersistentVolume> PersistentVolumes() const { return Resource<PersistentVolume>(); }
  ResourceClient<Event> Events(std::string ns) const { return Resource<Event>(std::move(ns)); }
  ResourceClient<Lease> Leases(std::string ns) const { return Resource<Lease>(std::move(ns)); }
  ResourceClient<Namespace> Namespaces() const { return Resource<Namespace>(); }

  const DiscoveryClient& Discovery() const { return discovery_; }
  const std::shared_ptr<RestClient>& RESTClient() const { return rest_; }

 private:
  std::shared_ptr<RestClient> rest_;
  DiscoveryClient discovery_;
};

}  // namespace kube
