// Plain requests of the REST client: HTTP/1.1 exchanges of our own over keep-alive connections
// that libcurl sets up (TCP, TLS with verification and client certificates, connect timeout).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "base/context.h"
#include "kube/config.h"
#include "kube/rest.h"

namespace kube::internal {

struct Http1Request {
  std::string_view method;
  std::string_view target;        // path and query, below the base URL's path
  std::string_view bearer_token;  // empty: basic authentication when configured, else none
  const std::string* body = nullptr;
  std::string_view content_type;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Set: the exchange fails with CURLE_OPERATION_TIMEDOUT when no byte goes out or comes in for
  // this long, however long the whole takes.
  std::chrono::milliseconds silence{0};
  // Set: a 2xx body goes here piece by piece as it arrives (false stops it), not into the reply.
  const std::function<bool(std::string_view)>* on_data = nullptr;
  // A body kept whole (every reply but a 2xx stream) past this many bytes, before or after
  // inflating, fails the request with CURLE_FILESIZE_EXCEEDED; so does a chunk of a stream.
  size_t max_body = size_t{1} << 30;
};

// Makes room in `s` for `size` bytes in all, for a body kept whole within `bound` bytes: its
// capacity grows geometrically, as appending would grow it, but while `size` is within `bound`
// never past `bound` (or the smallest allocation of a string). A body at its bound thus costs
// the bound, and at most the bound and the block it grows from while it is copied.
void ReserveWithin(std::string& s, size_t size, size_t bound);

// Reads one reply to `r` from `bytes` as from a connection that hands over at most `piece`
// bytes at a time (the request taken as sent): the reply reader without a socket.
CURLcode ReadReply(std::string_view bytes, size_t piece, const Http1Request& r, Response& resp,
                   bool* reusable = nullptr);

// Wakes the poll of a multi handle when a request's context is done; cleared when the request
// ends, so that a late cancellation never reaches a handle that is gone or used anew.
struct Waker {
  std::mutex mu;  // guards multi
  CURLM* multi;
  explicit Waker(CURLM* m) : multi(m) {}
  void Wake() {
    std::lock_guard<std::mutex> g(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu);
    multi = nullptr;
  }
};

// The TLS options of a handle: verification, trusted authorities, client certificate and key.
void ConfigureTls(CURL* easy, const TLSClientConfig& tls);

class Http1Client {
 public:
  // nullptr when requests to `base_url` must go through libcurl's own transfers: a proxy from
  // the environment may apply, or the URL holds user information, a query or an odd scheme.
  static std::unique_ptr<Http1Client> New(const std::string& base_url, const RestConfig& config);
  ~Http1Client();

  // Sends the request and reads the reply into `resp` (a streamed body only up to its 2xx head).
  // A reused connection that fails before any byte of the reply is tried once more on a new one
  // when no byte of the request went out or the method is GET or HEAD.
  // Returns CURLE_OK or the curl code of the failure (CURLE_ABORTED_BY_CALLBACK once ctx is
  // done); `streamed` tells whether the body went to on_data, `stopped` whether on_data ended it.
  CURLcode Do(const Http1Request& r, const base::Context& ctx, Response& resp, bool* streamed = nullptr,
              bool* stopped = nullptr);

  struct Conn;

 private:
  Http1Client() = default;
  CURLcode Connect(const base::Context& ctx, std::chrono::steady_clock::time_point deadline,
                   std::unique_ptr<Conn>& out);
  std::unique_ptr<Conn> TakeIdle();
  void GiveBack(std::unique_ptr<Conn> c);

  const RestConfig* config_ = nullptr;  // the owning client's
  std::string base_url_;
  std::string path_prefix_;   // the base URL's path
  std::string head_fixed_;    // the "Host", "User-Agent" and "Accept-Encoding" lines
  std::string basic_auth_;    // an "Authorization" line, sent when no bearer token is
  CURLSH* share_ = nullptr;   // DNS and TLS sessions of new connections
  std::mutex share_mu_[CURL_LOCK_DATA_LAST];
  std::mutex idle_mu_;  // guards idle_
  std::vector<std::unique_ptr<Conn>> idle_;
};

}  // namespace kube::internal
