#include "kube/rest.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/log.h"
#include "base/metrics.h"
#include "base/strconv.h"
#include "http1.h"

namespace kube {
namespace {

constexpr int kMaxRetryAfterAttempts = 10;

std::once_flag g_curl_init;

std::string Escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string PathSegment(std::string_view s) {
  // Names never hold '/', but an odd name must not change the path.
  return Escape(s);
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string_view PatchContentType(PatchType t) {
  switch (t) {
    case PatchType::kJsonPatch: return "application/json-patch+json";
    case PatchType::kMergePatch: return "application/merge-patch+json";
    case PatchType::kStrategicMergePatch: return "application/strategic-merge-patch+json";
    case PatchType::kApplyPatch: return "application/apply-patch+yaml";
  }
  return "application/json";
}

namespace {

// Idle connections kept to the API server, and idle handles kept per client: enough for the
// requests that run at once in a controller.
constexpr long kMaxIdleConnections = 64;
constexpr size_t kMaxIdleHandles = 32;

// A multi handle (with its wake-up socket pair and poll set) and an easy handle, kept by the
// client between requests so that a request does not build and tear down both.
struct Handles {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  bool configured = false;  // the options that are the same for every request of the client are set
  Handles() {
    // The connection cache is the client's share; a multi handle with one transfer would keep
    // only four idle connections in it and close the rest, so that busy workers connect anew.
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxIdleConnections));
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

}  // namespace

// Shared connection cache, the handles of finished requests, and the bearer token of a token file.
struct RestClient::Impl {
  CURLSH* share = nullptr;
  std::mutex share_mu[CURL_LOCK_DATA_LAST];  // one lock per shared data kind

  std::mutex idle_mu;  // guards idle
  std::vector<std::unique_ptr<Handles>> idle;

  // Requests and streams go through here unless a proxy or the URL needs libcurl's own
  // transfers.
  std::unique_ptr<internal::Http1Client> direct;

  std::unique_ptr<Handles> TakeHandles() {
    {
      std::lock_guard<std::mutex> g(idle_mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handles>();
    if (!h->multi || !h->easy) return nullptr;
    return h;
  }
  // Every option that differs between requests is set by each request, so a handle is kept
  // as it is.
  void GiveBack(std::unique_ptr<Handles> h) {
    std::lock_guard<std::mutex> g(idle_mu);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
  }

  std::mutex token_mu;  // guards token, token_mtime, token_size
  std::string token;
  struct timespec token_mtime {};
  off_t token_size = -1;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Impl*>(p)->share_mu[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<Impl*>(p)->share_mu[data].unlock();
  }

  // The token to send: the token file's content when it is set (re-read when the file
  // changes), else the configured token.
  std::string Token(const RestConfig& c) {
    if (c.bearer_token_file.empty()) return c.bearer_token;
    std::lock_guard<std::mutex> g(token_mu);
    struct stat st {};
    if (stat(c.bearer_token_file.c_str(), &st) == 0) {
      if (st.st_mtim.tv_sec != token_mtime.tv_sec || st.st_mtim.tv_nsec != token_mtime.tv_nsec ||
          st.st_size != token_size) {
        std::ifstream in(c.bearer_token_file, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        std::string t = ss.str();
        while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
        if (in || !t.empty()) {
          token = t;
          token_mtime = st.st_mtim;
          token_size = st.st_size;
        }
      }
    }
    return token.empty() ? c.bearer_token : token;
  }
};

RestClient::~RestClient() {
  if (!impl_) return;
  impl_->idle.clear();  // the easy handles use the share
  impl_->direct.reset();
  if (impl_->share) curl_share_cleanup(impl_->share);
}

base::Result<std::shared_ptr<RestClient>> RestClient::New(const RestConfig& config) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::shared_ptr<RestClient> c(new RestClient());
  c->config_ = config;
  if (c->config_.user_agent.empty()) c->config_.user_agent = DefaultUserAgent();
  std::string host = config.host;
  if (host.empty()) return base::Fail("host must be a URL or a host:port pair");
  if (host.find("://") == std::string::npos) host = "https://" + host;
  if (host.rfind("http://", 0) != 0 && host.rfind("https://", 0) != 0)
    return base::Fail(fmt::format("host must be a URL or a host:port pair: \"{}\"", base::WithoutUserinfo(config.host)));
  while (!host.empty() && host.back() == '/') host.pop_back();
  c->base_url_ = host;
  for (const auto* f : {&config.tls.ca_file, &config.tls.cert_file, &config.tls.key_file}) {
    if (!f->empty() && access(f->c_str(), R_OK) != 0)
      return base::Fail(fmt::format("unable to read TLS file {}", *f));
  }
  if ((config.tls.cert_file.empty() && config.tls.cert_data.empty()) !=
      (config.tls.key_file.empty() && config.tls.key_data.empty()))
    return base::Fail("client certificate and key must be given together");
  auto limiter = RateLimiterFor(config);
  if (!limiter) return base::Fail(limiter.error());
  c->limiter_ = *limiter;
  c->clock_ = config.clock ? config.clock : RealClock();
  c->impl_ = std::make_unique<Impl>();
  c->impl_->share = curl_share_init();
  curl_share_setopt(c->impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(c->impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  curl_share_setopt(c->impl_->share, CURLSHOPT_USERDATA, c->impl_.get());
  curl_share_setopt(c->impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(c->impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(c->impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  c->impl_->direct = internal::Http1Client::New(c->base_url_, c->config_);
  return c;
}

Request RestClient::Verb(std::string method) const {
  return Request(shared_from_this(), std::move(method));
}

Request RestClient::Patch(PatchType t) const {
  Request r = Verb("PATCH");
  r.Body("", std::string(PatchContentType(t)));
  return r;
}

Request::Request(std::shared_ptr<const RestClient> client, std::string method)
    : client_(std::move(client)), method_(std::move(method)) {}

Request& Request::Prefix(std::string p) { prefix_ = std::move(p); return *this; }
Request& Request::Namespace(std::string ns) { namespace_ = std::move(ns); return *this; }
Request& Request::Resource(std::string r) { resource_ = std::move(r); return *this; }
Request& Request::Resource(const ResourceInfo& info) {
  prefix_ = info.ApiPrefix();
  resource_ = info.resource;
  return *this;
}
Request& Request::Name(std::string n) { name_ = std::move(n); return *this; }
Request& Request::SubResource(std::string s) { subresource_ = std::move(s); return *this; }
Request& Request::AbsPath(std::string p) { abs_path_ = std::move(p); return *this; }
Request& Request::Param(std::string k, std::string v) {
  params_.emplace_back(std::move(k), std::move(v));
  return *this;
}
Request& Request::Body(std::string body, std::string content_type) {
  // A patch request keeps its patch content type when the body is set afterwards.
  if (body_ && body_->first.empty() && body_->second != "application/json" &&
      content_type == "application/json")
    content_type = body_->second;
  body_ = std::pair{std::move(body), std::move(content_type)};
  return *this;
}
Request& Request::Timeout(std::chrono::milliseconds d) { timeout_ = d; return *this; }

std::string Request::URL() const {
  std::string path;
  if (!abs_path_.empty()) {
    path = abs_path_;
  } else {
    path = prefix_.empty() ? "/api/v1" : prefix_;
    if (!namespace_.empty()) path += "/namespaces/" + PathSegment(namespace_);
    if (!resource_.empty()) path += "/" + resource_;
    if (!name_.empty()) path += "/" + PathSegment(name_);
    if (!subresource_.empty()) path += "/" + subresource_;
  }
  for (size_t i = 0; i < params_.size(); ++i) {
    path += i == 0 ? '?' : '&';
    path += Escape(params_[i].first) + "=" + Escape(params_[i].second);
  }
  return path;
}

namespace {

struct Transfer {
  Response* resp;
  const std::function<bool(std::string_view)>* on_data = nullptr;
  CURL* easy = nullptr;
  bool streaming_checked = false;
  bool streaming = false;
  bool stopped = false;  // on_data asked to stop
  size_t max_error_body = 1 << 20;
  size_t max_body = SIZE_MAX;  // of a body kept whole
  bool too_large = false;      // the body outgrew max_body
  std::optional<size_t> length;  // the Content-Length of the reply being read
};

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->resp->headers.clear();
    t->length.reset();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
    std::string name = Lower(std::string(line.substr(0, colon)));
    if (name == "content-length" && !t->on_data) {
      size_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && end == value.data() + value.size()) t->length = n;
    }
    t->resp->headers[std::move(name)].assign(value);
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view chunk(data, size * n);
  if (t->on_data) {
    if (!t->streaming_checked) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      t->streaming = code >= 200 && code < 300;
      t->streaming_checked = true;
    }
    if (t->streaming) {
      if (!(*t->on_data)(chunk)) {
        t->stopped = true;
        return 0;  // aborts the transfer
      }
      return chunk.size();
    }
    if (t->resp->body.size() < t->max_error_body) t->resp->body.append(chunk);
    return chunk.size();
  }
  std::string& body = t->resp->body;
  if (chunk.size() > t->max_body - body.size()) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  // The body is kept whole: room for its length at once when that is within the bound (a hint
  // only, as libcurl inflates a gzip body), else growth up to the bound.
  if (body.empty() && t->length && *t->length <= t->max_body)
    internal::ReserveWithin(body, *t->length, t->max_body);
  internal::ReserveWithin(body, body.size() + chunk.size(), t->max_body);
  body.append(chunk);
  return chunk.size();
}

// The options that are the same for every request of a client: set once per handle.
void ConfigureClient(CURL* easy, const RestConfig& cfg, CURLSH* share) {
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, cfg.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");  // what API servers compress with
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!cfg.username.empty() || !cfg.password.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(easy, CURLOPT_USERNAME, cfg.username.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, cfg.password.c_str());
  }
  internal::ConfigureTls(easy, cfg.tls);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
}

}  // namespace

// One attempt: sends the request and fills `resp`; a transport failure is an error.
static base::Status Perform(const RestClient& client, RestClient::Impl& impl,
                            const std::string& method, const std::string& url,
                            const std::optional<std::pair<std::string, std::string>>& body,
                            std::chrono::milliseconds timeout, const base::Context& ctx,
                            Response& resp, const std::function<bool(std::string_view)>* on_data,
                            bool& stopped_by_caller) {
  const RestConfig& cfg = client.config();
  // A limit of the request's or the client's own is a total; without one, a reply that is not a
  // stream may take as long as it keeps arriving, and only silence ends it.
  auto limit = timeout.count() > 0 ? timeout : cfg.timeout;
  std::chrono::milliseconds silence{0};
  if (limit.count() <= 0 && !on_data) silence = cfg.default_timeout;
  auto too_large = [&] {
    return base::Fail(fmt::format("{} {}: the reply body is larger than max_reply_body ({} bytes)", method,
                                  url, cfg.max_reply_body));
  };
  if (impl.direct) {
    internal::Http1Request r;
    r.method = method;
    r.target = std::string_view(url).substr(client.base_url().size());
    std::string token = impl.Token(cfg);
    r.bearer_token = token;
    if (body) {
      r.body = &body->first;
      r.content_type = body->second;
    }
    if (limit.count() > 0) r.deadline = std::chrono::steady_clock::now() + limit;
    r.silence = silence;
    r.on_data = on_data;
    r.max_body = cfg.max_reply_body;
    bool streamed = false;
    CURLcode rc = impl.direct->Do(r, ctx, resp, &streamed, &stopped_by_caller);
    if (rc == CURLE_OK || stopped_by_caller) return base::Ok();
    if (ctx.Done()) return base::Fail(*ctx.Err());
    if (rc == CURLE_FILESIZE_EXCEEDED) return too_large();
    // A stream that timed out after a good start ended normally for the watcher.
    if (streamed && rc == CURLE_OPERATION_TIMEDOUT) return base::Ok();
    return base::Fail(fmt::format("{} {}{}: {}", method, base::WithoutUserinfo(client.base_url()), r.target,
                                  curl_easy_strerror(rc)));
  }
  auto handles = impl.TakeHandles();
  if (!handles) return base::Fail("cannot create an HTTP handle");
  CURL* easy = handles->easy;
  CURLM* multi = handles->multi;
  Transfer t{&resp, on_data, easy};
  t.max_body = cfg.max_reply_body;
  struct curl_slist* headers = nullptr;
  std::string auth;
  std::string token = impl.Token(cfg);
  if (!token.empty()) auth = "Authorization: Bearer " + token;
  if (!auth.empty()) headers = curl_slist_append(headers, auth.c_str());
  headers = curl_slist_append(headers, "Accept: application/json");
  std::string ctype;
  if (body) {
    ctype = "Content-Type: " + body->second;
    headers = curl_slist_append(headers, ctype.c_str());
    // A body goes out with the request; no round trip for "100 Continue" first.
    headers = curl_slist_append(headers, "Expect:");
  }
  if (!handles->configured) {
    ConfigureClient(easy, cfg, impl.share);
    handles->configured = true;
  }
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // The GET mode clears what an earlier request set: a body, no body, an upload.
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method == "GET" || method == "HEAD" ? nullptr : method.c_str());
  if (method == "HEAD") curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  if (body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->first.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->first.size()));
  }
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(limit.count(), 0)));
  // libcurl sends a request again on a new connection when a reused one ends before any answer:
  // only a GET or HEAD may go twice, so any other goes on a connection of its own, closed after it.
  const long own_connection = method == "GET" || method == "HEAD" ? 0L : 1L;
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, own_connection);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, own_connection);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);

  curl_multi_add_handle(multi, easy);
  auto waker = std::make_shared<internal::Waker>(multi);
  auto reg = ctx.OnCancel([waker] { waker->Wake(); });
  int running = 1;
  bool cancelled = false, silent = false;
  // The silence: how long no byte has moved, from the transfer's counts of bytes.
  auto moved_at = std::chrono::steady_clock::now();
  curl_off_t moved = -1;
  while (true) {
    curl_multi_perform(multi, &running);
    if (!running) break;
    if (ctx.Done()) {
      cancelled = true;
      break;
    }
    int wait_ms = 1000;
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *dl - base::Context::Clock::now());
      wait_ms = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1000));
    }
    if (silence.count() > 0) {
      curl_off_t up = 0, down = 0;
      long head = 0;
      curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
      curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
      curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &head);
      const auto now = std::chrono::steady_clock::now();
      if (up + down + head != moved) {
        moved = up + down + head;
        moved_at = now;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(moved_at + silence - now).count();
      if (left <= 0) {
        silent = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, left));
    }
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
  CURLcode rc = silent ? CURLE_OPERATION_TIMEDOUT : CURLE_OK;
  if (!cancelled && !silent) {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) rc = m->data.result;
    }
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_multi_remove_handle(multi, easy);
  reg = base::Context::Registration();
  waker->Clear();
  impl.GiveBack(std::move(handles));
  curl_slist_free_all(headers);
  stopped_by_caller = t.stopped;
  if (cancelled) return base::Fail(*ctx.Err());
  if (t.stopped) return base::Ok();
  if (t.too_large) return too_large();
  if (rc != CURLE_OK) {
    // A stream that timed out after a good start ended normally for the watcher.
    if (on_data && t.streaming && rc == CURLE_OPERATION_TIMEDOUT) return base::Ok();
    return base::Fail(fmt::format("{} {}{}: {}", method, base::WithoutUserinfo(client.base_url()),
                                  url.substr(client.base_url().size()), curl_easy_strerror(rc)));
  }
  return base::Ok();
}

