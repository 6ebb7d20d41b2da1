/*
 * Turns option structs into query parameters or a delete body, decodes a watch stream into typed
 * events, and fetches API discovery documents. The ApplyTo methods add only options that are set,
 * so an unset one leaves no trace in the request. WatchJson cuts the streamed chunks into JSON
 * documents, offers each to an optional in-place reader and falls back to a full parse when that
 * reader declines. One stop flag, shared by both routes, carries the consumer's wish to end the
 * watch back to the streaming request.
 */
#include "kube/client.h"

#include "kube/json_view.h"

namespace kube {

void ListOptions::ApplyTo(Request& r) const {
  if (!labelSelector.empty()) r.Param("labelSelector", labelSelector);
  if (!fieldSelector.empty()) r.Param("fieldSelector", fieldSelector);
  if (!resourceVersion.empty()) r.Param("resourceVersion", resourceVersion);
  if (!resourceVersionMatch.empty()) r.Param("resourceVersionMatch", resourceVersionMatch);
  // Tested for presence, so an explicit 0 is still sent, while a limit of 0 or less below is left
  // out.
  if (timeoutSeconds) r.Param("timeoutSeconds", std::to_string(*timeoutSeconds));
  if (limit > 0) r.Param("limit", std::to_string(limit));
  if (!continue_.empty()) r.Param("continue", continue_);
  if (watch) r.Param("watch", "true");
  if (allowWatchBookmarks) r.Param("allowWatchBookmarks", "true");
  // Three states: unset sends nothing, and an explicit false is sent as "false" rather than
  // dropped.
  if (sendInitialEvents) r.Param("sendInitialEvents", *sendInitialEvents ? "true" : "false");
}

void GetOptions::ApplyTo(Request& r) const {
  if (!resourceVersion.empty()) r.Param("resourceVersion", resourceVersion);
}

void WriteOptions::ApplyTo(Request& r) const {
  for (const auto& d : dryRun) r.Param("dryRun", d);
  if (!fieldManager.empty()) r.Param("fieldManager", fieldManager);
  if (!fieldValidation.empty()) r.Param("fieldValidation", fieldValidation);
  if (force) r.Param("force", *force ? "true" : "false");
}

Json DeleteOptions::ToJson() const {
  Json j = {{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
  if (gracePeriodSeconds) j["gracePeriodSeconds"] = *gracePeriodSeconds;
  if (preconditions) {
    // Preconditions that are present but hold neither field still produce an empty object in the
    // body.
    Json p = Json::object();
    if (preconditions->uid) p["uid"] = *preconditions->uid;
    if (preconditions->resourceVersion) p["resourceVersion"] = *preconditions->resourceVersion;
    j["preconditions"] = std::move(p);
  }
  if (propagationPolicy) j["propagationPolicy"] = *propagationPolicy;
  if (!dryRun.empty()) j["dryRun"] = dryRun;
  return j;
}

std::string_view WatchEventTypeText(WatchEventType t) {
  switch (t) {
    case WatchEventType::kAdded: return "ADDED";
    case WatchEventType::kModified: return "MODIFIED";
    case WatchEventType::kDeleted: return "DELETED";
    case WatchEventType::kBookmark: return "BOOKMARK";
    case WatchEventType::kError: return "ERROR";
  }
  return "";
}

namespace {

// The event read in place when `in_place` takes it: true when it did (and set `stop`).
bool WatchInPlace(std::string_view doc, const WatchViewFunc& in_place, bool& stop) {
  JsonElement root;
  // Returning false here and below is no error: the caller then parses the document in full, and
  // that route does the logging of malformed events.
  if (!ReadDocument(doc, &root) || !root.is_object()) return false;
  auto type = view::Member(root, "type");
  auto object = view::Member(root, "object");
  if (!type || !type->is_string() || !object || !object->is_object()) return false;
  const std::string_view text = view::String(*type);
  WatchEventType t;
  // Bookmarks and errors are declined, so they reach on_event through the full parse even when an
  // in-place reader is set.
  if (text == "ADDED") t = WatchEventType::kAdded;
  else if (text == "MODIFIED") t = WatchEventType::kModified;
  else if (text == "DELETED") t = WatchEventType::kDeleted;
  else return false;
  // Three outcomes: an empty result declines the event and leaves it to the full parse, true means
  // handled, and false means handled and end the watch.
  auto handled = in_place(t, *object);
  if (!handled) return false;
  if (!*handled) stop = true;
  return true;
}

}  // namespace

base::Status WatchJson(const base::Context& ctx, const Request& request,
                       const std::function<bool(RawWatchEvent&&)>& on_event,
                       const WatchViewFunc& in_place) {
  JsonStreamSplitter splitter;
  bool stop = false;
  std::optional<base::Error> feed_error;
  auto st = request.Stream(ctx, [&](std::string_view chunk) {
    auto fed = splitter.Feed(
        chunk,
        [&](std::string_view doc) {
          // One chunk may hold several events, so those after the consumer's stop have to be
          // dropped here; the stream itself is ended only once the chunk is done.
          if (stop) return;
          if (in_place && WatchInPlace(doc, in_place, stop)) return;
          Json j = ParseJson(doc);
          if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) {
            LOG_WARNING("skipping malformed watch event of {} bytes", doc.size());
            return;
          }
          std::string type = j["type"].get<std::string>();
          WatchEventType t;
          if (type == "ADDED") t = WatchEventType::kAdded;
          else if (type == "MODIFIED") t = WatchEventType::kModified;
          else if (type == "DELETED") t = WatchEventType::kDeleted;
          else if (type == "BOOKMARK") t = WatchEventType::kBookmark;
          else if (type == "ERROR") t = WatchEventType::kError;
          else {
            LOG_WARNING("skipping watch event of unknown type \"{}\"", type);
            return;
          }
          // A missing object becomes a null value, which the check below rejects together with
          // objects of the wrong type.
          Json obj = j.contains("object") ? std::move(j["object"]) : Json();
          if (!obj.is_object()) {
            LOG_WARNING("skipping {} watch event without an object", type);
            return;
          }
          // ERROR events are handed over like the others, so the consumer has to look at the type
          // before using the object.
          if (!on_event(RawWatchEvent{t, std::move(obj)})) stop = true;
        },
        [&](std::string_view garbage) {
          LOG_WARNING("skipping {} bytes of non-JSON watch data", garbage.size());
        });
    if (!fed) {
      // The stream callback can only return a bool, so the splitter's error is kept outside it. It
      // is checked before the stream's own status, which makes the cause win over whatever an
      // aborted stream reports.
      feed_error = fed.error();
      return false;
    }
    return !stop;
  });
  if (feed_error) return base::Fail(*feed_error);
  if (!st) return st;
  // Leftover bytes are expected after a requested stop, so they are worth a warning only when the
  // stream ended by itself.
  if (splitter.Pending() > 0 && !stop)
    LOG_WARNING("watch stream ended inside an event ({} bytes dropped)", splitter.Pending());
  return base::Ok();
}

base::Result<Json> DiscoveryClient::ServerGroups(const base::Context& ctx) const {
  auto resp = client_->Get().AbsPath("/apis").Do(ctx);
  if (!resp) return base::Fail(resp.error());
  Json j = ParseJson(resp->body);
  if (!j.is_object()) return base::Fail("cannot decode the API group list");
  return j;
}

base::Result<Json> DiscoveryClient::ServerResourcesForGroupVersion(
    const base::Context& ctx, const std::string& gv) const {
  // The core group has a root of its own: "v1" becomes "/api/v1", while "apps/v1" becomes
  // "/apis/apps/v1".
  std::string path = gv == "v1" ? "/api/v1" : "/apis/" + gv;
  auto resp = client_->Get().AbsPath(path).Do(ctx);
  if (!resp) return base::Fail(resp.error());
  Json j = ParseJson(resp->body);
  if (!j.is_object()) return base::Fail("cannot decode the API resource list of " + gv);
  return j;
}

base::Result<std::shared_ptr<Clientset>> Clientset::NewForConfig(const RestConfig& config) {
  auto rest = RestClient::New(config);
  if (!rest) return base::Fail(rest.error());
  return std::make_shared<Clientset>(*rest);
}

}  // namespace kube
