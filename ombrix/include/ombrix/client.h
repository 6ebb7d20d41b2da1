// The Ombrix API client: one record per program, shared by all its callers.
//
//   auto ox = ombrix::NewAsyncClient(url, apiKey, secret, /*verifyssl=*/true);
//   ox->SignatureVersion3 = true;               // set-up only, before the first request
//   auto r = ox->Zone->ListZones(ox->Zone->NewListZonesParams());
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ombrix/members.h"
#include "ombrix/params.h"
#include "ombrix/text.h"
#include "ombrix/values.h"

namespace ombrix {

class OmbrixClient;
#define OMBRIX_FORWARD_SERVICE(M) \
  class M##ServiceIface;          \
  class M##Service;
OMBRIX_SERVICE_MEMBERS(OMBRIX_FORWARD_SERVICE)
#undef OMBRIX_FORWARD_SERVICE

// An adjustment of a lookup's list record before it is sent (see lookup.h).
using OptionFunc = std::function<base::Status(OmbrixClient&, ParamsBase&)>;
// An adjustment of a client while it is built (before its services exist).
using ClientOption = std::function<void(OmbrixClient&)>;

// Wall clock and sleep of the job wait, the status-query retry and the `expires` stamp.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  virtual void Sleep(std::chrono::milliseconds d) const = 0;
};
std::shared_ptr<Clock> RealClock();

// The error of a job wait that passed its limit; compare with Error::Is.
const base::Error& AsyncTimeoutErr();

// The error reply of the management server.
struct OXError {
  std::int64_t ErrorCode = 0;
  std::int64_t OXErrorCode = 0;
  Text ErrorText;
  // "Ombrix API error %d (OXExceptionErrorCode: %d): %s"
  base::Error Error() const;
};
const detail::RecordDesc& ombrixDesc(const OXError*);

namespace detail {
class HTTPClient;
template <class I>
struct MemberType {
  using type = I;
};
template <>
struct MemberType<CustomServiceIface> {
  using type = CustomService;
};
}  // namespace detail

class OmbrixClient {
 public:
  ~OmbrixClient();
  OmbrixClient(const OmbrixClient&) = delete;
  OmbrixClient& operator=(const OmbrixClient&) = delete;

  // When set, every command goes out as GET.
  bool HTTPGETOnly = false;

 private:
  std::unique_ptr<detail::HTTPClient> client;
  std::string baseURL;
  std::string apiKey;
  std::string secret;
  bool async = false;
  std::vector<OptionFunc> options;
  std::int64_t timeout = 300;

 public:
  // When set, every request also carries signatureversion=3 and expires.
  bool SignatureVersion3 = false;

#define OMBRIX_DECLARE_MEMBER(M) std::unique_ptr<typename detail::MemberType<M##ServiceIface>::type> M;
  OMBRIX_SERVICE_MEMBERS(OMBRIX_DECLARE_MEMBER)
#undef OMBRIX_DECLARE_MEMBER

  // Set-up (before the first request).
  void AsyncTimeout(std::int64_t timeoutInSeconds) { timeout = timeoutInSeconds; }
  // Whole-request limit of the HTTP client; zero means none.
  void Timeout(std::chrono::milliseconds limit);
  void DefaultOptions(std::vector<OptionFunc> opts = {}) { options = std::move(opts); }
  void SetClock(std::shared_ptr<Clock> c) { clock_ = std::move(c); }

  // Read access to the settings.
  const std::string& BaseURL() const { return baseURL; }
  const std::string& APIKey() const { return apiKey; }
  bool Async() const { return async; }
  std::int64_t JobTimeout() const { return timeout; }
  const std::vector<OptionFunc>& Options() const { return options; }
  const Clock& clock() const { return *clock_; }

  // Sends one command and returns the reply with its outer object removed.
  base::Result<std::string> newRawRequest(std::string_view api, bool post, Values& params);
  // Sends one command and returns the reply as it came: its HTTP status and text.
  base::Result<std::pair<long, std::string>> newRawExchange(std::string_view api, bool post,
                                                            Values& params);
  base::Result<std::string> newRequest(std::string_view api, Values& params) {
    return newRawRequest(api, false, params);
  }
  base::Result<std::string> newPostRequest(std::string_view api, Values& params) {
    return newRawRequest(api, true, params);
  }

  // Waits for a job; returns its raw result, the job's failure, or AsyncTimeoutErr().
  base::Result<std::string> GetAsyncJobResult(const std::string& jobid, std::int64_t timeout);

 private:
  friend std::unique_ptr<OmbrixClient> newClient(std::string, std::string, std::string, bool, bool,
                                                 std::vector<ClientOption>);
  OmbrixClient();
  void makeServices();  // generated

  std::shared_ptr<Clock> clock_;
};

std::unique_ptr<OmbrixClient> newClient(std::string apiurl, std::string apikey, std::string secret,
                                        bool async, bool verifyssl,
                                        std::vector<ClientOption> options = {});

// The public constructor: a client that waits for asynchronous jobs.
inline std::unique_ptr<OmbrixClient> NewAsyncClient(std::string apiurl, std::string apikey,
                                                    std::string secret, bool verifyssl,
                                                    std::vector<ClientOption> options = {}) {
  return newClient(std::move(apiurl), std::move(apikey), std::move(secret), true, verifyssl,
                   std::move(options));
}

// A client option that installs `clock` (tests).
ClientOption WithClock(std::shared_ptr<Clock> clock);

// Whether `apiurl` names its scheme (http:// or https://), with a message that says what to give.
base::Status CheckAPIURL(std::string_view apiurl);

// Base64 (standard, padded) of HMAC-SHA1 of `text` keyed with `secret`.
std::string Sign(std::string_view secret, std::string_view text);

}  // namespace ombrix
