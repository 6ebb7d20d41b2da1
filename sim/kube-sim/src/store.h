// The object store: objects by resource, resource versions, writes with the API server's
// rules, and the event history that watches read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "resources.h"
#include "selectors.h"

namespace kubesim {

struct ApiError {
  int code = 500;
  std::string reason;
  std::string message;
  nlohmann::json details;  // null or an object
};

nlohmann::json StatusJson(const ApiError& e);
ApiError NotFound(const ResourceDef& def, const std::string& name);
ApiError BadRequest(const std::string& message);
ApiError Invalid(const ResourceDef& def, const std::string& name, const std::string& cause);
ApiError ConflictError(const ResourceDef& def, const std::string& name, const std::string& why);
ApiError Gone(const std::string& message);

using ObjResult = std::expected<nlohmann::json, ApiError>;

enum class PatchType { kJson, kMerge, kStrategic };

struct ListOptions {
  std::string namespace_;  // "" = all namespaces (or cluster-scoped)
  LabelSelector labels;
  FieldSelector fields;
  std::int64_t limit = 0;
  std::string continue_token;
};

struct ListResult {
  std::vector<nlohmann::json> items;
  std::uint64_t resource_version = 0;
  std::string continue_token;
  std::optional<std::int64_t> remaining;
};

// One open watch. The HTTP layer owns it; the store keeps a pointer while it is registered.
struct WatchState {
  const ResourceDef* def = nullptr;
  std::string namespace_;
  LabelSelector labels;
  FieldSelector fields;
  std::uint64_t last_rv = 0;
  bool bookmarks = false;
  std::deque<nlohmann::json> pending;  // initial events not yet handed out
  // Set by the control calls; guarded by the store's mutex.
  bool drop = false;
  bool gone = false;
  bool bookmark_now = false;
};

class Store {
 public:
  explicit Store(std::size_t history_limit);

  // `seed`: keep status and resourceVersion rules loose, create a missing namespace.
  ObjResult Create(const ResourceDef& def, const std::string& ns, nlohmann::json object,
                   bool seed, bool dry_run);
  ObjResult Get(const ResourceDef& def, const std::string& ns, const std::string& name) const;
  // PUT of the object or of its status subresource.
  ObjResult Update(const ResourceDef& def, const std::string& ns, const std::string& name,
                   nlohmann::json object, bool status, bool dry_run);
  ObjResult Patch(const ResourceDef& def, const std::string& ns, const std::string& name,
                  PatchType type, const nlohmann::json& patch, bool status, bool dry_run);
  // `options` is a DeleteOptions object or null.
  ObjResult Delete(const ResourceDef& def, const std::string& ns, const std::string& name,
                   const nlohmann::json& options, bool dry_run);
  std::expected<ListResult, ApiError> List(const ResourceDef& def, const ListOptions& options) const;

  std::uint64_t ResourceVersion() const;

  // Watches. Begin registers `w` and fills its initial events when `rv` is empty or "0";
  // it fails with 410 when `rv` is older than the kept history.
  std::expected<void, ApiError> BeginWatch(WatchState& w, const std::string& rv,
                                           bool send_initial);
  // Waits until `until` for events of `w`; appends watch events to `out`. Returns false when
  // the watch must end (after the events in `out`).
  bool PollWatch(WatchState& w, std::chrono::steady_clock::time_point until,
                 std::vector<nlohmann::json>& out);
  void EndWatch(WatchState& w);
  void DropWatches(bool gone);
  void SendBookmarks();
  void CompactHistory();
  std::size_t OpenWatches() const;
  void Shutdown();  // wakes and ends every watch

 private:
  struct Event {
    std::uint64_t rv;
    const ResourceDef* def;
    std::string type;
    nlohmann::json object;
    nlohmann::json old;  // previous state for MODIFIED
  };
  using Objects = std::map<std::string, nlohmann::json>;  // "ns/name" -> object

  static std::string Key(const std::string& ns, const std::string& name) { return ns + "/" + name; }
  // Looks up a stored StorageClass (the caller holds mu_).
  std::function<const nlohmann::json*(const std::string&)> ClassFinder() const;
  Objects& Table(const ResourceDef& def) { return objects_[&def]; }
  const Objects* TableOrNull(const ResourceDef& def) const;
  ObjResult WriteLocked(const ResourceDef& def, const std::string& ns, const std::string& name,
                        nlohmann::json next, bool status, bool dry_run);
  void Record(const ResourceDef& def, const std::string& type, const nlohmann::json& object,
              const nlohmann::json& old);
  std::string NewUid();
  void ApplyDefaults(const ResourceDef& def, nlohmann::json& object, const nlohmann::json* old);
  bool NamespaceExists(const std::string& ns) const;
  nlohmann::json BookmarkEvent(const WatchState& w) const;

  const std::size_t history_limit_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::map<const ResourceDef*, Objects> objects_;
  std::uint64_t rv_ = 1;
  std::deque<Event> history_;
  std::uint64_t compacted_rv_ = 0;  // events up to this version are forgotten
  std::set<WatchState*> watches_;
  bool shutdown_ = false;
  std::mt19937_64 rng_;
  int next_cluster_ip_ = 10;
  int next_node_port_ = 30000;
};

std::string NowRfc3339();

}  // namespace kubesim
