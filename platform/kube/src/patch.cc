/*
 * Builds and applies two kinds of JSON patch without shared state: a list of operations, and a
 * merge object in which null deletes a key.
 */
#include "kube/patch.h"

namespace kube {

std::string EncodeJsonPatch(const std::vector<PatchOp>& ops) {
  Json arr = Json::array();
  for (const auto& o : ops) {
    Json j = {{"op", o.op}, {"path", o.path}};
    if (o.value) j["value"] = *o.value;
    if (!o.from.empty()) j["from"] = o.from;
    arr.push_back(std::move(j));
  }
  return arr.dump();
}

Json CreateJsonPatch(const Json& from, const Json& to) { return Json::diff(from, to); }

Json CreateMergePatch(const Json& original, const Json& modified) {
  // Merging works key by key, so when either side is not an object the patch is the whole new
  // value.
  if (!original.is_object() || !modified.is_object()) return modified;
  Json patch = Json::object();
  for (auto it = original.begin(); it != original.end(); ++it) {
    if (!modified.contains(it.key())) patch[it.key()] = nullptr;
  }
  for (auto it = modified.begin(); it != modified.end(); ++it) {
    auto o = original.find(it.key());
    if (o == original.end()) {
      patch[it.key()] = *it;
    } else if (*o != *it) {
      // Recursing leaves unchanged nested keys out: {"a":{"x":1,"y":2}} to {"a":{"x":1,"y":3}}
      // gives {"a":{"y":3}}.
      if (o->is_object() && it->is_object()) patch[it.key()] = CreateMergePatch(*o, *it);
      else patch[it.key()] = *it;
    }
  }
  return patch;
}

std::string EscapeJsonPointer(std::string_view token) {
  std::string out;
  // A single pass never escapes its own output again: "a/b~c" becomes "a~1b~0c".
  for (char c : token) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out.push_back(c);
  }
  return out;
}

base::Result<Json> ApplyJsonPatch(const Json& doc, const Json& patch) {
  try {
    // patch() works on a copy and throws when an operation fails, so doc stays unchanged.
    return doc.patch(patch);
  } catch (const std::exception& e) {
    return base::Fail(std::string("cannot apply JSON patch: ") + e.what());
  }
}

Json ApplyMergePatch(const Json& doc, const Json& patch) {
  Json out = doc;
  out.merge_patch(patch);
  return out;
}

}  // namespace kube
