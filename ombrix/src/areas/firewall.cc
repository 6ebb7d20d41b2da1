// Reply conversion of the firewall area: port members that arrive as texts become integers.
#include <charconv>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "json_tree.h"
#include "ombrix/ombrix.h"

namespace ombrix::hooks {
namespace {

using areas::Tree;

// A decimal signed 64-bit integer: optional sign, then digits only (leading zeros allowed).
base::Result<std::int64_t> ParsePort(std::string_view member, std::string_view s) {
  std::string_view shown = s.size() > 64 ? s.substr(0, 64) : s;
  auto fail = [&](std::string_view why) {
    return base::Fail(fmt::format("{} \"{}{}\": {}", member, shown, s.size() > 64 ? "..." : "", why));
  };
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("not a decimal integer");
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return fail("not a decimal integer");
  }
  std::uint64_t mag = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag, 10);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (ec != std::errc() || p != digits.data() + digits.size() || mag > kMax + (negative ? 1 : 0)) {
    return fail("out of range for a 64-bit integer");
  }
  if (negative) return mag == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                       : -static_cast<std::int64_t>(mag);
  return static_cast<std::int64_t>(mag);
}

// "endport" and then "startport": a text member becomes the integer it spells.
base::Status ConvertPorts(Tree& obj) {
  if (!obj.is_object()) return base::Ok();
  for (std::string_view key : {"endport", "startport"}) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) continue;
    auto n = ParsePort(key, it->get_ref<const std::string&>());
    if (!n) return base::Fail(n.error());
    *it = *n;
  }
  return base::Ok();
}

// Keeps exactly "count" and "firewallrule", converting the ports of every listed rule.
base::Result<std::string> ConvertList(Tree& top) {
  std::int64_t count = 0;
  if (const Tree* c = areas::FindMember(top, "count"); c && !c->is_null()) {
    if (c->is_number_integer() && !c->is_number_unsigned()) {
      count = c->get<std::int64_t>();
    } else if (c->is_number_unsigned() &&
               c->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      count = c->get<std::int64_t>();
    } else {
      return base::Fail(fmt::format("cannot decode JSON {} into count (int)",
                                    c->is_number() ? c->dump() : areas::TreeKindName(*c)));
    }
  }
  Tree& rules = top["firewallrule"];
  if (!rules.is_null() && !rules.is_array()) {
    return base::Fail(fmt::format("cannot decode JSON {} into firewallrule (list of objects)",
                                  areas::TreeKindName(rules)));
  }
  if (rules.is_array()) {
    for (const Tree& r : rules) {
      if (!r.is_object() && !r.is_null()) {
        return base::Fail(fmt::format("cannot decode JSON {} into an element of firewallrule",
                                      areas::TreeKindName(r)));
      }
    }
    for (Tree& r : rules) {
      if (auto st = ConvertPorts(r); !st) return base::Fail(st.error());
    }
  }
  Tree out = Tree::object();
  out["count"] = count;
  out["firewallrule"] = std::move(rules);
  return areas::DumpTree(std::move(out));
}

}  // namespace

base::Result<std::string> convertFirewallServiceResponse(std::string_view raw) {
  auto top = areas::ParseTree(raw);
  if (!top) return base::Fail(top.error());
  if (top->is_null()) return std::string("null");
  if (!top->is_object()) {
    return base::Fail(fmt::format("cannot decode JSON {} into an object", areas::TreeKindName(*top)));
  }
  if (top->contains("firewallrule")) return ConvertList(*top);
  if (auto st = ConvertPorts(*top); !st) return base::Fail(st.error());
  return areas::DumpTree(std::move(*top));
}

base::Result<std::string> convertFirewallServiceUnwrappedResponse(std::string_view raw) {
  auto inner = getRawValue(raw);
  if (!inner) return base::Fail(inner.error());
  return convertFirewallServiceResponse(*inner);
}

}  // namespace ombrix::hooks
