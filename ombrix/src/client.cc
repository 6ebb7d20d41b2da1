#include "ombrix/client.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "base/metrics.h"
#include "base/strconv.h"
#include "http.h"  // NOLINT
#include "reader.h"
#include "ombrix/ombrix.h"

namespace ombrix {

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
  void Sleep(std::chrono::milliseconds d) const override { std::this_thread::sleep_for(d); }
};

const detail::FieldDesc kOXErrorFields[] = {
    {"errorcode", "ErrorCode", detail::Kind::kInt, &detail::MemberAddr<&OXError::ErrorCode>},
    {"oxerrorcode", "OXErrorCode", detail::Kind::kInt, &detail::MemberAddr<&OXError::OXErrorCode>},
    {"errortext", "ErrorText", detail::Kind::kString, &detail::MemberAddr<&OXError::ErrorText>},
};

// RFC 3339 in UTC to the second: 2026-03-01T09:05:00Z.
std::string RFC3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

std::shared_ptr<Clock> RealClock() {
  static const std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}

const base::Error& AsyncTimeoutErr() {
  static const base::Error e = base::Error::New("Timeout while waiting for async job to finish");
  return e;
}

base::Error OXError::Error() const {
  return base::Error::New(fmt::format("Ombrix API error {} (OXExceptionErrorCode: {}): {}", ErrorCode,
                                      OXErrorCode, ErrorText));
}

const detail::RecordDesc& ombrixDesc(const OXError*) {
  static const detail::RecordDesc d("OXError", kOXErrorFields, false, &detail::MakeRecord<OXError>,
                                    &detail::DestroyRecord<OXError>);
  return d;
}

std::string Sign(std::string_view secret, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}



OmbrixClient::OmbrixClient() : clock_(RealClock()) {}
OmbrixClient::~OmbrixClient() = default;

void OmbrixClient::Timeout(std::chrono::milliseconds limit) { client->SetTimeout(limit); }

std::unique_ptr<OmbrixClient> newClient(std::string apiurl, std::string apikey, std::string secret,
                                        bool async, bool verifyssl,
                                        std::vector<ClientOption> options) {
  std::unique_ptr<OmbrixClient> c(new OmbrixClient());
  c->client = std::make_unique<detail::HTTPClient>(verifyssl);
  c->baseURL = std::move(apiurl);
  c->apiKey = std::move(apikey);
  c->secret = std::move(secret);
  c->async = async;
  c->options.clear();
  c->timeout = 300;
  c->HTTPGETOnly = false;
  c->SignatureVersion3 = false;
  for (auto& opt : options) {
    if (opt) opt(*c);
  }
  c->makeServices();
  return c;
}

ClientOption WithClock(std::shared_ptr<Clock> clock) {
  return [clock = std::move(clock)](OmbrixClient& c) { c.SetClock(clock); };
}

namespace {

// The management server's requests by command: count (by HTTP status code, "<error>" when no
// answer came), failures and latency.
struct RequestMetrics {
  std::shared_ptr<base::metrics::CounterVec> requests, errors;
  std::shared_ptr<base::metrics::HistogramVec> latency;
  RequestMetrics() {
    requests = base::metrics::NewCounterVec(
        {.subsystem = "ombrix_api", .name = "requests_total",
         .help = "Number of requests to the Ombrix management server, by command and HTTP status code.",
         .labels = {"command", "code"}});
    errors = base::metrics::NewCounterVec(
        {.subsystem = "ombrix_api", .name = "request_errors_total",
         .help = "Number of requests to the Ombrix management server that failed (no answer, an error "
                 "reply or a reply that does not decode), by command.",
         .labels = {"command"}});
    latency = base::metrics::NewHistogramVec(
        {.subsystem = "ombrix_api", .name = "request_duration_seconds",
         .help = "Latency in seconds of requests to the Ombrix management server, by command.",
         .labels = {"command"},
         .buckets = {0.005, 0.025, 0.1, 0.25, 0.5, 1, 2, 4, 8, 15, 30, 60}});
    auto& r = base::metrics::DefaultRegistry();
    (void)r.Register(requests);
    (void)r.Register(errors);
    (void)r.Register(latency);
  }
};

RequestMetrics& ApiMetrics() {
  static auto* m = new RequestMetrics();
  return *m;
}

// The URL without user information, query or fragment. The user information goes first: a
// password may hold '?' or '#'.
std::string ShownURL(const std::string& url) {
  std::string u = base::WithoutUserinfo(url);
  return u.substr(0, u.find_first_of("?#"));
}

// A reply that is no JSON object: the decoding error, with the status and what it points to
// (a web page or a wrong path rather than the API endpoint). Its kind is the HTTP status.
base::Error NotAnApiReply(const std::string& url, long status, std::string_view body, const base::Error& decoding) {
  auto first = body.find_first_not_of(" \t\r\n");
  const bool page = first != std::string_view::npos && body[first] == '<';
  if (status == 200 && !page) return decoding;
  std::string what = status >= 500
                         ? "the management server, or a proxy in front of it, failed"
                         : fmt::format("{} is not the management server's API endpoint (check api-url)", ShownURL(url));
  return base::Error::WithCause(
      fmt::format("HTTP {} with a reply that is not an API answer: {}: {}", status, what, decoding.Message()),
      decoding, static_cast<int>(status));
}

}  // namespace

