/*
 * Parses the label and field selector text of a request into terms and tests JSON objects against
 * them. Both parsers cut the text at commas outside parentheses, turn each piece into one term and
 * stop at the first bad one with an error. An object matches when all terms hold, so a selector
 * parsed from blank text has no terms and matches everything. Syntax and field names are checked
 * while parsing, which leaves the Matches methods nothing to report but yes or no.
 */
#include "selectors.h"

#include <algorithm>
#include <cctype>

namespace kubesim {
namespace {

// Characters go through unsigned char because isspace is undefined for negative values, which
// bytes above 127 can have.
std::string Trim(std::string s) {
  auto issp = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && issp(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && issp(s[i])) ++i;
  return s.substr(i);
}

// Splits at commas that are not inside parentheses.
std::vector<std::string> SplitTop(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  // The depth keeps "a in (x,y),b=1" in two pieces, "a in (x,y)" and "b=1".
  int depth = 0;
  for (char c : text) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last piece is added even when it is empty, so a trailing comma as in "a=1," reaches the
  // parsers as an empty term and is refused there.
  out.push_back(cur);
  return out;
}

// Checks length and character set only; a key must not be empty.
bool ValidLabelKey(const std::string& k) {
  if (k.empty() || k.size() > 317) return false;
  for (char c : k)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
          c == '/'))
      return false;
  return true;
}

// An empty value is allowed: "app=" selects objects whose app label is the empty string.
bool ValidLabelValue(const std::string& v) {
  if (v.size() > 63) return false;
  for (char c : v)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'))
      return false;
  return true;
}

// Tries the forms in a fixed order: "!key", "!=", "==", "=", the set form with parentheses, and
// last the bare key. The order matters because the shorter operators are contained in the longer
// ones.
base::Result<LabelRequirement> ParseRequirement(const std::string& raw) {
  std::string t = Trim(raw);
  auto bad = [&](const std::string& why) {
    return base::Fail("unable to parse requirement: " + why + ": " + t);
  };
  LabelRequirement r;
  if (t.empty()) return bad("empty requirement");
  if (t[0] == '!') {
    r.key = Trim(t.substr(1));
    r.op = LabelRequirement::Op::kNotExists;
    if (!ValidLabelKey(r.key)) return bad("invalid label key");
    return r;
  }
  // Splits around an operator of the given length at the given position. For "app != web" that is
  // position 4 and length 2, which leaves "app" and "web" after trimming.
  auto set_op = [&](std::size_t at, std::size_t len, LabelRequirement::Op op) -> base::Status {
    r.key = Trim(t.substr(0, at));
    r.op = op;
    std::string v = Trim(t.substr(at + len));
    if (!ValidLabelKey(r.key)) return base::Fail("invalid label key");
    if (!ValidLabelValue(v)) return base::Fail("invalid label value");
    r.values = {v};
    return base::Ok();
  };
  // Must come before the test for "=", which would cut "a!=b" into the key "a!" and have it
  // refused.
  if (auto p = t.find("!="); p != std::string::npos) {
    if (auto s = set_op(p, 2, LabelRequirement::Op::kNotEquals); !s) return bad(s.error().Message());
    return r;
  }
  // Likewise ahead of the single "=", which would leave "=b" as the value.
  if (auto p = t.find("=="); p != std::string::npos) {
    if (auto s = set_op(p, 2, LabelRequirement::Op::kEquals); !s) return bad(s.error().Message());
    return r;
  }
  if (auto p = t.find('='); p != std::string::npos) {
    if (auto s = set_op(p, 1, LabelRequirement::Op::kEquals); !s) return bad(s.error().Message());
    return r;
  }
  auto open = t.find('(');
  if (open != std::string::npos) {
    if (t.back() != ')') return bad("missing closing parenthesis");
    std::string head = Trim(t.substr(0, open));
    // The operator is the last word before the parenthesis: "tier in (a, b)" has the head "tier
    // in", so the key is "tier" and the operator "in".
    auto sp = head.find_last_of(" \t");
    if (sp == std::string::npos) return bad("missing operator");
    std::string op = Trim(head.substr(sp + 1));
    r.key = Trim(head.substr(0, sp));
    if (op == "in") r.op = LabelRequirement::Op::kIn;
    else if (op == "notin") r.op = LabelRequirement::Op::kNotIn;
    else return bad("unknown operator " + op);
    if (!ValidLabelKey(r.key)) return bad("invalid label key");
    // Drops both parentheses. The text was checked to end in ")", which lies behind the opening
    // one, so the length cannot go below zero.
    std::string inner = t.substr(open + 1, t.size() - open - 2);
    std::size_t start = 0;
    while (true) {
      auto comma = inner.find(',', start);
      std::string v = Trim(inner.substr(start, comma == std::string::npos ? std::string::npos
                                                                          : comma - start));
      if (!ValidLabelValue(v)) return bad("invalid label value");
      // An empty list still runs through the loop once: "a in ()" holds one empty value.
      r.values.push_back(v);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return r;
  }
  // No operator at all asks only that the label exists, whatever its value.
  r.key = t;
  r.op = LabelRequirement::Op::kExists;
  if (!ValidLabelKey(r.key)) return bad("invalid label key");
  return r;
}

}  // namespace