namespace {

// rest_client_requests_total and rest_client_request_duration_seconds, by verb (the HTTP method)
// and code ("<error>" when no answer came).
struct ClientMetrics {
  std::shared_ptr<base::metrics::CounterVec> requests;
  std::shared_ptr<base::metrics::HistogramVec> latency;
  ClientMetrics() {
    requests = base::metrics::NewCounterVec(
        {.subsystem = "rest_client", .name = "requests_total",
         .help = "Number of requests to the Kubernetes API server, by verb and HTTP status code.",
         .labels = {"verb", "code"}});
    latency = base::metrics::NewHistogramVec(
        {.subsystem = "rest_client", .name = "request_duration_seconds",
         .help = "Latency in seconds of requests to the Kubernetes API server (watch streams left out), by "
                 "verb and HTTP status code.",
         .labels = {"verb", "code"},
         .buckets = {0.005, 0.025, 0.1, 0.25, 0.5, 1, 2, 4, 8, 15, 30, 60}});
    (void)base::metrics::DefaultRegistry().Register(requests);
    (void)base::metrics::DefaultRegistry().Register(latency);
  }
};

ClientMetrics& Metrics() {
  static auto* m = new ClientMetrics();
  return *m;
}

std::string CodeLabel(bool answered, long status) { return answered ? std::to_string(status) : "<error>"; }

}  // namespace

