/*
 * Carries an API reason inside the integer kind of a base::Error. The formatting helpers build
 * their text and go through New, which stores the reason; ReasonOf reads it back, and the
 * predicates in the header compare its result.
 */
#include "snapshot/client/errors.h"

#include <fmt/format.h>

#include "base/strconv.h"

namespace tarnwick::apierrors {

base::Error New(Reason reason, std::string message) {
  return base::Error::New(std::move(message), static_cast<int>(reason));
}

Reason ReasonOf(const base::Error& err) {
  // Other errors have kinds too, so only the listed values are cast back: 1409 gives
  // kAlreadyExists, while 7 gives kUnknown instead of an enum value without a name. A reason added
  // to the enum needs a case here, or it reads back as kUnknown.
  switch (err.Kind()) {
    case static_cast<int>(Reason::kNotFound):
    case static_cast<int>(Reason::kAlreadyExists):
    case static_cast<int>(Reason::kConflict):
    case static_cast<int>(Reason::kInvalid):
    case static_cast<int>(Reason::kGone):
    case static_cast<int>(Reason::kInternalError):
      return static_cast<Reason>(err.Kind());
    default:
      return Reason::kUnknown;
  }
}

base::Error NewNotFound(const meta::GroupResource& gr, const std::string& name) {
  return New(Reason::kNotFound, fmt::format("{} {} not found", gr.String(), base::Quote(name)));
}

base::Error NewAlreadyExists(const meta::GroupResource& gr, const std::string& name) {
  return New(Reason::kAlreadyExists,
             fmt::format("{} {} already exists", gr.String(), base::Quote(name)));
}

base::Error NewConflict(const meta::GroupResource& gr, const std::string& name,
                        const std::string& detail) {
  return New(Reason::kConflict, fmt::format("Operation cannot be fulfilled on {} {}: {}",
                                            gr.String(), base::Quote(name), detail));
}

}  // namespace tarnwick::apierrors
