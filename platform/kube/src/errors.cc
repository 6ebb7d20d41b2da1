/*
 * Packs API failures into base::Error by folding the status reason and the HTTP code into the
 * integer kind, and unpacks them again. NewApiError is the one place that encodes; the helpers for
 * common failures and the decoder of server replies all go through it. ReasonOf and StatusCodeOf
 * reverse the arithmetic, so the three must change together. A single table translates reasons to
 * and from their text.
 */
#include "kube/errors.h"

#include <array>
#include <cstdint>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strconv.h"

namespace kube {
namespace {

// Kinds of API errors: kApiKindBase + reason * 1000 + HTTP status.
constexpr int kApiKindBase = 1'000'000;

// A new reason needs an entry here and a larger array size. Without one, ReasonText returns an
// empty text and ParseReason answers kUnknown.
constexpr std::array<std::pair<StatusReason, std::string_view>, 19> kReasons{{
    {StatusReason::kUnknown, ""},
    {StatusReason::kUnauthorized, "Unauthorized"},
    {StatusReason::kForbidden, "Forbidden"},
    {StatusReason::kNotFound, "NotFound"},
    {StatusReason::kAlreadyExists, "AlreadyExists"},
    {StatusReason::kConflict, "Conflict"},
    {StatusReason::kGone, "Gone"},
    {StatusReason::kInvalid, "Invalid"},
    {StatusReason::kServerTimeout, "ServerTimeout"},
    {StatusReason::kTimeout, "Timeout"},
    {StatusReason::kTooManyRequests, "TooManyRequests"},
    {StatusReason::kBadRequest, "BadRequest"},
    {StatusReason::kMethodNotAllowed, "MethodNotAllowed"},
    {StatusReason::kNotAcceptable, "NotAcceptable"},
    {StatusReason::kRequestEntityTooLarge, "RequestEntityTooLarge"},
    {StatusReason::kUnsupportedMediaType, "UnsupportedMediaType"},
    {StatusReason::kInternalError, "InternalError"},
    {StatusReason::kExpired, "Expired"},
    {StatusReason::kServiceUnavailable, "ServiceUnavailable"},
}};

// The group follows the resource, as in "deployments.apps"; with an empty group the resource
// stands alone, as in "pods".
std::string Qualified(std::string_view group, std::string_view resource) {
  std::string s(resource);
  if (!group.empty()) s.append(".").append(group);
  return s;
}

}  // namespace

std::string_view ReasonText(StatusReason r) {
  for (const auto& [reason, text] : kReasons)
    if (reason == r) return text;
  return "";
}

// Missing and unrecognised texts both give kUnknown, which makes ApiErrorFromReply fall back to
// the status code.
StatusReason ParseReason(std::string_view text) {
  if (text.empty()) return StatusReason::kUnknown;
  for (const auto& [reason, t] : kReasons)
    if (t == text) return reason;
  return StatusReason::kUnknown;
}

// A code can't tell apart reasons that share it: 409 always gives kConflict here, although
// NewAlreadyExists uses 409 too. That is why a reason in the reply's body is preferred.
StatusReason ReasonForCode(int code) {
  switch (code) {
    case 400: return StatusReason::kBadRequest;
    case 401: return StatusReason::kUnauthorized;
    case 403: return StatusReason::kForbidden;
    case 404: return StatusReason::kNotFound;
    case 405: return StatusReason::kMethodNotAllowed;
    case 406: return StatusReason::kNotAcceptable;
    case 409: return StatusReason::kConflict;
    case 410: return StatusReason::kGone;
    case 413: return StatusReason::kRequestEntityTooLarge;
    case 415: return StatusReason::kUnsupportedMediaType;
    case 422: return StatusReason::kInvalid;
    case 429: return StatusReason::kTooManyRequests;
    case 500: return StatusReason::kInternalError;
    case 503: return StatusReason::kServiceUnavailable;
    case 504: return StatusReason::kServerTimeout;
    default: return StatusReason::kUnknown;
  }
}

base::Error NewApiError(int code, StatusReason reason, std::string message) {
  // The code owns the three lowest digits of the kind. A code of 1404 would carry into the reason
  // and read back as 404 under the next reason, so values out of range become 0. In range, a
  // reason valued 3 with code 404 gives 1,003,404.
  if (code < 0 || code > 999) code = 0;
  return base::Error::New(std::move(message),
                          kApiKindBase + static_cast<int>(reason) * 1000 + code);
}

base::Error ApiErrorFromReply(int code, std::string_view body) {
  StatusReason reason = StatusReason::kUnknown;
  std::string message;
  auto j = nlohmann::json::parse(body, nullptr, false);
  // For a reply that is not a JSON object, including one that fails to parse, this is the end
  // iterator, so the Status fields are skipped and the fallbacks below apply.
  auto kind = j.is_object() ? j.find("kind") : j.end();
  if (kind != j.end() && kind->is_string() && kind->get_ref<const std::string&>() == "Status") {
    if (auto it = j.find("reason"); it != j.end() && it->is_string())
      reason = ParseReason(it->get<std::string>());
    if (auto it = j.find("message"); it != j.end() && it->is_string())
      message = it->get<std::string>();
    if (auto it = j.find("code"); it != j.end() && it->is_number_integer()) {
      auto c = it->get<std::int64_t>();
      // The body's code replaces the HTTP one only when it has three digits, so a 0 there leaves
      // the real status in place.
      if (c >= 100 && c <= 999) code = static_cast<int>(c);
    }
  }
  // This has to wait until the code is settled, since the body may have changed it.
  if (reason == StatusReason::kUnknown) reason = ReasonForCode(code);
  if (message.empty()) {
    // A page that is no Status (a proxy's, say): its start, cut at a character and made UTF-8.
    const std::string text = base::ValidUtf8(base::CutUtf8(body, 512));
    // A reply of 502 with the body "Bad Gateway" reads "the server responded with the status code
    // 502 (Bad Gateway)"; an empty body leaves out the parentheses.
    message = text.empty() ? fmt::format("the server responded with the status code {}", code)
                           : fmt::format("the server responded with the status code {} ({})",
                                         code, text);
  }
  return NewApiError(code, reason, std::move(message));
}

base::Error NewNotFound(std::string_view group, std::string_view resource,
                        std::string_view name) {
  return NewApiError(404, StatusReason::kNotFound,
                     fmt::format("{} {} not found", Qualified(group, resource), base::Quote(name)));
}

base::Error NewAlreadyExists(std::string_view group, std::string_view resource,
                             std::string_view name) {
  return NewApiError(409, StatusReason::kAlreadyExists,
                     fmt::format("{} {} already exists", Qualified(group, resource),
                                 base::Quote(name)));
}

base::Error NewConflict(std::string_view group, std::string_view resource, std::string_view name,
                        std::string_view why) {
  return NewApiError(409, StatusReason::kConflict,
                     fmt::format("Operation cannot be fulfilled on {} {}: {}",
                                 Qualified(group, resource), base::Quote(name), why));
}

// Only the lower bound is tested, so error kinds used for other purposes must stay below
// kApiKindBase.
bool IsApiError(const base::Error& e) { return e.Kind() >= kApiKindBase; }

// kUnknown is the answer both for errors that are not from the API and for API errors without a
// known reason; IsApiError tells them apart.
StatusReason ReasonOf(const base::Error& e) {
  int k = e.Kind();
  if (k < kApiKindBase) return StatusReason::kUnknown;
  return static_cast<StatusReason>((k - kApiKindBase) / 1000);
}

// Gives 0 for an error that is not from the API, and also for an API error whose code was out of
// range when it was built.
int StatusCodeOf(const base::Error& e) {
  int k = e.Kind();
  if (k < kApiKindBase) return 0;
  return (k - kApiKindBase) % 1000;
}

}  // namespace kube
