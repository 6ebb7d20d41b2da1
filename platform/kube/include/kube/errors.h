// API errors as values: an error reply of the API server becomes a base::Error whose kind
// carries the HTTP status and the reason, so callers decide by reason (IsNotFound, ...).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kube {

enum class StatusReason : int {
  kUnknown = 0,
  kUnauthorized,
  kForbidden,
  kNotFound,
  kAlreadyExists,
  kConflict,
  kGone,
  kInvalid,
  kServerTimeout,
  kTimeout,
  kTooManyRequests,
  kBadRequest,
  kMethodNotAllowed,
  kNotAcceptable,
  kRequestEntityTooLarge,
  kUnsupportedMediaType,
  kInternalError,
  kExpired,
  kServiceUnavailable,
};

// "NotFound" and so on; "" for kUnknown.
std::string_view ReasonText(StatusReason r);
StatusReason ParseReason(std::string_view text);
// The reason the API server uses for a status code without a reason of its own.
StatusReason ReasonForCode(int code);

// An API error: `message` is its whole text (the server's message).
base::Error NewApiError(int code, StatusReason reason, std::string message);
// Decodes a Status body of an error reply; falls back to the code and body text.
base::Error ApiErrorFromReply(int code, std::string_view body);

// The standard not-found error of a lister or a GET: `<resource>[.<group>] "<name>" not found`.
base::Error NewNotFound(std::string_view group, std::string_view resource, std::string_view name);
base::Error NewAlreadyExists(std::string_view group, std::string_view resource,
                             std::string_view name);
base::Error NewConflict(std::string_view group, std::string_view resource, std::string_view name,
                        std::string_view why);

// Reason and HTTP status of an error or of a cause in its chain; kUnknown / 0 when it is
// no API error (a transport failure, for example).
StatusReason ReasonOf(const base::Error& e);
int StatusCodeOf(const base::Error& e);
bool IsApiError(const base::Error& e);

inline bool IsNotFound(const base::Error& e) { return ReasonOf(e) == StatusReason::kNotFound; }
inline bool IsAlreadyExists(const base::Error& e) {
  return ReasonOf(e) == StatusReason::kAlreadyExists;
}
inline bool IsConflict(const base::Error& e) { return ReasonOf(e) == StatusReason::kConflict; }
inline bool IsInvalid(const base::Error& e) { return ReasonOf(e) == StatusReason::kInvalid; }
inline bool IsGone(const base::Error& e) {
  return ReasonOf(e) == StatusReason::kGone || ReasonOf(e) == StatusReason::kExpired;
}
inline bool IsTooManyRequests(const base::Error& e) {
  return ReasonOf(e) == StatusReason::kTooManyRequests;
}
inline bool IsUnauthorized(const base::Error& e) {
  return ReasonOf(e) == StatusReason::kUnauthorized;
}
inline bool IsForbidden(const base::Error& e) { return ReasonOf(e) == StatusReason::kForbidden; }

}  // namespace kube
