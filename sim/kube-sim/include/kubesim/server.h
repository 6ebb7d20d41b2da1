// kube-sim: an in-memory Kubernetes API server for tests and demos.
//
// Start one in process:
//   kubesim::Server sim({.token = "t0k3n"});
//   if (auto st = sim.Start(); !st) ...;
//   std::string url = sim.URL();          // "http://127.0.0.1:PORT"
//   ...
//   sim.Stop();                           // also done by the destructor
//
// The same controls are served over HTTP for a server started as a binary (the token applies):
//   GET  /_kubesim/requests     the request log (JSON array: user, verb, group, resource,
//                               subresource, namespace, name, path, ...); DELETE clears it
//   GET  /_kubesim/stats        request counts and rate; DELETE resets them
//   POST /_kubesim/faults       inject a fault: {"type":"Conflict|InternalError|TooManyRequests|
//                               Gone|DropWatch","verb":..,"resource":..,"namespace":..,"name":..,
//                               "subresource":..,"times":..,"retryAfterSeconds":..,
//                               "afterEvents":..,"message":..}; DELETE clears all faults
//   POST /_kubesim/drop-watches[?gone=true], POST /_kubesim/bookmarks, POST /_kubesim/compact
//   PUT  /_kubesim/snapshot-group {"enabled":false}
//   POST /_kubesim/seed         load a seed document
//
// Resources are named by their plural resource name for the core group ("services", "nodes")
// and by "<resource>.<group>" for other groups ("leases.coordination.k8s.io",
// "volumesnapshots.snapshot.storage.k8s.io", "events.events.k8s.io"). A bare plural that only one
// group serves ("leases", "volumesnapshots") is accepted too; bare "events" is the core group's.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kubesim {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  // Non-empty: every request must carry "Authorization: Bearer <token>" or gets 401.
  std::string token;
  std::string token_user = "admin";  // user name that `token` authenticates
  // More bearer tokens, each mapped to the user it authenticates. With any token configured, a
  // request without a known one gets 401; with none, requests are from "system:anonymous".
  std::map<std::string, std::string> users;
  // Serve snapshot.storage.k8s.io/v1 (discovery and requests). Can be switched at run time.
  bool snapshot_group = true;
  // Number of watch events kept; a watch from a resource version older than the kept history
  // gets an "Expired" (410) error event.
  std::size_t history_limit = 10000;
  // Interval between BOOKMARK events on watches that allow them (also sent right before a watch
  // ends by its timeoutSeconds).
  std::chrono::milliseconds bookmark_interval{std::chrono::seconds(60)};
  // Worker threads of the HTTP server; every open watch holds one.
  int threads = 128;
  // Requests kept in the log; older ones are dropped first.
  std::size_t request_log_limit = 100000;
};

// One recorded request. The Authorization header is never recorded.
struct Request {
  std::string method;        // HTTP method: GET, POST, PUT, PATCH, DELETE
  std::string user;          // authenticated user name, "" when refused
  std::string verb;          // get, list, watch, create, update, patch, delete, deletecollection,
                             // or "" for discovery and other paths
  std::string resource;      // plural resource name, "" for non-resource paths
  std::string group;         // API group of the resource, "" for core
  std::string subresource;   // "status" or ""
  std::string namespace_;    // "" for cluster-scoped and all-namespace requests
  std::string name;          // "" for collections
  std::string path;          // URL path
  std::string query;         // raw query text, without "?"
  std::string content_type;  // request Content-Type header
  std::string accept;        // request Accept header
  std::string body;
  int status = 0;            // HTTP status answered
  std::chrono::system_clock::time_point time;
};

enum class FaultType {
  kConflict,         // 409 Conflict on a write
  kInternalError,    // 500 InternalError
  kTooManyRequests,  // 429 with Retry-After
  kGone,             // 410 Expired: an HTTP error for lists, an ERROR event for watches
  kDropWatch,        // a watch stream ends after `after_events` events
  kForbidden,        // 403 Forbidden, as an authorizer's refusal words it
};

// A fault hits matching requests. Empty strings match anything.
struct Fault {
  FaultType type = FaultType::kInternalError;
  std::string verb;         // kube verb as in Request::verb
  std::string resource;     // as in Request::resource (plural, without group)
  std::string namespace_;
  std::string name;
  std::optional<std::string> subresource;  // unset: any; "": main resource only; "status"
  int times = 1;            // number of requests hit; negative: until cleared
  int retry_after_seconds = 1;  // kTooManyRequests
  int after_events = 0;         // kDropWatch
  std::string message;          // optional text for the Status message
};

struct Stats {
  std::uint64_t total = 0;
  std::map<std::string, std::uint64_t> by_verb;      // "list" -> n
  std::map<std::string, std::uint64_t> by_resource;  // "list services" -> n
  double seconds = 0;                                // since start or ResetStats()
  double per_second = 0;                             // total / seconds
};

// Reads a token file of "token,user[,uid[,groups]]" lines (blank lines and "#" comments are
// skipped) into token -> user.
base::Result<std::map<std::string, std::string>> ReadTokenAuthFile(const std::string& path);

class Server {
 public:
  explicit Server(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving in background threads.
  base::Status Start();
  // Ends open watches and stops serving. Idempotent.
  void Stop();

  int Port() const;
  std::string Address() const;  // "127.0.0.1:PORT"
  std::string URL() const;      // "http://127.0.0.1:PORT"
  // A kubeconfig (YAML) for this server, with the token when one is set.
  std::string Kubeconfig() const;
  base::Status WriteKubeconfig(const std::string& path) const;

  // --- Direct store access, without HTTP and without faults or auth. ---
  // Stores the object as given, status included; fills uid, creationTimestamp and resource
  // version, and creates a missing namespace. `resource` as described above.
  base::Result<nlohmann::json> Create(const std::string& resource, const nlohmann::json& object);
  // Loads a JSON document: an object, an array of objects, or a List with "items". The resource
  // of each object is found from its apiVersion and kind.
  base::Status Seed(const nlohmann::json& document);
  base::Status SeedFile(const std::string& path);
  std::optional<nlohmann::json> Get(const std::string& resource, const std::string& namespace_,
                                    const std::string& name) const;
  std::vector<nlohmann::json> List(const std::string& resource,
                                   const std::string& namespace_ = "") const;
  std::uint64_t ResourceVersion() const;  // current (latest) resource version

  // --- Switches, faults and inspection. ---
  void SetSnapshotGroupEnabled(bool enabled);
  void InjectFault(const Fault& fault);
  void ClearFaults();
  // Ends every open watch now; with `gone`, each first gets an ERROR event with 410 Expired.
  void DropWatches(bool gone = false);
  // Sends a BOOKMARK now on every open watch that allows bookmarks.
  void SendBookmarks();
  // Forgets the watch history: a watch from any resource version before now gets 410.
  void CompactHistory();
  std::size_t OpenWatches() const;

  std::vector<Request> Requests() const;
  void ClearRequests();
  Stats GetStats() const;
  void ResetStats();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kubesim
