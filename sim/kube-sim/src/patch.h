// Patch documents: JSON patch, JSON merge patch and strategic merge patch.
#pragma once

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kubesim {

// Errors of a malformed document have kind kPatchMalformed (answered 400); errors of applying a
// well-formed one have kind kPatchFailed (answered 422).
inline constexpr int kPatchMalformed = 400;
inline constexpr int kPatchFailed = 422;

// JSON patch. "replace" of a missing member of an existing object acts as "add".
base::Result<nlohmann::json> ApplyJsonPatch(const nlohmann::json& doc, const nlohmann::json& patch);
// JSON merge patch. The patch must be a JSON object.
base::Result<nlohmann::json> ApplyMergePatch(const nlohmann::json& doc, const nlohmann::json& patch);
// Strategic merge patch with the merge keys of the core kinds: maps merge, lists of objects
// with a known merge key merge by that key, other lists are replaced; honours the "$patch",
// "$retainKeys", "$deleteFromPrimitiveList/" and "$setElementOrder/" directives.
base::Result<nlohmann::json> ApplyStrategicMergePatch(const nlohmann::json& doc,
                                                      const nlohmann::json& patch);

}  // namespace kubesim
