// The HTTP client of one OmbrixClient: libcurl easy handles over one shared connection
// cache, cookie store and DNS cache. Safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace ombrix::detail {

// The proxy settings read from the environment (upper case before lower case).
struct ProxyEnv {
  std::string http;
  std::string https;
  std::string noProxy;
  static ProxyEnv FromEnvironment();
  // The proxy for a request to `url`, or "" for a direct connection.
  std::string For(const std::string& url) const;
};

// Whether a NO_PROXY list exempts a request to `host` (lower case, no brackets) on `port`.
bool NoProxyMatches(const std::string& list, const std::string& host, const std::string& port);

class HTTPClient {
 public:
  explicit HTTPClient(bool verifyssl, ProxyEnv proxy = ProxyEnv::FromEnvironment());
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  struct Response {
    long status = 0;
    std::string body;
  };
  // A GET of `url`, or a form POST of `body` to `url` when `post`. Error texts never hold the
  // URL or the body.
  base::Result<Response> Do(bool post, const std::string& url, const std::string& body);

  // Whole-request limit; zero means none.
  void SetTimeout(std::chrono::milliseconds t) { timeoutMs_.store(t.count()); }
  // Limits of the two steps before a request goes out: the TCP connect (30 s) and, once
  // connected, the TLS handshake (10 s), each counted on its own.
  void SetConnectTimeout(std::chrono::milliseconds t) { connectMs_.store(t.count()); }
  void SetHandshakeTimeout(std::chrono::milliseconds t) { handshakeMs_.store(t.count()); }

 private:
  struct Share;
  void* Acquire();
  void Release(void* easy);

  bool verify_;
  ProxyEnv proxy_;
  std::atomic<long long> timeoutMs_{60000};
  std::atomic<long long> connectMs_{30000};
  std::atomic<long long> handshakeMs_{10000};
  std::unique_ptr<Share> share_;
  std::mutex poolMu_;            // guards idle_
  std::vector<void*> idle_;      // easy handles between requests
};

}  // namespace ombrix::detail
