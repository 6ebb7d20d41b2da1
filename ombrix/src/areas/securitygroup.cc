// Reply conversion of the security-group authorize commands: a job result that holds exactly
// one new rule is decoded from that rule.
#include <fmt/format.h>

#include "json_tree.h"
#include "ombrix/ombrix.h"

namespace ombrix::hooks {
namespace {

base::Result<std::string> SingleRule(std::string_view raw, std::string_view listKey) {
  auto inner = getRawValue(raw);
  if (!inner) return base::Fail(inner.error());
  auto value = areas::ParseTree(*inner);
  if (!value) return base::Fail(value.error());
  if (value->is_null()) return std::string(*inner);
  if (!value->is_object()) {
    return base::Fail(fmt::format("cannot decode JSON {} into an object", areas::TreeKindName(*value)));
  }
  const areas::Tree* rules = areas::FindMember(*value, listKey);
  if (!rules || rules->is_null()) return std::string(*inner);
  if (!rules->is_array()) {
    return base::Fail(fmt::format("cannot decode JSON {} into {} (list)", areas::TreeKindName(*rules), listKey));
  }
  if (rules->size() != 1) return std::string(*inner);
  return areas::DumpTree(rules->front());
}

}  // namespace

base::Result<std::string> convertAuthorizeSecurityGroupIngressResponse(std::string_view raw) {
  return SingleRule(raw, "ingressrule");
}

base::Result<std::string> convertAuthorizeSecurityGroupEgressResponse(std::string_view raw) {
  return SingleRule(raw, "egressrule");
}

}  // namespace ombrix::hooks
