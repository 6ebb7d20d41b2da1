#include "http.h"

#include <arpa/inet.h>

#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <optional>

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
  std::string host;  // without port or brackets, lower case
  std::string port;  // as given, else the scheme's default
};

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port"; a bare IPv6 address is all host.
std::pair<std::string, std::string> SplitHostPort(const std::string& auth) {
  if (!auth.empty() && auth.front() == '[') {
    auto rb = auth.find(']');
    if (rb == std::string::npos) return {auth.substr(1), ""};
    std::string rest = auth.substr(rb + 1);
    return {auth.substr(1, rb - 1), rest.size() > 1 && rest[0] == ':' ? rest.substr(1) : ""};
  }
  auto colon = auth.find(':');
  if (colon == std::string::npos || auth.find(':', colon + 1) != std::string::npos) return {auth, ""};
  return {auth.substr(0, colon), auth.substr(colon + 1)};
}

URLParts ParseURL(const std::string& url) {
  URLParts p;
  auto se = url.find("://");
  if (se == std::string::npos) return p;
  p.scheme = Lower(url.substr(0, se));
  std::size_t start = se + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string auth = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  auto [host, port] = SplitHostPort(auth);
  p.host = Lower(host);
  p.port = !port.empty() ? port : p.scheme == "https" ? "443" : p.scheme == "http" ? "80" : "";
  return p;
}

// An IPv4 or IPv6 address in network byte order; empty when `s` is not one.
std::vector<unsigned char> ParseIP(const std::string& s) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return {buf, buf + 4};
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kMapped, 12) == 0) return {buf + 12, buf + 16};  // ::ffff:a.b.c.d
    return {buf, buf + 16};
  }
  return {};
}

bool InCIDR(const std::vector<unsigned char>& ip, const std::string& cidr) {
  auto slash = cidr.find('/');
  auto net = ParseIP(cidr.substr(0, slash));
  const std::string bits = cidr.substr(slash + 1);
  if (net.empty() || net.size() != ip.size() || bits.empty() || bits.size() > 3 ||
      bits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int n = std::stoi(bits);
  if (n > static_cast<int>(8 * net.size())) return false;
  for (std::size_t i = 0; n > 0; ++i, n -= 8) {
    unsigned char mask = n >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - n));
    if ((ip[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

bool Loopback(const std::string& host) {
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  auto ip = ParseIP(host);
  if (ip.size() == 4) return ip[0] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.size() == 16 && std::memcmp(ip.data(), kOne, 16) == 0;
}

}  // namespace

// NO_PROXY: comma-separated entries. "*" matches every host; "10.0.0.0/8" every IP host in
// the range; an IP address that host; "example.com" that domain and its subdomains;
// ".example.com" and "*.example.com" only its subdomains. An entry with ":port" matches only
// requests to that port.
bool NoProxyMatches(const std::string& list, const std::string& host, const std::string& port) {
  const auto hostIP = ParseIP(host);
  std::size_t pos = 0;
  while (pos <= list.size()) {
    auto comma = list.find(',', pos);
    std::string e = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
    auto first = e.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    e = Lower(e.substr(first, e.find_last_not_of(" \t") - first + 1));
    if (e == "*") return true;
    if (e.find('/') != std::string::npos) {
      if (!hostIP.empty() && InCIDR(hostIP, e)) return true;
      continue;
    }
    auto [h, p] = SplitHostPort(e);
    if (h.empty() || (!p.empty() && p != port)) continue;
    if (auto ip = ParseIP(h); !ip.empty()) {
      if (ip == hostIP) return true;
      continue;
    }
    if (h.starts_with("*.")) h.erase(0, 1);
    if (h.front() == '.') {
      if (host.ends_with(h)) return true;
    } else if (host == h || (host.size() > h.size() && host.ends_with("." + h))) {
      return true;
    }
  }
  return false;
}

namespace {

// Watches the steps before the transfer: the TCP connect and, on an https connection, the
// TLS handshake after it, each against its own limit. The handshake starts with the first TLS
// record sent (curl reports the connect itself only once the handshake is done as well).
// curl's own connect limit covers both steps together; it is set to their sum as a backstop.
struct StepWatch {
  CURL* h = nullptr;
  bool tls = false;
  long long connectMs = 0;
  long long handshakeMs = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> helloAt;
  enum { kNone, kConnect, kHandshake } expired = kNone;

  static long long Since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
  }

  static int Debug(CURL*, curl_infotype type, char*, std::size_t, void* user) {
    auto* w = static_cast<StepWatch*>(user);
    if (type == CURLINFO_SSL_DATA_OUT && !w->helloAt) w->helloAt = std::chrono::steady_clock::now();
    return 0;
  }

  static int Check(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* w = static_cast<StepWatch*>(user);
    if (w->expired != kNone) return 1;
    curl_off_t pretransfer = 0, connected = 0, appconnected = 0;
    curl_easy_getinfo(w->h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer > 0) return 0;  // the request is under way (or rides a kept connection)
    if (w->helloAt) {
      curl_easy_getinfo(w->h, CURLINFO_APPCONNECT_TIME_T, &appconnected);
      if (appconnected == 0 && w->handshakeMs > 0 && Since(*w->helloAt) > w->handshakeMs) {
        w->expired = kHandshake;
      }
    } else {
      curl_easy_getinfo(w->h, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected == 0 && w->connectMs > 0 && Since(w->start) > w->connectMs) w->expired = kConnect;
    }
    return w->expired == kNone ? 0 : 1;
  }
};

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
  if (NoProxyMatches(noProxy, u.host, u.port)) return "";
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
  StepWatch watch;
  watch.h = h;
  watch.tls = url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
  watch.connectMs = connectMs_.load();
  watch.handshakeMs = handshakeMs_.load();
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(watch.connectMs + (watch.tls ? watch.handshakeMs : 0)));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &StepWatch::Check);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
  if (watch.tls) {
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &StepWatch::Debug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &watch);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);  // only the callback above sees it
  }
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
  // Frees the handle's cookie-file list, which curl_easy_reset would drop unfreed; the
  // cookies themselves live in the share and stay.
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, nullptr);
  curl_slist_free_all(headers);
  Release(h);
  if (rc == CURLE_ABORTED_BY_CALLBACK && watch.expired != StepWatch::kNone) {
    bool hs = watch.expired == StepWatch::kHandshake;
    return base::Fail(fmt::format("{} request failed: {} timeout after {} ms", post ? "POST" : "GET",
                                  hs ? "TLS handshake" : "connect", hs ? watch.handshakeMs : watch.connectMs));
  }
  if (rc != CURLE_OK) {
    // curl's detail text can name the URL; keep it only when it cannot hold the query.
    std::string detail(errbuf);
    bool safe = !detail.empty() && detail.find('?') == std::string::npos &&
                detail.find("apiKey") == std::string::npos && detail.find('&') == std::string::npos &&
                detail.find('@') == std::string::npos;
    return base::Fail(fmt::format("{} request failed: {}", post ? "POST" : "GET",
                                  safe ? detail : std::string(curl_easy_strerror(rc))));
  }
  return resp;
}

}  // namespace ombrix::detail
