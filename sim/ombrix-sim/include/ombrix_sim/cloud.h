// The simulated management server: accounts, cloud resources, asynchronous jobs, the
// request log and injected faults. Transport-free: the HTTP server hands each request to
// Handle(); tests may call it directly or go through the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "ombrix_sim/auth.h"

namespace ombrix_sim {

using Json = nlohmann::json;
using SysClock = std::chrono::system_clock;

struct Request {
  std::string method;  // "GET" or "POST"
  Params params;       // every parameter of the request, the signature included
  std::string signature_in;  // "query" or "body": where the transport found the signature
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  bool drop = false;  // close the connection without answering
};

// One entry of the request log.
struct RequestRecord {
  uint64_t seq = 0;
  std::string time;     // RFC 3339, UTC
  std::string method;   // "GET" or "POST"
  std::string command;  // as sent
  std::map<std::string, std::string> params;  // first value of each name, signature left out
  bool signed_request = false;  // a signature was present
  std::string signature_in;      // "query" (GET form) or "body" (POST form), when known
  std::string signatureversion;  // "3" or empty
  int status = 0;                // HTTP status of the answer (0: connection dropped)
  std::string error;             // errortext of an error reply
};

enum class FaultKind {
  kError,    // an error reply with the given codes and text
  kHtml,     // an HTML page with the given HTTP status
  kDrop,     // the connection is closed without an answer
  kLatency,  // the answer is delayed (the call is otherwise served normally)
};

struct Fault {
  FaultKind kind = FaultKind::kError;
  std::string command;  // command word, compared without case; empty: every command
  int count = 1;        // calls it applies to; -1: until cleared
  int errorcode = 530;
  int oxerrorcode = 9999;
  std::string errortext = "injected failure";
  int http_status = 502;  // kHtml
  std::chrono::milliseconds latency{0};
  // Share of the matching calls it hits, drawn from the cloud's fault random source; calls
  // passed over do not use up `count`.
  double rate = 1.0;
};

// How the next jobs of a command run.
struct JobPlan {
  std::chrono::milliseconds duration{0};  // wall time (of the cloud's clock) until done
  int pending_polls = 0;   // status queries answered "pending" before the job finishes
  bool never_finish = false;
  bool fail = false;       // the job fails instead of doing its work
  int errorcode = 530;
  std::string errortext = "injected job failure";
  bool text_result = false;  // a failed job reports its text with jobresulttype "text"
  // Non-empty: a failed job leaves the object it was making listed in this state (as the
  // real server leaves a failed snapshot in "Error") instead of removing it.
  std::string failed_state;
};

// An error reply of the API.
struct ApiError {
  int errorcode = 431;
  int oxerrorcode = 9999;
  std::string errortext;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

class Cloud {
 public:
  using Clock = std::function<SysClock::time_point()>;

  // Builds the cloud from a seed document (format: README.md).
  static base::Result<std::unique_ptr<Cloud>> FromSeed(const Json& seed);
  static base::Result<std::unique_ptr<Cloud>> FromSeedFile(const std::string& path);

  ~Cloud();
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  // Serves one API request. May sleep for injected latency (without holding a lock).
  Reply Handle(const Request& request);

  // The whole model as JSON (secret keys left out), after finishing due jobs.
  Json State();
  std::vector<RequestRecord> Requests() const;
  Json RequestsJson() const;
  void ClearRequests();

  void AddFault(const Fault& fault);
  void ClearFaults();
  // Seeds the random source of faults with a rate below 1 (the same seed hits the same calls).
  void SeedFaults(uint32_t seed);
  // The next `count` jobs of `command` (empty: any command; -1: until cleared) follow plan.
  void PlanJobs(const std::string& command, const JobPlan& plan, int count = -1);
  void ClearJobPlans();
  void SetDefaultJobDuration(std::chrono::milliseconds duration);
  // The account (by name) answers `commands` as a role without them would: 432, not
  // available for the user. An empty list grants everything again.
  base::Status RefuseCommands(const std::string& account, const std::vector<std::string>& commands);
  void SetClock(Clock clock);
  // Called for every logged request, under the cloud's lock: it must not call back into it.
  void SetRequestObserver(std::function<void(const RequestRecord&)> observer);

  // Control documents of the HTTP control path (README.md).
  base::Status ApplyFaultJson(const Json& body);
  base::Status ApplyJobPlanJson(const Json& body);

  struct Model;  // defined in the sources

 private:
  Cloud();
  SysClock::time_point Now() const;

  mutable std::mutex mu_;  // guards everything below and the model in state_
  std::unique_ptr<Model> state_;
  Clock clock_;
  std::vector<Fault> faults_;
  std::mt19937 fault_rng_{1};
  struct PlannedJobs {
    std::string command;
    JobPlan plan;
    int count;
  };
  std::vector<PlannedJobs> plans_;
  std::chrono::milliseconds default_job_duration_{0};
  std::deque<RequestRecord> log_;
  std::function<void(const RequestRecord&)> observer_;
  uint64_t next_seq_ = 1;

  friend class CloudAccess;
};

}  // namespace ombrix_sim
