// Label and field selectors of list and watch requests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kubesim {

struct LabelRequirement {
  enum class Op { kEquals, kNotEquals, kIn, kNotIn, kExists, kNotExists };
  std::string key;
  Op op = Op::kExists;
  std::vector<std::string> values;
};

class LabelSelector {
 public:
  static base::Result<LabelSelector> Parse(const std::string& text);
  bool Matches(const nlohmann::json& object) const;
  bool Empty() const { return reqs_.empty(); }

 private:
  std::vector<LabelRequirement> reqs_;
};

class FieldSelector {
 public:
  // `allowed` lists the selectable field paths (dotted) besides metadata.name/namespace.
  static base::Result<FieldSelector> Parse(const std::string& text,
                                           const std::vector<std::string>& allowed);
  bool Matches(const nlohmann::json& object) const;
  bool Empty() const { return terms_.empty(); }
  // The name when the selector pins metadata.name with "=".
  std::optional<std::string> PinnedName() const;

 private:
  struct Term {
    std::string field;
    bool equals = true;
    std::string value;
  };
  std::vector<Term> terms_;
};

// The value of a dotted field path as selector text ("" when missing).
std::string FieldValue(const nlohmann::json& object, const std::string& path);

}  // namespace kubesim
