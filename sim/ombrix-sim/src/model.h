// Internal model of the simulated cloud, shared by the dispatcher and the commands.
#pragma once

#include <functional>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ombrix_sim/cloud.h"

namespace ombrix_sim {

struct Account {
  std::string id;
  std::string userid;
  std::string name;
  std::string domain;
  std::string domainid;
  std::string apikey;
  std::string secretkey;
  // Command words (lower case) the account's role lacks: answered as not available for it.
  std::set<std::string> refused;
};

struct Job {
  std::string id;
  std::string command;  // lower case
  std::string instancetype;
  std::string instanceid;
  std::string accountid;
  std::string userid;
  std::string created;
  std::string completed;
  int status = 0;  // 0 pending, 1 done, 2 failed
  Json result;
  bool text_result = false;
  int resultcode = 0;
  SysClock::time_point due;
  int pending_polls = 0;
  bool poll_gated = false;  // finishes only when a status query finds its polls used up
  bool never_finish = false;
  bool fail = false;
  ApiError failure;
  bool fail_as_text = false;
  // Does the job's work under the cloud's lock; commit false only checks.
  std::function<ApiResult<Json>(Cloud::Model&, bool commit, SysClock::time_point now)> work;
  std::function<void(Cloud::Model&)> release;  // undoes the reservation of a job that fails
  std::string failed_state;  // when set, a failed job marks its object instead of releasing it
  std::function<void(Cloud::Model&, const std::string&)> mark;
};

struct Cloud::Model {
  std::string version = "4.22.0.0";
  std::vector<Account> accounts;
  // Collections of resources, each a JSON array of objects in creation order. Members whose
  // names begin with "_" are internal and never leave the server.
  Json msservers = Json::array();
  Json projects = Json::array();
  Json zones = Json::array();
  Json diskofferings = Json::array();
  Json serviceofferings = Json::array();
  Json vpcs = Json::array();
  Json acllists = Json::array();
  Json aclitems = Json::array();
  Json networks = Json::array();
  Json publicips = Json::array();
  Json vms = Json::array();
  Json lbrules = Json::array();
  Json firewallrules = Json::array();
  Json volumes = Json::array();
  Json snapshots = Json::array();
  std::string publicnetworkid;
  // Every id handed out, with its kind; ids of deleted resources stay known.
  std::map<std::string, std::string> known;
  std::map<std::string, Job> jobs;
  std::deque<std::string> job_order;  // job ids in creation order, for pruning old jobs
  std::mt19937_64 rng{std::random_device{}()};

  std::string NewId(const std::string& kind);
  void Remember(const std::string& id, const std::string& kind) { known[id] = kind; }
};

// Time texts.
std::string Rfc3339(SysClock::time_point t);   // 2026-03-01T09:05:00Z
std::string OxTime(SysClock::time_point t);    // 2024-03-05T14:07:09+0000

// Finds the object with the given id in a collection, or nullptr.
Json* FindById(Json& collection, std::string_view id);
// The object without its internal ("_") members.
Json Public(const Json& object);
bool EqualsNoCase(std::string_view a, std::string_view b);
std::string Lower(std::string_view s);

ApiError InvalidParam(const std::string& cmd, const std::string& name, const std::string& value);
ApiError MissingParam(const std::string& cmd, const std::string& name);
ApiError StateError(std::string text);     // 530, the resource is in the wrong state
ApiError ConflictError(std::string text);  // 537, a rule conflicts with another

// One call of a command: its parameters and the helpers that read them.
struct Call {
  Cloud::Model& s;
  const Params& p;
  std::string cmd;  // lower case
  const Account& account;
  SysClock::time_point now;

  std::optional<std::string> Get(const std::string& name) const;
  ApiResult<std::string> Required(const std::string& name) const;
  ApiResult<std::optional<int64_t>> Int(const std::string& name, int64_t lo, int64_t hi) const;
  ApiResult<std::optional<bool>> Bool(const std::string& name) const;
  // An id parameter: absent gives nullopt; an id this cloud never handed out for `kind` is
  // an invalid value.
  ApiResult<std::optional<std::string>> Ref(const std::string& name, const std::string& kind) const;
  ApiResult<std::string> RequiredRef(const std::string& name, const std::string& kind) const;
  std::vector<std::string> List(const std::string& name) const;
};

// What an asynchronous command hands to the job machinery.
struct AsyncWork {
  std::string instancetype;
  std::string instanceid;
  Json first = Json::object();  // members of the first reply besides jobid
  std::function<ApiResult<Json>(Cloud::Model&, bool commit, SysClock::time_point now)> work;
  // Optional: claims what the job will use once the request is accepted (so that parallel
  // requests do not pick the same thing), and gives it back when the job fails.
  std::function<void(Cloud::Model&)> reserve;
  std::function<void(Cloud::Model&)> release;
  // Optional: sets the state of the reserved object when its job fails under a plan that
  // keeps failed objects (JobPlan::failed_state); release is then not called.
  std::function<void(Cloud::Model&, const std::string&)> mark;
};

using SyncHandler = std::function<ApiResult<Json>(Call&)>;
using AsyncHandler = std::function<ApiResult<AsyncWork>(Call&)>;

struct CommandTable {
  std::map<std::string, SyncHandler> sync;    // keyed by lower-case command word
  std::map<std::string, AsyncHandler> async;  // keyed by lower-case command word
};

const CommandTable& Commands();

// Seeding.
base::Status LoadSeed(Cloud::Model& s, const Json& seed, SysClock::time_point now);
// Job queries and the model dump.
ApiResult<Json> QueryJob(Cloud::Model& s, Call& c);
Json DumpState(const Cloud::Model& s);

}  // namespace ombrix_sim