base::Result<Response> Request::Do(const base::Context& ctx) const {
  std::string url = client_->base_url() + URL();
  for (int attempt = 1;; ++attempt) {
    if (client_->limiter_) {
      if (auto st = client_->limiter_->Wait(ctx); !st) return base::Fail(st.error());
    }
    Response resp;
    bool stopped = false;
    const auto started = std::chrono::steady_clock::now();
    auto st = Perform(*client_, *client_->impl_, method_, url, body_, timeout_, ctx, resp, nullptr, stopped);
    const std::string code = CodeLabel(st.has_value(), resp.status);
    Metrics().requests->WithLabelValues({method_, code}).Inc();
    Metrics().latency->WithLabelValues({method_, code})
        .Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (!st) return base::Fail(st.error());
    if (resp.status >= 200 && resp.status < 300) return resp;
    if (resp.status == 429 && attempt < kMaxRetryAfterAttempts) {
      long secs = 1;
      if (auto it = resp.headers.find("retry-after"); it != resp.headers.end()) {
        char* end = nullptr;
        long v = std::strtol(it->second.c_str(), &end, 10);
        if (end && *end == '\0' && v >= 0) secs = std::min<long>(v, 60);
      }
      LOG_V(4, "Got a Retry-After {}s response for attempt {} to {}", secs, attempt, URL());
      if (!client_->clock_->Sleep(ctx, std::chrono::seconds(secs))) return base::Fail(*ctx.Err());
      continue;
    }
    return base::Fail(ApiErrorFromReply(static_cast<int>(resp.status), resp.body));
  }
}

