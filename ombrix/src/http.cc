#include "http.h"

#include <cstdlib>
#include <cerrno>
#include <cstring>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/build_info.h"

namespace ombrix::detail {
namespace {

std::once_flag gCurlInit;

std::string Env2(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (!v || !*v) v = std::getenv(lower);
  return v ? v : "";
}

struct URLParts {
  std::string scheme;
  std::string host;  // without port or brackets
};

URLParts ParseURL(const std::string& url) {
  URLParts p;
  auto se = url.find("://");
  if (se == std::string::npos) return p;
  p.scheme = url.substr(0, se);
  for (auto& c : p.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t start = se + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string auth = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  if (!auth.empty() && auth.front() == '[') {
    auto rb = auth.find(']');
    p.host = auth.substr(1, rb == std::string::npos ? std::string::npos : rb - 1);
  } else {
    p.host = auth.substr(0, auth.find(':'));
  }
  for (auto& c : p.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return p;
}

bool Loopback(const std::string& host) {
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1" ||
         (host.size() > 10 && host.ends_with(".localhost"));
}

bool NoProxyMatches(const std::string& list, const std::string& host) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    auto comma = list.find(',', pos);
    std::string e = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
    while (!e.empty() && e.front() == ' ') e.erase(0, 1);
    while (!e.empty() && e.back() == ' ') e.pop_back();
    for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (e.empty()) continue;
    if (e == "*") return true;
    if (auto colon = e.find(':'); colon != std::string::npos && e.find(':', colon + 1) == std::string::npos) {
      e = e.substr(0, colon);  // host:port entries match on the host
    }
    if (e.front() == '.') e.erase(0, 1);
    if (host == e || (host.size() > e.size() && host.ends_with("." + e))) return true;
  }
  return false;
}

std::size_t WriteBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

ProxyEnv ProxyEnv::FromEnvironment() {
  ProxyEnv p;
  p.http = Env2("HTTP_PROXY", "http_proxy");
  p.https = Env2("HTTPS_PROXY", "https_proxy");
  p.noProxy = Env2("NO_PROXY", "no_proxy");
  return p;
}

std::string ProxyEnv::For(const std::string& url) const {
  URLParts u = ParseURL(url);
  if (u.host.empty() || Loopback(u.host)) return "";
  const std::string& proxy = u.scheme == "https" ? https : (u.scheme == "http" ? http : noProxy);
  if (proxy.empty() || (u.scheme != "http" && u.scheme != "https")) return "";
  if (NoProxyMatches(noProxy, u.host)) return "";
  return proxy;
}

struct HTTPClient::Share {
  CURLSH* sh = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];  // one per kind of shared data

  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[d].lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* user) {
    static_cast<Share*>(user)->locks[d].unlock();
  }
};

HTTPClient::HTTPClient(bool verifyssl, ProxyEnv proxy)
    : verify_(verifyssl), proxy_(std::move(proxy)), share_(std::make_unique<Share>()) {
  std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  share_->sh = curl_share_init();
  curl_share_setopt(share_->sh, CURLSHOPT_LOCKFUNC, &Share::Lock);
  curl_share_setopt(share_->sh, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
  curl_share_setopt(share_->sh, CURLSHOPT_USERDATA, share_.get());
  curl_share_setopt(share_->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(share_->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

HTTPClient::~HTTPClient() {
  for (void* e : idle_) curl_easy_cleanup(static_cast<CURL*>(e));
  idle_.clear();
  curl_share_cleanup(share_->sh);
}

void* HTTPClient::Acquire() {
  {
    std::lock_guard<std::mutex> l(poolMu_);
    if (!idle_.empty()) {
      void* e = idle_.back();
      idle_.pop_back();
      return e;
    }
  }
  return curl_easy_init();
}

void HTTPClient::Release(void* easy) {
  std::lock_guard<std::mutex> l(poolMu_);
  if (idle_.size() < 100) {
    idle_.push_back(easy);
  } else {
    curl_easy_cleanup(static_cast<CURL*>(easy));
  }
}

base::Result<HTTPClient::Response> HTTPClient::Do(bool post, const std::string& url,
                                                  const std::string& body) {
  CURL* h = static_cast<CURL*>(Acquire());
  if (!h) return base::Fail("HTTP client: cannot create a request handle");
  curl_easy_reset(h);
  Response resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Expect:");  // never wait for 100 Continue
  if (post) headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");

  curl_easy_setopt(h, CURLOPT_SHARE, share_->sh);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  static const std::string userAgent = base::build::UserAgent(program_invocation_short_name);
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // in-memory cookie engine
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs_.load()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(h, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 300L);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 100L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify_ ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify_ ? 2L : 0L);
  std::string proxy = proxy_.For(url);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" disables curl's own env lookup
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);
  if (post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  Release(h);
  if (rc != CURLE_OK) {
    // curl's detail text can name the URL; keep it only when it cannot hold the query.
    std::string detail(errbuf);
    bool safe = !detail.empty() && detail.find('?') == std::string::npos &&
                detail.find("apiKey") == std::string::npos && detail.find('&') == std::string::npos;
    return base::Fail(fmt::format("{} request failed: {}", post ? "POST" : "GET",
                                  safe ? detail : std::string(curl_easy_strerror(rc))));
  }
  return resp;
}

}  // namespace ombrix::detail
