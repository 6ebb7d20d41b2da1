// Label selectors: "k=v", "k==v", "k!=v", "k", "!k", "k in (a,b)", "k notin (a,b)", joined
// by commas; all requirements must hold.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kube {

class LabelSelector {
 public:
  enum class Op { kEquals, kNotEquals, kExists, kNotExists, kIn, kNotIn };
  struct Requirement {
    std::string key;
    Op op;
    std::vector<std::string> values;
  };

  // Selects everything.
  LabelSelector() = default;
  static LabelSelector Everything() { return {}; }
  static base::Result<LabelSelector> Parse(std::string_view text);
  // Selects objects carrying every label of `set`.
  static LabelSelector FromSet(const std::map<std::string, std::string>& set);

  bool Empty() const { return reqs_.empty(); }
  bool Matches(const std::map<std::string, std::string>& labels) const;
  std::string String() const;

 private:
  std::vector<Requirement> reqs_;
};

}  // namespace kube