base::Status CheckAPIURL(std::string_view apiurl) {
  auto scheme = apiurl.find("://");
  std::string lower(apiurl.substr(0, scheme == std::string_view::npos ? 0 : scheme));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "http" || lower == "https") return base::Ok();
  return base::Fail(fmt::format(
      "api-url \"{}\" {}: give the management server's API endpoint as https://<host>/client/api (or http://)",
      ShownURL(std::string(apiurl)), scheme == std::string_view::npos ? "has no scheme" : "is neither http:// nor https://"));
}

base::Result<std::pair<long, std::string>> OmbrixClient::newRawExchange(std::string_view api,
                                                                        bool post,
                                                                        Values& params) {
  SetValue(params, "apiKey", apiKey);
  SetValue(params, "command", std::string(api));
  SetValue(params, "response", "json");
  if (SignatureVersion3) {
    SetValue(params, "signatureversion", "3");
    SetValue(params, "expires", RFC3339(clock_->Now() + std::chrono::minutes(15)));
  }
  std::string signature = Sign(secret, ToLowerASCII(EncodeValues(params)));

  base::Result<detail::HTTPClient::Response> resp;
  if (HTTPGETOnly || !post) {
    std::string url = baseURL + "?" + EncodeQuery(params) + "&signature=" + QueryEscape(signature);
    resp = client->Do(false, url, {});
  } else {
    SetValue(params, "signature", signature);
    resp = client->Do(true, baseURL, EncodeForm(params));
  }
  if (!resp) return base::Fail(resp.error());
  return std::pair<long, std::string>(resp->status, std::move(resp->body));
}

