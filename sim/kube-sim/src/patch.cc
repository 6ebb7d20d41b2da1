/*
 * Applies the three kinds of Kubernetes patch (JSON patch, merge patch and strategic merge patch)
 * to a JSON document. Each entry point takes the document by const reference and returns a new
 * value or an error, so a failed patch leaves the caller's object as it was. JSON patch splits
 * each pointer into tokens, resolves them inside a working copy and edits that copy one operation
 * after another. Strategic merge recurses between MergeMap and MergeList, carrying a dotted path
 * that is looked up in a table to decide whether a list is merged or replaced.
 */
#include "patch.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace kubesim {
namespace {

using json = nlohmann::json;

// Two error codes are kept apart: malformed means the patch itself is not valid, failed means a
// readable patch does not fit the document.
base::Error Malformed(const std::string& msg) { return base::Error::New(msg, kPatchMalformed); }
base::Error Failed(const std::string& msg) { return base::Error::New(msg, kPatchFailed); }

// One pass from left to right, so decoded output is not decoded again: "~01" becomes "~1", not
// "/". A tilde before anything else is kept.
std::string Unescape(std::string token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out += token[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      out += token[i];
    }
  }
  return out;
}

// An empty path gives no tokens and means the whole document, while "/" gives one empty token.
// Splitting comes before unescaping so that an escaped slash does not split: "/a~1b/c" gives "a/b"
// and "c".
base::Result<std::vector<std::string>> SplitPointer(const std::string& path) {
  std::vector<std::string> parts;
  if (path.empty()) return parts;
  if (path[0] != '/') return std::unexpected(Malformed("invalid JSON pointer: \"" + path + "\""));
  std::size_t start = 1;
  while (true) {
    auto slash = path.find('/', start);
    parts.push_back(Unescape(
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start)));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Index into an array; `allow_end` admits size() (insert position).
std::optional<std::size_t> ArrayIndex(const std::string& tok, std::size_t size, bool allow_end) {
  // At most nine digits are taken, so stoul below can neither throw nor overflow.
  if (tok.empty() || tok.size() > 9) return std::nullopt;
  // "0" is an index, "01" is not.
  if (tok.size() > 1 && tok[0] == '0') return std::nullopt;
  for (char c : tok)
    if (c < '0' || c > '9') return std::nullopt;
  std::size_t i = std::stoul(tok);
  // With size 3, index 2 is fine for both uses, and 3 only when allow_end is set.
  if (i > size || (i == size && !allow_end)) return std::nullopt;
  return i;
}

// Walks the first `count` tokens and returns a pointer into doc, or null when a step is missing or
// meets a scalar. Callers pass one less than the token count to get the parent of the target. The
// pointer must not be used after its container has been changed.
json* Resolve(json& doc, const std::vector<std::string>& parts, std::size_t count) {
  json* cur = &doc;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& tok = parts[i];
    if (cur->is_object()) {
      auto it = cur->find(tok);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      auto idx = ArrayIndex(tok, cur->size(), false);
      if (!idx) return nullptr;
      cur = &(*cur)[*idx];
    } else {
      return nullptr;
    }
  }
  return cur;
}

std::string MissingPath(const std::string& op, const std::string& path) {
  return op + " operation does not apply: doc is missing path: \"" + path + "\": missing value";
}

// Serves both add and replace. An object member is set the same way for both; in an array, replace
// overwrites an existing element, while add inserts and moves later elements up.
base::Status Add(json& doc, const std::string& path, const std::vector<std::string>& parts,
                 json value, bool replace_semantics) {
  const std::string op = replace_semantics ? "replace" : "add";
  if (parts.empty()) {
    doc = std::move(value);
    return base::Ok();
  }
  json* parent = Resolve(doc, parts, parts.size() - 1);
  if (!parent) return base::Fail(Failed(MissingPath(op, path)));
  const std::string& last = parts.back();
  if (parent->is_object()) {
    (*parent)[last] = std::move(value);
    return base::Ok();
  }
  if (parent->is_array()) {
    if (replace_semantics) {
      auto idx = ArrayIndex(last, parent->size(), false);
      if (!idx) return base::Fail(Failed(MissingPath(op, path)));
      (*parent)[*idx] = std::move(value);
      return base::Ok();
    }
    if (last == "-") {
      parent->push_back(std::move(value));
      return base::Ok();
    }
    auto idx = ArrayIndex(last, parent->size(), true);
    if (!idx) return base::Fail(Failed("add operation does not apply: index out of bounds: \"" +
                                       path + "\""));
    // Adding x at index 1 of [a, b, c] gives [a, x, b, c]; index 3 appends.
    parent->insert(parent->begin() + static_cast<std::ptrdiff_t>(*idx), std::move(value));
    return base::Ok();
  }
  return base::Fail(Failed(MissingPath(op, path)));
}