base::Result<LabelSelector> LabelSelector::Parse(const std::string& text) {
  LabelSelector sel;
  if (Trim(text).empty()) return sel;
  for (const auto& part : SplitTop(text)) {
    auto r = ParseRequirement(part);
    if (!r) return std::unexpected(r.error());
    sel.reqs_.push_back(*r);
  }
  return sel;
}

// An object without metadata or labels counts as having no labels; it is not an error.
bool LabelSelector::Matches(const nlohmann::json& object) const {
  const nlohmann::json* labels = nullptr;
  if (auto m = object.find("metadata"); m != object.end() && m->is_object())
    if (auto l = m->find("labels"); l != m->end() && l->is_object()) labels = &*l;
  for (const auto& r : reqs_) {
    // Stays unset when the label is missing or is not a string, which keeps a missing label apart
    // from an empty one.
    std::optional<std::string> v;
    if (labels)
      if (auto it = labels->find(r.key); it != labels->end() && it->is_string())
        v = it->get<std::string>();
    bool in = v && std::find(r.values.begin(), r.values.end(), *v) != r.values.end();
    switch (r.op) {
      // Equality is stored as a list with one value, so it shares the test of the set form.
      case LabelRequirement::Op::kEquals:
      case LabelRequirement::Op::kIn:
        if (!in) return false;
        break;
      // Only a listed value rejects the object, so "env!=prod" also selects objects with no env
      // label.
      case LabelRequirement::Op::kNotEquals:
      case LabelRequirement::Op::kNotIn:
        if (in) return false;
        break;
      case LabelRequirement::Op::kExists:
        if (!v) return false;
        break;
      case LabelRequirement::Op::kNotExists:
        if (v) return false;
        break;
    }
  }
  return true;
}

// Walks the path one member at a time, so "spec.nodeName" looks up spec and then nodeName in it.
// Numbers and booleans are turned into their JSON text to compare with selector text.
std::string FieldValue(const nlohmann::json& object, const std::string& path) {
  const nlohmann::json* cur = &object;
  std::size_t start = 0;
  while (true) {
    auto dot = path.find('.', start);
    std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!cur->is_object()) return "";
    auto it = cur->find(part);
    if (it == cur->end()) return "";
    cur = &*it;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (cur->is_string()) return cur->get<std::string>();
  if (cur->is_boolean()) return cur->get<bool>() ? "true" : "false";
  if (cur->is_number()) return cur->dump();
  if (cur->is_null()) return "";
  // A selectable struct field (an event's source) reads as its component.
  if (cur->is_object() && cur->contains("component") && (*cur)["component"].is_string())
    return (*cur)["component"].get<std::string>();
  return "";
}

base::Result<FieldSelector> FieldSelector::Parse(const std::string& text,
                                                 const std::vector<std::string>& allowed) {
  FieldSelector sel;
  if (Trim(text).empty()) return sel;
  for (const auto& raw : SplitTop(text)) {
    std::string t = Trim(raw);
    Term term;
    std::size_t p;
    // The two-character operators are tried first for the same reason as in ParseRequirement.
    if ((p = t.find("!=")) != std::string::npos) {
      term.equals = false;
      term.field = Trim(t.substr(0, p));
      term.value = Trim(t.substr(p + 2));
    } else if ((p = t.find("==")) != std::string::npos) {
      term.field = Trim(t.substr(0, p));
      term.value = Trim(t.substr(p + 2));
    } else if ((p = t.find('=')) != std::string::npos) {
      term.field = Trim(t.substr(0, p));
      term.value = Trim(t.substr(p + 1));
    } else {
      return base::Fail("invalid selector: '" + text + "'; can't understand '" + t + "'");
    }
    // An unlisted field is an error, so a misspelt one does not look like a selector that matches
    // nothing.
    bool ok = term.field == "metadata.name" || term.field == "metadata.namespace" ||
              std::find(allowed.begin(), allowed.end(), term.field) != allowed.end();
    if (!ok) return base::Fail("field label not supported: " + term.field);
    sel.terms_.push_back(term);
  }
  return sel;
}

bool FieldSelector::Matches(const nlohmann::json& object) const {
  for (const auto& t : terms_) {
    // A missing field reads as empty text, so "spec.nodeName=" selects pods with no node and
    // "spec.nodeName!=" those that have one.
    bool eq = FieldValue(object, t.field) == t.value;
    if (eq != t.equals) return false;
  }
  return true;
}

// Returns the first such term; further terms may still rule the object out, so Matches remains
// necessary.
std::optional<std::string> FieldSelector::PinnedName() const {
  for (const auto& t : terms_)
    if (t.field == "metadata.name" && t.equals) return t.value;
  return std::nullopt;
}

}  // namespace kubesim