base::Status Request::Stream(const base::Context& ctx,
                             const std::function<bool(std::string_view)>& on_data) const {
  std::string url = client_->base_url() + URL();
  if (client_->limiter_) {
    if (auto st = client_->limiter_->Wait(ctx); !st) return base::Fail(st.error());
  }
  Response resp;
  bool stopped = false;
  auto st = Perform(*client_, *client_->impl_, method_, url, body_, timeout_, ctx, resp,
                    &on_data, stopped);
  Metrics().requests->WithLabelValues({method_, CodeLabel(st.has_value() || resp.status != 0, resp.status)}).Inc();
  if (!st) {
    if (ctx.Done()) return base::Ok();
    return st;
  }
  if (stopped) return base::Ok();
  if (resp.status < 200 || resp.status >= 300)
    return base::Fail(ApiErrorFromReply(static_cast<int>(resp.status), resp.body));
  return base::Ok();
}

base::Status JsonStreamSplitter::Feed(std::string_view data,
                                      const std::function<void(std::string_view)>& on_doc,
                                      const std::function<void(std::string_view)>& on_garbage) {
  // Complete documents are handed out straight from `data`; only an unfinished rest is kept.
  const bool kept = !buf_.empty();
  if (kept) buf_.append(data);
  const std::string_view text = kept ? std::string_view(buf_) : data;
  size_t start = 0;  // start of the document being scanned
  size_t i = scan_;
  while (i < text.size()) {
    char c = text[i];
    if (nesting_.depth == 0) {
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++i;
        start = i;
        continue;
      }
      if (c != '{' && c != '[') {
        // Not a document: skip to the end of the line.
        size_t nl = text.find('\n', i);
        if (nl == std::string_view::npos) break;  // wait for the rest of the line
        on_garbage(text.substr(i, nl - i));
        i = nl + 1;
        start = i;
        continue;
      }
    }
    if (nesting_.Step(c) < 0 && nesting_.depth == 0) {
      on_doc(text.substr(start, i + 1 - start));
      start = i + 1;
    }
    ++i;
  }
  if (kept) buf_.erase(0, start);
  else buf_.assign(text.substr(start));
  scan_ = i - start;
  if (buf_.size() > max_) {
    buf_.clear();
    scan_ = 0;
    nesting_ = {};
    return base::Fail(fmt::format("watch event larger than {} bytes", max_));
  }
  return base::Ok();
}

}  // namespace kube