// Removing something that is absent is an error here, unlike a null in the merge patches.
base::Status Remove(json& doc, const std::string& path, const std::vector<std::string>& parts) {
  if (parts.empty()) return base::Fail(Failed("remove operation does not apply to the whole document"));
  json* parent = Resolve(doc, parts, parts.size() - 1);
  if (parent && parent->is_object() && parent->contains(parts.back())) {
    parent->erase(parts.back());
    return base::Ok();
  }
  if (parent && parent->is_array()) {
    if (auto idx = ArrayIndex(parts.back(), parent->size(), false)) {
      parent->erase(parent->begin() + static_cast<std::ptrdiff_t>(*idx));
      return base::Ok();
    }
  }
  return base::Fail(Failed(MissingPath("remove", path)));
}

// Strategic merge: list fields that merge, keyed by a path of member names where "[]" marks
// the elements of a list. The value is the merge key; "" merges a list of scalars as a set.
const std::map<std::string, std::string>& MergeKeys() {
  // Built once, on first use. MergeMap joins names with dots and MergeList appends "[]", so the
  // env list of a container is looked up as "spec.containers[].env". A list whose path is not in
  // the table is replaced as a whole.
  static const std::map<std::string, std::string> keys = [] {
    std::map<std::string, std::string> m = {
        {"metadata.finalizers", ""},
        {"metadata.ownerReferences", "uid"},
        {"spec.ports", "port"},
        {"spec.volumes", "name"},
        {"spec.imagePullSecrets", "name"},
        {"spec.taints", "key"},
        {"spec.podCIDRs", ""},
        {"status.conditions", "type"},
        {"status.addresses", "type"},
    };
    for (const char* c : {"spec.containers", "spec.initContainers", "spec.ephemeralContainers"}) {
      std::string base = c;
      m[base] = "name";
      m[base + "[].ports"] = "containerPort";
      m[base + "[].env"] = "name";
      m[base + "[].volumeMounts"] = "mountPath";
      m[base + "[].volumeDevices"] = "devicePath";
    }
    return m;
  }();
  return keys;
}

// Strip and MergeMap use this to keep patch instructions from being stored as ordinary members.
bool IsDirective(const std::string& key) {
  return key == "$patch" || key == "$retainKeys" || key.rfind("$setElementOrder/", 0) == 0 ||
         key.rfind("$deleteFromPrimitiveList/", 0) == 0;
}

// The "$patch" directive of an object: its text, the JSON text of a value that is not one, or "".
std::string Directive(const json& e) {
  auto it = e.find("$patch");
  if (it == e.end()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Turns a patch value into plain data where there is nothing to merge it with. Directive keys,
// null members and list elements carrying "$patch" are dropped at every depth, so {"a": null, "b":
// {"$retainKeys": ["c"], "c": 1}} becomes {"b": {"c": 1}}. Nulls that are list elements stay.
json Strip(const json& v) {
  if (v.is_object()) {
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (IsDirective(it.key())) continue;
      if (it.value().is_null()) continue;
      out[it.key()] = Strip(it.value());
    }
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) {
      if (e.is_object() && e.contains("$patch")) continue;
      out.push_back(Strip(e));
    }
    return out;
  }
  return v;
}