namespace {

// The reply's value, or the error the reply stands for.
base::Result<std::string> Unwrapped(const std::string& url, long status, std::string body) {
  // The value takes the place of the text: a large list is not held twice. On failure the
  // text is left as it came.
  if (auto st = detail::UnwrapInPlace(body); !st) {
    return base::Fail(NotAnApiReply(url, status, body, st.error()));
  }
  if (status == 200) return body;

  OXError e;
  if (auto st = Unmarshal(body, e); !st) return base::Fail(st.error());
  // A request too large for the server (413, 414) keeps its status as the error's kind, so
  // that a caller can send it in parts.
  if (status == 413 || status == 414) {
    auto err = e.Error();
    return base::Fail(base::Error::WithCause(err.Message(), err, static_cast<int>(status)));
  }
  return base::Fail(e.Error());
}

// Counts one request of `api` that ended with `status` (0: no answer) and `ok`.
void Observe(std::string_view api, long status, bool ok, std::chrono::steady_clock::time_point started) {
  auto& m = ApiMetrics();
  const std::string command(api);
  m.requests->WithLabelValues({command, status ? std::to_string(status) : "<error>"}).Inc();
  if (!ok) m.errors->WithLabelValues({command}).Inc();
  m.latency->WithLabelValues({command})
      .Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace

base::Result<std::string> OmbrixClient::newRawRequest(std::string_view api, bool post,
                                                      Values& params) {
  const auto started = std::chrono::steady_clock::now();
  long status = 0;
  auto r = [&]() -> base::Result<std::string> {
    auto reply = newRawExchange(api, post, params);
    if (!reply) return base::Fail(reply.error());
    status = reply->first;
    return Unwrapped(baseURL, status, std::move(reply->second));
  }();
  Observe(api, status, r.has_value(), started);
  return r;
}

base::Result<std::string> OmbrixClient::GetAsyncJobResult(const std::string& jobid,
                                                          std::int64_t limit) {
  using std::chrono::seconds;
  auto wholeSeconds = [this] {
    return std::chrono::duration_cast<seconds>(clock_->Now().time_since_epoch()).count();
  };
  const std::int64_t start = wholeSeconds();
  std::int64_t pause = 0;
  for (;;) {
    auto p = Asyncjob->NewQueryAsyncJobResultParams(jobid);
    auto r = Asyncjob->QueryAsyncJobResult(p);
    if (!r) return base::Fail(r.error());
    if (r->Jobstatus == 1) return std::move(r->Jobresult);
    if (r->Jobstatus == 2) {
      if (r->Jobresulttype == "text") return base::Fail(base::Error::New(r->Jobresult));
      return base::Fail(base::Error::New("Undefined error: " + r->Jobresult));
    }
    if (wholeSeconds() - start > limit) return base::Fail(AsyncTimeoutErr());
    pause = std::min<std::int64_t>(pause + 1, 15);
    clock_->Sleep(seconds(pause));
  }
}

const char* ReplyShapeName(ReplyShape s) {
  switch (s) {
    case ReplyShape::PlainReply: return "PlainReply";
    case ReplyShape::UnwrappedReply: return "UnwrappedReply";
    case ReplyShape::NestedReply: return "NestedReply";
    case ReplyShape::ConvertedReply: return "ConvertedReply";
  }
  return "?";
}

namespace detail {

base::Status DecodeShape(const CommandMeta& m, std::string_view raw, void* rec, const RecordDesc& d) {
  switch (m.shape) {
    case ReplyShape::PlainReply:
      return DecodeRecord(raw, rec, d);
    case ReplyShape::UnwrappedReply: {
      auto inner = getRawValue(raw);
      if (!inner) return base::Fail(inner.error());
      return DecodeRecord(*inner, rec, d);
    }
    case ReplyShape::NestedReply: {
      auto members = RawMembers(raw);
      if (!members) return base::Fail(members.error());
      const std::string* found = nullptr;
      for (const auto& [k, v] : *members) {
        if (k == m.nestedKey) found = &v;  // a repeated key keeps its last value
      }
      if (!found) return base::Ok();
      return DecodeRecord(*found, rec, d);
    }
    case ReplyShape::ConvertedReply: {
      if (!m.converter) return base::Fail(fmt::format("{}: no reply converter", m.word));
      auto conv = m.converter(raw);
      if (!conv) return base::Fail(conv.error());
      return DecodeRecord(*conv, rec, d);
    }
  }
  return base::Fail("unknown reply shape");
}

base::Result<std::string> Send(OmbrixClient& c, const CommandMeta& m, const ParamsBase& p) {
  const int attempts = std::max(1, m.attempts);
  base::Result<std::string> r;
  for (int i = 0; i < attempts; ++i) {
    Values v = p.toURLValues();
    r = c.newRawRequest(m.word, m.post, v);
    if (r) return r;
    if (m.retryPauseMs > 0) c.clock().Sleep(std::chrono::milliseconds(m.retryPauseMs));
  }
  return r;
}

base::Status RunSyncInto(OmbrixClient& c, const CommandMeta& m, const ParamsBase& p, void* rec,
                         const RecordDesc& d, void (*reset)(void*)) {
  // A plain reply is read in one pass from the text as it came; a reply the reader does not
  // take goes the usual way (unwrapping, then decoding) into the emptied record.
  if (m.shape == ReplyShape::PlainReply && m.attempts <= 1 && reset) {
    const auto started = std::chrono::steady_clock::now();
    Values v = p.toURLValues();
    auto reply = c.newRawExchange(m.word, m.post, v);
    if (!reply) {
      Observe(m.word, 0, false, started);
      return base::Fail(reply.error());
    }
    if (reply->first == 200 && ReplyDirect(reply->second, rec, d)) {
      Observe(m.word, 200, true, started);
      return base::Ok();
    }
    reset(rec);
    auto raw = Unwrapped(c.BaseURL(), reply->first, std::move(reply->second));
    Observe(m.word, reply->first, raw.has_value(), started);
    if (!raw) return base::Fail(raw.error());
    return DecodeShape(m, *raw, rec, d);
  }
  auto raw = Send(c, m, p);
  if (!raw) return base::Fail(raw.error());
  return DecodeShape(m, *raw, rec, d);
}

AsyncOutcome RunAsyncInto(OmbrixClient& c, const CommandMeta& m, const ParamsBase& p, void* rec,
                          const RecordDesc& d, std::optional<base::Error>& err) {
  auto raw = Send(c, m, p);
  if (!raw) {
    err = raw.error();
    return AsyncOutcome::kFailed;
  }
  if (auto st = DecodeRecord(*raw, rec, d); !st) {
    err = st.error();
    return AsyncOutcome::kFailed;
  }
  if (!c.Async()) return AsyncOutcome::kOk;
  // The first reply's job id: every asynchronous reply record has a JobID member.
  std::string jobid;
  for (const auto& f : d.fields) {
    if (f.key == "jobid" && f.kind == Kind::kString) jobid = *static_cast<const Text*>(f.addr(rec));
  }
  auto result = c.GetAsyncJobResult(jobid, c.JobTimeout());
  if (!result) {
    err = result.error();
    return result.error().Is(AsyncTimeoutErr()) ? AsyncOutcome::kTimedOut : AsyncOutcome::kFailed;
  }
  if (auto st = DecodeShape(m, *result, rec, d); !st) {
    err = st.error();
    return AsyncOutcome::kFailed;
  }
  return AsyncOutcome::kOk;
}

}  // namespace detail
}  // namespace ombrix
