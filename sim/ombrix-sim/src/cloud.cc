/*
 * Serves signed API requests against an in-memory model and runs the asynchronous jobs they start.
 * Handle logs a request, finishes due jobs, authenticates, applies at most one injected fault, and
 * then answers a job query, a synchronous command or an asynchronous one. An asynchronous command
 * is checked first, then stored as a job whose work is applied later by FinishJob, reached from a
 * later request, a job query or a state dump; no thread runs jobs in the background. The model,
 * log, faults and job plans share one mutex, which the public methods take and the helpers on the
 * model expect to be held already.
 */
#include "ombrix_sim/cloud.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "model.h"

namespace ombrix_sim {

namespace {

// When the log is full, finish in Handle drops the oldest entry for each new one.
constexpr size_t kMaxLogEntries = 50000;
constexpr size_t kMaxJobs = 20000;  // finished jobs beyond this many are forgotten, oldest first
constexpr const char* kAuthFailed = "unable to verify user credentials and/or request signature";

// The reply body has one member, named after the lower-cased command: "listzones" gives
// "listzonesresponse". Without a command the name is "errorresponse".
std::string EnvelopeKey(const std::string& lc) {
  return lc.empty() ? "errorresponse" : lc + "response";
}

Reply JsonReply(int status, const std::string& key, Json inner) {
  Reply r;
  r.status = status;
  Json body = Json::object();
  body[key] = std::move(inner);
  r.body = body.dump();
  return r;
}

// The error code doubles as the HTTP status, so an error with code 431 is also sent with status
// 431.
Reply ErrorReply(const std::string& lc, const ApiError& e) {
  Json inner = {{"uuidList", Json::array()},
                {"errorcode", e.errorcode},
                {"oxerrorcode", e.oxerrorcode},
                {"errortext", e.errortext}};
  return JsonReply(e.errorcode, EnvelopeKey(lc), std::move(inner));
}

Reply HtmlReply(int status) {
  const char* reason = status == 500   ? "Internal Server Error"
                       : status == 502 ? "Bad Gateway"
                       : status == 503 ? "Service Unavailable"
                       : status == 504 ? "Gateway Timeout"
                                       : "Error";
  Reply r;
  r.status = status;
  r.content_type = "text/html";
  r.body = fmt::format(
      "<html>\r\n<head><title>{0} {1}</title></head>\r\n<body>\r\n<center><h1>{0} {1}</h1></center>"
      "\r\n<hr><center>proxy</center>\r\n</body>\r\n</html>\r\n",
      status, reason);
  return r;
}

std::optional<std::string> First(const Params& p, const std::string& name) {
  auto it = p.find(name);
  if (it == p.end()) return std::nullopt;
  return it->second;
}

// lc must be lower case already; only the pattern is lowered here. An empty pattern matches every
// command.
bool Matches(const std::string& pattern, const std::string& lc) {
  return pattern.empty() || Lower(pattern) == lc;
}

}  // namespace

// ---- small shared helpers -------------------------------------------------------------

std::string Rfc3339(SysClock::time_point t) {
  // Fractions of a second are lost, since time_t counts whole seconds. OxTime does the same and
  // differs in writing "+0000" for "Z".
  std::time_t tt = SysClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string OxTime(SysClock::time_point t) {
  std::time_t tt = SysClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+0000", &tm);
  return buf;
}

// A linear search that returns a pointer into the array itself, so the caller can change the
// object in place. Adding or removing elements of the collection may leave the pointer dangling.
// Elements without a string id are passed over.
Json* FindById(Json& collection, std::string_view id) {
  for (auto& o : collection) {
    auto it = o.find("id");
    if (it != o.end() && it->is_string() && it->get_ref<const std::string&>() == id) return &o;
  }
  return nullptr;
}

// Copies the value while leaving out members whose name starts with "_", at every depth, arrays
// included. Such members can therefore hold internal data in the model without showing up in the
// copy.
Json Public(const Json& object) {
  if (object.is_object()) {
    Json out = Json::object();
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (!it.key().empty() && it.key()[0] == '_') continue;
      out[it.key()] = Public(it.value());
    }
    return out;
  }
  if (object.is_array()) {
    Json out = Json::array();
    for (const auto& e : object) out.push_back(Public(e));
    return out;
  }
  return object;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

ApiError InvalidParam(const std::string& cmd, const std::string& name, const std::string& value) {
  return {431, 4350,
          fmt::format("Unable to execute API command {} due to invalid value. Invalid parameter {} "
                      "value={} due to incorrect long value format, or entity does not exist or "
                      "due to incorrect parameter annotation for the field in api cmd class.",
                      cmd, name, value)};
}

ApiError MissingParam(const std::string& cmd, const std::string& name) {
  return {431, 9999,
          fmt::format("Unable to execute API command {} due to missing parameter {}", cmd, name)};
}

ApiError StateError(std::string text) { return {530, 4365, std::move(text)}; }
ApiError ConflictError(std::string text) { return {537, 4375, std::move(text)}; }

// Builds a random id in the form of a version 4 UUID: the "4" is fixed, and masking with 0x3fff
// and setting 0x8000 keeps the fourth group between 8000 and bfff. The id is entered in known
// under its kind at once, and a clash with a known id leads to another draw.
std::string Cloud::Model::NewId(const std::string& kind) {
  std::uniform_int_distribution<uint64_t> d;
  for (;;) {
    uint64_t a = d(rng), b = d(rng);
    std::string id = fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff,
                                 a & 0xfff, ((b >> 48) & 0x3fff) | 0x8000, b & 0xffffffffffffULL);
    if (known.emplace(id, kind).second) return id;
  }
}

// ---- Call ---------------------------------------------------------------------------------

std::optional<std::string> Call::Get(const std::string& name) const { return First(p, name); }

// An empty value counts as missing, so "name=" gets the same error as leaving the parameter out.
ApiResult<std::string> Call::Required(const std::string& name) const {
  auto v = Get(name);
  if (!v || v->empty()) return std::unexpected(MissingParam(cmd, name));
  return *v;
}

// Absent gives an empty optional, not an error, so the caller can choose a default. A value that
// is present must be a whole decimal number within lo and hi, both included.
ApiResult<std::optional<int64_t>> Call::Int(const std::string& name, int64_t lo, int64_t hi) const {
  auto v = Get(name);
  if (!v) return std::optional<int64_t>{};
  int64_t n = 0;
  const char* b = v->data();
  const char* e = b + v->size();
  auto [ptr, ec] = std::from_chars(b, e, n);
  // from_chars stops at the first character it cannot use, so ptr != e catches "12x". Overflow
  // shows up in ec.
  if (v->empty() || ec != std::errc() || ptr != e || n < lo || n > hi) {
    return std::unexpected(InvalidParam(cmd, name, *v));
  }
  return std::optional<int64_t>{n};
}

ApiResult<std::optional<bool>> Call::Bool(const std::string& name) const {
  auto v = Get(name);
  if (!v) return std::optional<bool>{};
  std::string l = Lower(*v);
  if (l == "true") return std::optional<bool>{true};
  if (l == "false") return std::optional<bool>{false};
  return std::unexpected(InvalidParam(cmd, name, *v));
}

// The id must be in known and under the wanted kind, so the id of one kind of object is refused
// where another kind is expected. Absent gives an empty optional, as with Int.
ApiResult<std::optional<std::string>> Call::Ref(const std::string& name,
                                                const std::string& kind) const {
  auto v = Get(name);
  if (!v) return std::optional<std::string>{};
  auto it = s.known.find(*v);
  if (it == s.known.end() || it->second != kind) return std::unexpected(InvalidParam(cmd, name, *v));
  return v;
}

ApiResult<std::string> Call::RequiredRef(const std::string& name, const std::string& kind) const {
  auto v = Get(name);
  if (!v || v->empty()) return std::unexpected(MissingParam(cmd, name));
  auto r = Ref(name, kind);
  if (!r) return std::unexpected(r.error());
  // The double dereference is valid because Get has found a value above, so a successful Ref
  // cannot return an empty optional here.
  return **r;
}

// Splits at commas and drops empty items: "a,,b," gives a and b. Spaces are kept as part of an
// item.
std::vector<std::string> Call::List(const std::string& name) const {
  std::vector<std::string> out;
  auto v = Get(name);
  if (!v) return out;
  std::string cur;
  for (char ch : *v) {
    if (ch == ',') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(ch);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// ---- jobs -----------------------------------------------------------------------------------

namespace {

// Moves a job from status 0 to 1 (done) or 2 (failed). A planned failure skips the work entirely;
// otherwise the work runs with its flag set to true, where Handle's check passed false. It must be
// called once per job, since it clears the callbacks at the end.
void FinishJob(Cloud::Model& s, Job& job, SysClock::time_point now) {
  job.completed = OxTime(now);
  if (job.fail) {
    job.status = 2;
    job.resultcode = job.failure.errorcode;
    if (job.fail_as_text) {
      job.text_result = true;
      job.result = job.failure.errortext;
    } else {
      job.result = {{"errorcode", job.failure.errorcode}, {"errortext", job.failure.errortext}};
    }
  } else {
    // The result starts as an error so that a work function that throws leaves the job failed with
    // "internal error" rather than still running.
    ApiResult<Json> r = std::unexpected(ApiError{530, 9999, "internal error"});
    try {
      r = job.work(s, true, now);
    } catch (const std::exception&) {
      // reported as the failed job's internal error
    }
    if (r) {
      job.status = 1;
      job.result = std::move(*r);
    } else {
      job.status = 2;
      job.resultcode = r.error().errorcode;
      job.result = {{"errorcode", r.error().errorcode}, {"errortext", r.error().errortext}};
    }
  }
  // A failed job has to deal with the object it was making: it is marked with the planned state if
  // there is one and the command supplied a mark function, and otherwise released. This covers
  // planned failures and failures of the work itself.
  if (job.status == 2) {
    if (!job.failed_state.empty() && job.mark) job.mark(s, job.failed_state);
    else if (job.release) job.release(s);
  }
  // Dropping the callbacks frees whatever they captured, while the finished job may stay in the
  // table for a long time.
  job.work = nullptr;
  job.release = nullptr;
  job.mark = nullptr;
}

// All four conditions must hold: still running, allowed to finish, no pending answers left, and
// the due time reached. A due time equal to now counts as reached.
bool JobDue(const Job& job, SysClock::time_point now) {
  return job.status == 0 && !job.never_finish && job.pending_polls == 0 && job.due <= now;
}

// Jobs that are gated by polls are left out, so they finish only in QueryJob, even after their
// polls have run down. The others run in order of due time rather than table order, because the
// work of one job may change the state another one sees.
void FinishDueJobs(Cloud::Model& s, SysClock::time_point now) {
  std::vector<Job*> due;
  for (auto& [id, job] : s.jobs) {
    if (!job.poll_gated && JobDue(job, now)) due.push_back(&job);
  }
  // The sort is stable, so jobs due at the same moment keep the order of the job table.
  std::stable_sort(due.begin(), due.end(), [](Job* a, Job* b) { return a->due < b->due; });
  for (Job* j : due) FinishJob(s, *j, now);
}

Json JobJson(const Job& job) {
  Json j = {{"accountid", job.accountid},
            {"userid", job.userid},
            {"cmd", job.command},
            {"jobid", job.id},
            {"jobstatus", job.status},
            {"jobprocstatus", 0},
            {"jobresultcode", job.resultcode},
            {"jobinstancetype", job.instancetype},
            {"jobinstanceid", job.instanceid},
            {"created", job.created}};
  // Result and completion time appear only once the job has ended; until then the reply has a
  // result type but no jobresult.
  if (job.status != 0) {
    j["completed"] = job.completed;
    j["jobresulttype"] = job.text_result ? "text" : "object";
    j["jobresult"] = job.result;
  } else {
    j["jobresulttype"] = "object";
  }
  return j;
}

void PruneJobs(Cloud::Model& s) {
  // The scan count limits the loop to one pass over the order list. Without it, a table full of
  // running jobs would be rotated forever, since those go to the back again.
  size_t scan = s.job_order.size();
  while (s.jobs.size() > kMaxJobs && scan-- > 0) {
    std::string id = s.job_order.front();
    s.job_order.pop_front();
    auto it = s.jobs.find(id);
    // An id whose job is no longer in the table is simply dropped from the order list.
    if (it == s.jobs.end()) continue;
    if (it->second.status == 0) {
      s.job_order.push_back(id);  // still running: keep it
    } else {
      s.jobs.erase(it);
    }
  }
}

}  // namespace

ApiResult<Json> QueryJob(Cloud::Model& s, Call& c) {
  auto id = c.Required("jobid");
  if (!id) return std::unexpected(id.error());
  auto it = s.jobs.find(*id);
  if (it == s.jobs.end()) return std::unexpected(InvalidParam(c.cmd, "jobid", *id));
  Job& job = it->second;
  if (job.status == 0) {
    // The query that uses up the last pending poll is still answered as pending. With
    // pending_polls = 2, the first two queries report status 0 and the third finishes the job,
    // provided its due time has come.
    if (job.pending_polls > 0) {
      --job.pending_polls;
    } else if (JobDue(job, c.now)) {
      FinishJob(s, job, c.now);
    }
  }
  return JobJson(job);
}

// ---- Cloud ----------------------------------------------------------------------------------

Cloud::Cloud() : state_(std::make_unique<Model>()) {}
Cloud::~Cloud() = default;

base::Result<std::unique_ptr<Cloud>> Cloud::FromSeed(const Json& seed) {
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<Cloud> c(new Cloud());
  // No lock is needed, as nobody else can reach the new cloud yet. No clock has been set either,
  // so the seed is loaded at system time.
  auto st = LoadSeed(*c->state_, seed, c->Now());
  if (!st) return base::Fail(st.error());
  return c;
}

base::Result<std::unique_ptr<Cloud>> Cloud::FromSeedFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Fail(fmt::format("cannot open seed file {}", path));
  // With exceptions switched off, a syntax error gives a discarded value, which is tested next.
  Json seed = Json::parse(in, nullptr, false);
  if (seed.is_discarded()) return base::Fail(fmt::format("seed file {} is not valid JSON", path));
  return FromSeed(seed);
}

// Reads clock_ without locking, so callers hold mu_ or own the cloud alone. The clock function
// itself runs under that lock when called from Handle or State, and must not call back into the
// cloud.
SysClock::time_point Cloud::Now() const { return clock_ ? clock_() : SysClock::now(); }

void Cloud::SetClock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

void Cloud::SetRequestObserver(std::function<void(const RequestRecord&)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

void Cloud::SetDefaultJobDuration(std::chrono::milliseconds duration) {
  std::lock_guard lock(mu_);
  default_job_duration_ = duration;
}

base::Status Cloud::RefuseCommands(const std::string& account, const std::vector<std::string>& commands) {
  std::lock_guard lock(mu_);
  for (auto& a : state_->accounts) {
    if (a.name != account) continue;
    // The new list replaces the old one, which is how an empty list grants everything again. Names
    // are stored in lower case because Handle looks them up by the lowered command.
    a.refused.clear();
    for (const auto& c : commands) a.refused.insert(Lower(c));
    return base::Ok();
  }
  return base::Fail(fmt::format("no account {:?}", account));
}

void Cloud::SeedFaults(uint32_t seed) {
  std::lock_guard lock(mu_);
  fault_rng_.seed(seed);
}

void Cloud::AddFault(const Fault& fault) {
  std::lock_guard lock(mu_);
  faults_.push_back(fault);
}

void Cloud::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

void Cloud::PlanJobs(const std::string& command, const JobPlan& plan, int count) {
  std::lock_guard lock(mu_);
  plans_.push_back({command, plan, count});
}

void Cloud::ClearJobPlans() {
  std::lock_guard lock(mu_);
  plans_.clear();
}

Json Cloud::State() {
  std::lock_guard lock(mu_);
  // Due jobs are finished first, so the dump shows their effects even if no request has come in
  // since they fell due.
  FinishDueJobs(*state_, Now());
  return DumpState(*state_);
}

std::vector<RequestRecord> Cloud::Requests() const {
  std::lock_guard lock(mu_);
  return {log_.begin(), log_.end()};
}

Json Cloud::RequestsJson() const {
  Json out = Json::array();
  // Requests() takes the lock and returns a copy, so the JSON is built without blocking other
  // calls. Locking here as well would deadlock, as the mutex is not recursive.
  for (const auto& r : Requests()) {
    out.push_back({{"seq", r.seq},
                   {"time", r.time},
                   {"method", r.method},
                   {"command", r.command},
                   {"params", r.params},
                   {"signed", r.signed_request},
                   {"signature_in", r.signature_in},
                   {"signatureversion", r.signatureversion},
                   {"status", r.status},
                   {"error", r.error}});
  }
  return out;
}

void Cloud::ClearRequests() {
  std::lock_guard lock(mu_);
  // next_seq_ is left alone, so sequence numbers go on rising after a clear and are not reused.
  log_.clear();
}

// Members left out keep their defaults, and a member of the wrong type throws inside the try block
// and becomes a failure status. SeedFaults and AddFault lock for themselves, so this method must
// not hold mu_.
base::Status Cloud::ApplyFaultJson(const Json& body) {
  if (!body.is_object()) return base::Fail("fault must be a JSON object");
  Fault f;
  try {
    std::string kind = body.value("kind", "error");
    if (kind == "error") f.kind = FaultKind::kError;
    else if (kind == "html") f.kind = FaultKind::kHtml;
    else if (kind == "drop") f.kind = FaultKind::kDrop;
    else if (kind == "latency") f.kind = FaultKind::kLatency;
    else return base::Fail(fmt::format("unknown fault kind {:?}", kind));
    f.command = body.value("command", "");
    f.count = body.value("count", 1);
    f.errorcode = body.value("errorcode", f.errorcode);
    f.oxerrorcode = body.value("oxerrorcode", f.oxerrorcode);
    f.errortext = body.value("errortext", f.errortext);
    f.http_status = body.value("status", f.http_status);
    f.latency = std::chrono::milliseconds(body.value("latency_ms", 0));
    f.rate = body.value("rate", 1.0);
    if (body.contains("seed")) SeedFaults(body.at("seed").get<uint32_t>());
  } catch (const Json::exception& e) {
    return base::Fail(fmt::format("bad fault: {}", e.what()));
  }
  if (f.count == 0 || f.count < -1) return base::Fail("count must be positive or -1");
  // Written as a negated range so that NaN, for which every comparison is false, is refused too.
  if (!(f.rate > 0 && f.rate <= 1)) return base::Fail("rate must be above 0 and at most 1");
  AddFault(f);
  return base::Ok();
}

base::Status Cloud::ApplyJobPlanJson(const Json& body) {
  if (!body.is_object()) return base::Fail("job plan must be a JSON object");
  JobPlan plan;
  std::string command;
  // A plan without a count stays until cleared, unlike a fault, whose count defaults to 1.
  int count = -1;
  try {
    if (body.contains("default_duration_ms")) {
      SetDefaultJobDuration(std::chrono::milliseconds(body.at("default_duration_ms").get<int64_t>()));
      // A document with nothing but the default duration stops here. Going on would add an
      // unlimited plan for every command, with zero duration, which would override the default
      // just set.
      if (body.size() == 1) return base::Ok();
    }
    command = body.value("command", "");
    count = body.value("count", -1);
    plan.duration = std::chrono::milliseconds(body.value("duration_ms", 0));
    plan.pending_polls = body.value("pending_polls", 0);
    plan.never_finish = body.value("never_finish", false);
    plan.fail = body.value("fail", false);
    plan.errorcode = body.value("errorcode", plan.errorcode);
    plan.errortext = body.value("errortext", plan.errortext);
    plan.text_result = body.value("text_result", false);
    plan.failed_state = body.value("failed_state", "");
  } catch (const Json::exception& e) {
    return base::Fail(fmt::format("bad job plan: {}", e.what()));
  }
  if (count == 0 || count < -1) return base::Fail("count must be positive or -1");
  if (plan.pending_polls < 0 || plan.duration.count() < 0) return base::Fail("negative job timing");
  PlanJobs(command, plan, count);
  return base::Ok();
}

namespace {

// Finds the account by its key, recomputes the signature over all other parameters and then checks
// the expiry. The client gets the same 401 text for each failure, while the exact cause goes into
// reason for the request log. The returned pointer refers to the account inside the model.
ApiResult<const Account*> Authenticate(const Cloud::Model& s, const Request& req,
                                       SysClock::time_point now, std::string& reason) {
  auto fail = [&](std::string why) -> ApiResult<const Account*> {
    reason = std::move(why);
    return std::unexpected(ApiError{401, 9999, kAuthFailed});
  };
  auto key = First(req.params, "apiKey");
  if (!key || key->empty()) return fail("no apiKey");
  const Account* account = nullptr;
  for (const auto& a : s.accounts) {
    if (a.apikey == *key) account = &a;
  }
  if (!account) return fail("unknown apiKey");
  auto sig = First(req.params, "signature");
  if (!sig || sig->empty()) return fail("no signature");
  if (req.params.count("signature") > 1) return fail("more than one signature");
  Params rest = req.params;
  // A signature cannot cover itself, so it is taken out before the canonical text is built.
  // Everything else stays in, which means that expires and signatureversion are covered by the
  // signature.
  rest.erase("signature");
  std::string expected = Sign(account->secretkey, CanonicalQuery(rest));
  if (!SignaturesEqual(expected, *sig)) return fail("signature mismatch");
  // Without signatureversion no expiry is checked. With "3", expires is required, and a request
  // whose expiry equals the current time is already too late.
  if (auto ver = First(req.params, "signatureversion")) {
    if (*ver != "3") return fail("unsupported signatureversion " + *ver);
    auto exp = First(req.params, "expires");
    if (!exp) return fail("signatureversion 3 without expires");
    auto t = ParseExpires(*exp);
    if (!t) return fail("malformed expires " + *exp);
    if (*t <= now) return fail("request expired at " + *exp);
  }
  return account;
}

}  // namespace

Reply Cloud::Handle(const Request& req) {
  RequestRecord rec;
  rec.method = req.method;
  for (const auto& [k, v] : req.params) {
    if (k == "signature") continue;
    rec.params.emplace(k, v);
  }
  rec.signed_request = req.params.count("signature") > 0;
  rec.signature_in = req.signature_in;
  rec.signatureversion = First(req.params, "signatureversion").value_or("");
  rec.command = First(req.params, "command").value_or("");
  const std::string lc = Lower(rec.command);

  std::unique_lock lock(mu_);
  // Every answer goes through this function, which completes the log entry and must run with the
  // lock held. The sequence number is given out here, so the log follows the order of answers, not
  // of arrival; a delayed call can carry an earlier time than entries before it.
  auto finish = [&](Reply r, std::string error = {}) {
    rec.status = r.drop ? 0 : r.status;
    rec.error = std::move(error);
    rec.seq = next_seq_++;
    log_.push_back(rec);
    if (log_.size() > kMaxLogEntries) log_.pop_front();
    if (observer_) observer_(rec);
    return r;
  };
  // A fault in a command must not take the server down: it becomes an error reply.
  try {
    SysClock::time_point now = Now();
    rec.time = Rfc3339(now);
    // Jobs are brought up to date before anything else looks at the model, so a command sees the
    // effects of all ungated jobs due by now.
    FinishDueJobs(*state_, now);

    if (req.method != "GET" && req.method != "POST") {
      ApiError e{405, 9999, "only GET and POST are supported"};
      return finish(ErrorReply(lc, e), e.errortext);
    }
    std::string reason;
    // Authentication comes before the faults, so a wrongly signed request gets its 401 and uses up
    // no fault.
    auto account = Authenticate(*state_, req, now, reason);
    if (!account) return finish(ErrorReply(lc, account.error()), reason);

    // Injected faults: the first one that matches the command applies to this call.
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (!Matches(it->command, lc)) continue;
      // The draw lies in [0, 1), so a rate of 0.25 hits when it is below 0.25. Faults with rate 1
      // draw nothing and leave the random sequence unchanged. A miss moves on to the next fault
      // without touching the count.
      if (it->rate < 1 && std::uniform_real_distribution<double>(0, 1)(fault_rng_) >= it->rate) continue;
      // A copy is needed because the next line may erase the entry. A count of -1 is not reduced,
      // so such a fault stays.
      Fault f = *it;
      if (it->count > 0 && --it->count == 0) faults_.erase(it);
      switch (f.kind) {
        case FaultKind::kError: {
          ApiError e{f.errorcode, f.oxerrorcode, f.errortext};
          return finish(ErrorReply(lc, e), "injected: " + e.errortext);
        }
        case FaultKind::kHtml:
          return finish(HtmlReply(f.http_status), "injected: html page");
        case FaultKind::kDrop: {
          Reply r;
          r.drop = true;
          return finish(r, "injected: connection dropped");
        }
        case FaultKind::kLatency:
          // The lock is released during the sleep so that other requests are served meanwhile.
          // Time and jobs may have moved on by then, so both are refreshed before the command
          // runs. The loop iterator must not be used after this point, as the list may have
          // changed.
          lock.unlock();
          std::this_thread::sleep_for(f.latency);
          lock.lock();
          now = Now();
          FinishDueJobs(*state_, now);
          break;
      }
      // Reached only after a latency fault, since the other kinds return. It ends the search, so a
      // second matching fault does not add to the first.
      break;
    }

    if ((*account)->refused.contains(lc)) {
      ApiError e{432, 9999,
                 fmt::format("The given command:{} does not exist or it is not available for user", rec.command)};
      return finish(ErrorReply(lc, e), e.errortext);
    }

    if (First(req.params, "response").value_or("") != "json") {
      ApiError e{431, 9999, "only response=json is supported"};
      return finish(ErrorReply(lc, e), e.errortext);
    }
    // The call works on the model by way of the lowered command name, the account and the
    // refreshed time.
    Call call{*state_, req.params, lc, **account, now};
    const auto& table = Commands();
    if (lc == "queryasyncjobresult") {
      auto r = QueryJob(*state_, call);
      if (!r) return finish(ErrorReply(lc, r.error()), r.error().errortext);
      return finish(JsonReply(200, EnvelopeKey(lc), std::move(*r)));
    }
    if (auto it = table.sync.find(lc); it != table.sync.end()) {
      auto r = it->second(call);
      if (!r) return finish(ErrorReply(lc, r.error()), r.error().errortext);
      return finish(JsonReply(200, EnvelopeKey(lc), std::move(*r)));
    }
    if (auto it = table.async.find(lc); it != table.async.end()) {
      // The handler returns the pieces of a job (work, release, mark, reserve and the first reply)
      // rather than a result.
      auto w = it->second(call);
      if (!w) return finish(ErrorReply(lc, w.error()), w.error().errortext);
      // Check the work against the current state first, so that a request that cannot succeed
      // gets an error reply rather than a job.
      if (auto check = w->work(*state_, false, now); !check) {
        return finish(ErrorReply(lc, check.error()), check.error().errortext);
      }
      JobPlan plan;
      plan.duration = default_job_duration_;
      // The first matching plan wins, in the order they were added, so an unlimited plan for every
      // command hides those added after it. Since the check has passed by now, a refused request
      // uses up no plan.
      for (auto pit = plans_.begin(); pit != plans_.end(); ++pit) {
        if (!Matches(pit->command, lc)) continue;
        plan = pit->plan;
        if (pit->count > 0 && --pit->count == 0) plans_.erase(pit);
        break;
      }
      Job job;
      job.id = state_->NewId("job");
      job.command = lc;
      job.instancetype = w->instancetype;
      job.instanceid = w->instanceid;
      job.accountid = (*account)->id;
      job.userid = (*account)->userid;
      job.created = OxTime(now);
      job.due = now + plan.duration;
      job.pending_polls = plan.pending_polls;
      // Recorded separately because pending_polls counts down to 0, while the job must still wait
      // for a query to finish it.
      job.poll_gated = plan.pending_polls > 0;
      job.never_finish = plan.never_finish;
      job.fail = plan.fail;
      job.failure = {plan.errorcode, 9999, plan.errortext};
      job.fail_as_text = plan.text_result;
      job.work = std::move(w->work);
      job.release = std::move(w->release);
      job.failed_state = plan.failed_state;
      job.mark = std::move(w->mark);
      // Runs before the job can finish further down, so that release or mark on a failed job finds
      // what was reserved.
      if (w->reserve) w->reserve(*state_);
      Json first = std::move(w->first);
      first["jobid"] = job.id;
      state_->known.erase(job.id);  // job ids live in the job table only
      // The id is read for the reply and the order list before the job is moved into the table.
      state_->job_order.push_back(job.id);
      auto [jit, inserted] = state_->jobs.emplace(job.id, std::move(job));
      (void)inserted;
      // The new job survives the pruning because its status is still 0, so jit remains usable
      // below.
      PruneJobs(*state_);
      // With the default duration of 0 the job is due at once and finishes within this request.
      // The reply still carries just the job id and first data; the outcome has to be fetched with
      // a job query.
      if (!jit->second.poll_gated && JobDue(jit->second, now)) FinishJob(*state_, jit->second, now);
      return finish(JsonReply(200, EnvelopeKey(lc), std::move(first)));
    }
    // An unknown command gets the same code and wording as a refused one, so the client cannot
    // tell the two apart.
    ApiError e{432, 9999,
               fmt::format("The given command:{} does not exist or it is not available for user",
                           rec.command.empty() ? "(none)" : rec.command)};
    return finish(ErrorReply(lc, e), e.errortext);
  } catch (const std::exception& ex) {
    ApiError e{530, 9999, "internal error"};
    return finish(ErrorReply(lc, e), std::string("internal error: ") + ex.what());
  }
}

}  // namespace ombrix_sim
