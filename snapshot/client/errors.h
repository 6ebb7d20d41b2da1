// API error reasons as error kinds, so callers can tell a missing object, a write conflict
// and an existing name apart. The message is the server's text.
#pragma once

#include <string>

#include "base/error.h"
#include "snapshot/client/register.h"

namespace tarnwick::apierrors {

enum class Reason : int {
  kUnknown = 0,
  kNotFound = 1404,
  kAlreadyExists = 1409,
  kConflict = 1410,
  kInvalid = 1422,
  kGone = 1411,
  kInternalError = 1500,
};

base::Error New(Reason reason, std::string message);
Reason ReasonOf(const base::Error& err);
inline bool IsNotFound(const base::Error& e) { return ReasonOf(e) == Reason::kNotFound; }
inline bool IsAlreadyExists(const base::Error& e) { return ReasonOf(e) == Reason::kAlreadyExists; }
inline bool IsConflict(const base::Error& e) { return ReasonOf(e) == Reason::kConflict; }

// `<resource>.<group> "<name>" not found`, reason NotFound.
base::Error NewNotFound(const meta::GroupResource& gr, const std::string& name);
// `<resource>.<group> "<name>" already exists`, reason AlreadyExists.
base::Error NewAlreadyExists(const meta::GroupResource& gr, const std::string& name);
// `Operation cannot be fulfilled on <resource>.<group> "<name>": <detail>`, reason Conflict.
base::Error NewConflict(const meta::GroupResource& gr, const std::string& name,
                        const std::string& detail);

}  // namespace tarnwick::apierrors
