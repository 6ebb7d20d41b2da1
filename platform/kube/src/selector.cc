/*
 * Parses Kubernetes label selectors such as "app=web,tier in (a,b),!old" into a list of
 * requirements, tests label maps against that list and writes it back as text. The requirements
 * are joined by AND, so a selector without any matches every label map. Parse accepts only keys
 * and values made of a small character set, and String relies on the number of values that Parse
 * and FromSet store for each operator.
 */
#include "kube/selector.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace kube {
namespace {

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// The slash is allowed for prefixed keys such as "app.kubernetes.io/name". Empty text fails, so
// callers that accept empty values test for that first.
bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '/';
  });
}

// Splits at commas outside parentheses.
std::vector<std::string> SplitTop(std::string_view s) {
  // The result has at least one piece. "a in (x,y),b" gives "a in (x,y)" and "b", and a trailing
  // comma gives an empty last piece, which Parse refuses.
  std::vector<std::string> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '(') ++depth;
    else if (s[i] == ')') --depth;
    else if (s[i] == ',' && depth == 0) {
      out.push_back(Trim(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  out.push_back(Trim(s.substr(start)));
  return out;
}

}  // namespace

base::Result<LabelSelector> LabelSelector::Parse(std::string_view text) {
  LabelSelector sel;
  // Blank text is a valid selector with no requirements.
  if (Trim(text).empty()) return sel;
  auto bad = [&](std::string_view part) {
    return base::Fail(fmt::format("unable to parse requirement: \"{}\"", part));
  };
  for (const auto& part : SplitTop(text)) {
    if (part.empty()) return bad(part);
    Requirement r;
    size_t pos;
    // The order of these tests matters. A search for "=" alone would also hit "a!=b" and "a==b",
    // leaving key "a!" or value "=b", so the longer operators are tried first.
    if (part[0] == '!') {
      r.key = Trim(std::string_view(part).substr(1));
      r.op = Op::kNotExists;
    } else if ((pos = part.find("!=")) != std::string::npos) {
      r.key = Trim(std::string_view(part).substr(0, pos));
      r.op = Op::kNotEquals;
      r.values.push_back(Trim(std::string_view(part).substr(pos + 2)));
    } else if ((pos = part.find("==")) != std::string::npos) {
      r.key = Trim(std::string_view(part).substr(0, pos));
      r.op = Op::kEquals;
      r.values.push_back(Trim(std::string_view(part).substr(pos + 2)));
    } else if ((pos = part.find('=')) != std::string::npos) {
      r.key = Trim(std::string_view(part).substr(0, pos));
      r.op = Op::kEquals;
      r.values.push_back(Trim(std::string_view(part).substr(pos + 1)));
    } else if (auto open = part.find('('); open != std::string::npos) {
      if (part.back() != ')') return bad(part);
      std::string head = Trim(std::string_view(part).substr(0, open));
      // The last blank separates the key from the operator word: "env in" gives "env" and "in".
      // With no blank, as in "in (a)", the key is missing.
      auto sp = head.find_last_of(" \t");
      if (sp == std::string::npos) return bad(part);
      std::string word = Trim(std::string_view(head).substr(sp + 1));
      r.key = Trim(std::string_view(head).substr(0, sp));
      if (word == "in") r.op = Op::kIn;
      else if (word == "notin") r.op = Op::kNotIn;
      else return bad(part);
      // Drops both parentheses. In "env in (a,b)" the bracket is at 7 of 12 characters, so 12 - 7
      // - 2 = 3 characters remain, "a,b".
      std::string inner = part.substr(open + 1, part.size() - open - 2);
      for (auto& v : SplitTop(inner)) {
        if (!v.empty() && !ValidToken(v)) return bad(part);
        r.values.push_back(v);
      }
    } else {
      r.key = part;
      r.op = Op::kExists;
    }
    // This shared check catches what the branches let through: "a b" fails as a key and "a=b=c"
    // fails on value "b=c". Empty values pass, so "env=" asks for an empty label value.
    if (!ValidToken(r.key)) return bad(part);
    for (const auto& v : r.values)
      if (!v.empty() && !ValidToken(v)) return bad(part);
    sel.reqs_.push_back(std::move(r));
  }
  return sel;
}

// Takes keys and values as they are, without the token check. The map's order makes the
// requirements, and so String, sorted by key.
LabelSelector LabelSelector::FromSet(const std::map<std::string, std::string>& set) {
  LabelSelector sel;
  for (const auto& [k, v] : set) sel.reqs_.push_back({k, Op::kEquals, {v}});
  return sel;
}

bool LabelSelector::Matches(const std::map<std::string, std::string>& labels) const {
  for (const auto& r : reqs_) {
    auto it = labels.find(r.key);
    bool has = it != labels.end();
    // A missing label is never "in", so "env!=prod" and "env notin (prod)" also match objects that
    // have no env label.
    auto in = [&] { return has && std::find(r.values.begin(), r.values.end(), it->second) != r.values.end(); };
    switch (r.op) {
      case Op::kEquals: case Op::kIn: if (!in()) return false; break;
      case Op::kNotEquals: case Op::kNotIn: if (in()) return false; break;
      case Op::kExists: if (!has) return false; break;
      case Op::kNotExists: if (has) return false; break;
    }
  }
  return true;
}

std::string LabelSelector::String() const {
  std::string out;
  for (const auto& r : reqs_) {
    if (!out.empty()) out += ",";
    switch (r.op) {
      // Equality requirements hold exactly one value, which makes values[0] valid here and in the
      // next case. "==" is written back as "=".
      case Op::kEquals: out += r.key + "=" + r.values[0]; break;
      case Op::kNotEquals: out += r.key + "!=" + r.values[0]; break;
      case Op::kExists: out += r.key; break;
      case Op::kNotExists: out += "!" + r.key; break;
      case Op::kIn: case Op::kNotIn: {
        out += r.key + (r.op == Op::kIn ? " in (" : " notin (");
        for (size_t i = 0; i < r.values.size(); ++i) out += (i ? "," : "") + r.values[i];
        out += ")";
        break;
      }
    }
  }
  return out;
}

}  // namespace kube