std::string Join(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

// Declared ahead because MergeMap and MergeList call each other.
base::Result<std::optional<json>> MergeMap(const json& orig, const json& patch,
                                           const std::string& path);

// Merges into a copy of the original list, or into an empty one when the original is absent or not
// a list. Existing elements keep their order and new ones go to the end.
base::Result<json> MergeList(const json& orig, const json& patch, const std::string& path,
                             const std::string& key) {
  if (!patch.is_array()) return std::unexpected(Malformed("list patch for " + path + " is not a list"));
  if (key.empty()) {  // a set of scalars
    json out = orig.is_array() ? orig : json::array();
    for (const auto& e : patch) {
      if (e.is_object()) {
        if (Directive(e) == "replace") return Strip(patch);
        continue;
      }
      // Values already present are not added again: ["a", "b"] patched with ["b", "c"] gives ["a",
      // "b", "c"].
      if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
    }
    return out;
  }
  // This scan must come before the merge loop: the marker may stand anywhere in the list, and it
  // usually has no merge key, which the loop would reject.
  for (const auto& e : patch)
    if (e.is_object() && Directive(e) == "replace") return Strip(patch);
  json out = orig.is_array() ? orig : json::array();
  for (const auto& e : patch) {
    if (!e.is_object())
      return std::unexpected(Malformed("list " + path + " takes objects with the key " + key));
    auto kv = e.find(key);
    if (kv == e.end())
      return std::unexpected(Malformed("map: " + e.dump() + " does not contain declared merge key: " + key));
    // The contains test guards o[key], since reading a missing key of a const object is undefined.
    // Only the first match is merged.
    auto match = std::find_if(out.begin(), out.end(), [&](const json& o) {
      return o.is_object() && o.contains(key) && o[key] == *kv;
    });
    if (Directive(e) == "delete") {
      // Drops every element with this key value, so deleting port 53 removes both a TCP and a UDP
      // entry. No match is not an error.
      out.erase(std::remove_if(out.begin(), out.end(),
                               [&](const json& o) {
                                 return o.is_object() && o.contains(key) && o[key] == *kv;
                               }),
                out.end());
      continue;
    }
    // A key value not in the list yet means a new element, stored without its directives and
    // nulls.
    if (match == out.end()) {
      out.push_back(Strip(e));
      continue;
    }
    auto merged = MergeMap(*match, e, path + "[]");
    if (!merged) return std::unexpected(merged.error());
    if (*merged) *match = **merged;
    else out.erase(match);
  }
  return out;
}

// nullopt: the map is to be deleted.
base::Result<std::optional<json>> MergeMap(const json& orig, const json& patch,
                                           const std::string& path) {
  if (!patch.is_object()) return std::optional<json>(patch);
  // The directive is settled before any member is looked at: delete and replace both end the merge
  // here, and the original plays no part in the result.
  std::string directive = Directive(patch);
  if (directive == "delete") return std::optional<json>();
  if (directive == "replace") return std::optional<json>(Strip(patch));
  if (!directive.empty())
    return std::unexpected(Malformed("unknown patch type: " + directive + " in map: " + patch.dump()));
  // An absent original arrives as null and starts as an empty object, so directives inside a newly
  // added map are still processed.
  json out = orig.is_object() ? orig : json::object();
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    // Removes listed values: ["a"] taken from ["a", "b"] leaves ["b"]. Keys are visited in sorted
    // order and "$" sorts before letters, so this happens before the field's own list is merged,
    // and a value named in both ends up present.
    if (k.rfind("$deleteFromPrimitiveList/", 0) == 0) {
      std::string field = k.substr(std::string("$deleteFromPrimitiveList/").size());
      if (out.contains(field) && out[field].is_array() && v.is_array()) {
        json kept = json::array();
        for (const auto& e : out[field])
          if (std::find(v.begin(), v.end(), e) == v.end()) kept.push_back(e);
        out[field] = kept;
      }
      continue;
    }
    if (IsDirective(k)) continue;
    std::string sub = Join(path, k);
    // Null deletes the member; erasing an absent one does nothing.
    if (v.is_null()) {
      out.erase(k);
    } else if (v.is_object()) {
      auto merged = MergeMap(out.contains(k) ? out[k] : json(), v, sub);
      if (!merged) return std::unexpected(merged.error());
      if (*merged) out[k] = **merged;
      else out.erase(k);
    } else if (v.is_array()) {
      // The full path decides, not the field name alone, so "ports" merges by port under spec but
      // by containerPort inside a container.
      auto mk = MergeKeys().find(sub);
      if (mk != MergeKeys().end()) {
        auto merged = MergeList(out.contains(k) ? out[k] : json(), v, sub, mk->second);
        if (!merged) return std::unexpected(merged.error());
        out[k] = *merged;
      } else {
        out[k] = Strip(v);
      }
    } else {
      out[k] = v;
    }
  }
  // Pruning runs last, on the merged members: {type, rollingUpdate} with $retainKeys ["type"]
  // keeps only type.
  if (auto rk = patch.find("$retainKeys"); rk != patch.end()) {
    if (!rk->is_array()) return std::unexpected(Malformed("$retainKeys must be a list"));
    std::set<std::string> keep;
    for (const auto& e : *rk)
      if (e.is_string()) keep.insert(e.get<std::string>());
    for (auto it = out.begin(); it != out.end();) {
      // erase already returns the next iterator, so only the other branch advances.
      if (!keep.count(it.key())) it = out.erase(it);
      else ++it;
    }
  }
  return std::optional<json>(out);
}

}  // namespace

