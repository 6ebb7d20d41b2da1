/*
 * Flattens request parameters of mixed types into text pairs and posts them, and parses a reply
 * into a free-form JSON value. The type held in each std::any decides how it is written, so a
 * caller has to store exactly one of the types tested in toURLValues.
 */
#include "ombrix/custom.h"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace ombrix {

std::pair<std::any, bool> CustomServiceParams::GetParam(const std::string& param) const {
  auto it = p.find(param);
  // An entry that holds an empty any counts as absent, just as toURLValues skips it.
  if (it == p.end() || !it->second.has_value()) return {std::any(), false};
  return {it->second, true};
}

Values CustomServiceParams::toURLValues() const {
  Values out;
  for (const auto& [name, v] : p) {
    if (!v.has_value()) continue;
    const auto& t = v.type();
    if (t == typeid(bool)) {
      SetValue(out, name, std::any_cast<bool>(v) ? "true" : "false");
    } else if (t == typeid(int)) {
      SetValue(out, name, std::to_string(std::any_cast<int>(v)));
    } else if (t == typeid(long)) {
      SetValue(out, name, std::to_string(std::any_cast<long>(v)));
    } else if (t == typeid(long long)) {
      SetValue(out, name, std::to_string(std::any_cast<long long>(v)));
    } else if (t == typeid(std::string)) {
      // The match is on the exact type: a literal stored as const char* is not a std::string and
      // ends up dropped.
      SetValue(out, name, std::any_cast<const std::string&>(v));
    } else if (t == typeid(std::vector<std::string>)) {
      const auto& list = std::any_cast<const std::vector<std::string>&>(v);
      std::string joined;
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) joined += ", ";
        joined += list[i];
      }
      SetValue(out, name, std::move(joined));
    } else if (t == typeid(std::map<std::string, std::string>)) {
      std::size_t i = 0;  // entries in key order, so that requests repeat exactly
      for (const auto& [k, val] : std::any_cast<const std::map<std::string, std::string>&>(v)) {
        // With name "tags", the map {b:2, a:1} gives tags[0].a=1 and tags[1].b=2.
        SetValue(out, fmt::format("{}[{}].{}", name, i++, k), val);
      }
    }
    // Any other type is dropped.
  }
  return out;
}

base::Result<std::string> CustomService::send(std::string_view api, const CustomServiceParams& p) {
  Values v = p.toURLValues();
  return ox->newPostRequest(api, v);
}

base::Status CustomService::decodeAny(const std::string& raw, Any& out) {
  // The last argument turns exceptions off, so bad text comes back as a discarded value and out
  // keeps its old content.
  auto parsed = Any::parse(raw, nullptr, false);
  if (parsed.is_discarded()) return base::Fail("invalid JSON in reply");
  out = std::move(parsed);
  return base::Ok();
}

}  // namespace ombrix
