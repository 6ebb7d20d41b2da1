// Building patches: JSON patches (RFC 6902) and JSON merge patches (RFC 7386).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "kube/meta.h"

namespace kube {

// One JSON patch operation; `value` is left out of the document when absent.
struct PatchOp {
  std::string op;    // "add", "remove", "replace", "move", "copy", "test"
  std::string path;  // JSON pointer
  std::optional<Json> value;
  std::string from;  // for move and copy
};

// The operations as a JSON array text.
std::string EncodeJsonPatch(const std::vector<PatchOp>& ops);
// The JSON patch that turns `from` into `to`.
Json CreateJsonPatch(const Json& from, const Json& to);
// The merge patch that turns `original` into `modified` (members removed become null).
Json CreateMergePatch(const Json& original, const Json& modified);
// Escapes a member name for a JSON pointer ("~" -> "~0", "/" -> "~1").
std::string EscapeJsonPointer(std::string_view token);

// Apply patches locally (errors as values).
base::Result<Json> ApplyJsonPatch(const Json& doc, const Json& patch);
Json ApplyMergePatch(const Json& doc, const Json& patch);

}  // namespace kube