// Works on a copy and returns at the first failing operation, so either all operations take effect
// or none does. Each operation sees the results of those before it.
base::Result<json> ApplyJsonPatch(const json& doc, const json& patch) {
  if (!patch.is_array()) return std::unexpected(Malformed("a JSON patch must be a list of operations"));
  json out = doc;
  for (const auto& op : patch) {
    if (!op.is_object() || !op.contains("op") || !op["op"].is_string() || !op.contains("path") ||
        !op["path"].is_string())
      return std::unexpected(Malformed("invalid JSON patch operation: " + op.dump()));
    const std::string kind = op["op"].get<std::string>();
    const std::string path = op["path"].get<std::string>();
    auto parts = SplitPointer(path);
    if (!parts) return std::unexpected(parts.error());
    // Must pass before op["value"] is read, because op is const and the key has to exist. An
    // explicit null counts as a value.
    auto need_value = [&]() -> base::Status {
      if (!op.contains("value"))
        return base::Fail(Malformed(kind + " operation has no value: " + op.dump()));
      return base::Ok();
    };
    base::Status st;
    if (kind == "add") {
      if (st = need_value(); st) st = Add(out, path, *parts, op["value"], false);
    } else if (kind == "replace") {
      if (st = need_value(); st) {
        json* target = Resolve(out, *parts, parts->size());
        json* parent = parts->empty() ? nullptr : Resolve(out, *parts, parts->size() - 1);
        // A replace whose member is missing from an existing parent object goes through and sets
        // it; a missing array index or parent fails.
        if (!target && !(parent && parent->is_object()))
          st = base::Fail(Failed(MissingPath("replace", path)));
        else
          st = Add(out, path, *parts, op["value"], true);
      }
    } else if (kind == "remove") {
      st = Remove(out, path, *parts);
    } else if (kind == "test") {
      if (st = need_value(); st) {
        json* target = Resolve(out, *parts, parts->size());
        // A missing target fails even when the expected value is null.
        if (!target || *target != op["value"])
          st = base::Fail(Failed("testing value " + path + " failed: test failed"));
      }
    } else if (kind == "move" || kind == "copy") {
      if (!op.contains("from") || !op["from"].is_string()) {
        st = base::Fail(Malformed(kind + " operation has no from: " + op.dump()));
      } else {
        std::string from = op["from"].get<std::string>();
        auto fparts = SplitPointer(from);
        if (!fparts) return std::unexpected(fparts.error());
        json* src = Resolve(out, *fparts, fparts->size());
        if (!src) {
          st = base::Fail(Failed(MissingPath(kind, from)));
        } else if (kind == "move" && path.rfind(from + "/", 0) == 0) {
          st = base::Fail(Failed("move operation cannot move a value into itself: " + path));
        } else {
          // The value is copied first because src points into out and the removal would invalidate
          // it. The target index then counts after the removal: moving "/0" to "/2" in [a, b, c]
          // gives [b, c] and then [b, c, a].
          json value = *src;
          if (kind == "move") st = Remove(out, from, *fparts);
          if (st) st = Add(out, path, *parts, std::move(value), false);
        }
      }
    } else {
      st = base::Fail(Malformed("unexpected kind of JSON patch operation: " + kind));
    }
    if (!st) return std::unexpected(st.error());
  }
  return out;
}

base::Result<json> ApplyMergePatch(const json& doc, const json& patch) {
  // By the merge patch rules a patch that is not an object would replace the whole document, so it
  // is refused here.
  if (!patch.is_object()) return std::unexpected(Malformed("a merge patch must be a JSON object"));
  json out = doc;
  out.merge_patch(patch);
  return out;
}

base::Result<json> ApplyStrategicMergePatch(const json& doc, const json& patch) {
  if (!patch.is_object())
    return std::unexpected(Malformed("a strategic merge patch must be a JSON object"));
  // The empty path makes the root's members start the table paths, such as "metadata.finalizers".
  auto merged = MergeMap(doc, patch, "");
  if (!merged) return std::unexpected(merged.error());
  // An empty optional comes from "$patch": "delete" at the top level. It has a meaning for a
  // nested map, but here there would be no object left to return.
  if (!*merged) return std::unexpected(Failed("a strategic merge patch cannot delete the object"));
  return **merged;
}

}  // namespace kubesim
