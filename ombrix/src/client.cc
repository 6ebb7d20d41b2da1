#include "ombrix/client.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "http.h"  // NOLINT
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
base::Result<std::string> Unwrapped(long status, std::string body) {
  // The value takes the place of the text: a large list is not held twice.
  if (auto st = detail::UnwrapInPlace(body); !st) return base::Fail(st.error());
  if (status == 200) return body;

  OXError e;
  if (auto st = Unmarshal(body, e); !st) return base::Fail(st.error());
  return base::Fail(e.Error());
}

}  // namespace

base::Result<std::string> OmbrixClient::newRawRequest(std::string_view api, bool post,
                                                      Values& params) {
  auto reply = newRawExchange(api, post, params);
  if (!reply) return base::Fail(reply.error());
  return Unwrapped(reply->first, std::move(reply->second));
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
  // A plain reply is read in one pass from the text as it came.
  if (m.shape == ReplyShape::PlainReply && m.attempts <= 1 && reset) {
    Values v = p.toURLValues();
    auto reply = c.newRawExchange(m.word, m.post, v);
    if (!reply) return base::Fail(reply.error());
    if (reply->first == 200) return DecodeReply(reply->second, rec, d, reset);
    return base::Fail(Unwrapped(reply->first, std::move(reply->second)).error());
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
    if (f.key == "jobid" && f.kind == Kind::kString) jobid = *static_cast<std::string*>(f.addr(rec));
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
