#include "json_tree.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace ombrix::areas {
namespace {

constexpr int kMaxDepth = 512;

// Whole floats become integers, so that an integer member written as 80.0 decodes as 80.
void NormalizeNumbers(Tree& t) {
  switch (t.type()) {
    case Tree::value_t::number_float: {
      double d = t.get<double>();
      // [-2^63, 2^63): the doubles that an int64 holds exactly.
      if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
          d < 9223372036854775808.0) {
        t = static_cast<std::int64_t>(d);
      }
      break;
    }
    case Tree::value_t::object:
      for (auto& [k, v] : t.items()) NormalizeNumbers(v);
      break;
    case Tree::value_t::array:
      for (auto& v : t) NormalizeNumbers(v);
      break;
    default: break;
  }
}

bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto la = static_cast<unsigned char>(a[i]);
    auto lb = static_cast<unsigned char>(b[i]);
    if (la >= 'A' && la <= 'Z') la = static_cast<unsigned char>(la - 'A' + 'a');
    if (lb >= 'A' && lb <= 'Z') lb = static_cast<unsigned char>(lb - 'A' + 'a');
    if (la != lb) return false;
  }
  return true;
}

}  // namespace

base::Result<Tree> ParseTree(std::string_view text) {
  bool tooDeep = false;
  auto guard = [&tooDeep](int depth, Tree::parse_event_t ev, Tree&) {
    if ((ev == Tree::parse_event_t::object_start || ev == Tree::parse_event_t::array_start) &&
        depth > kMaxDepth) {
      tooDeep = true;
      return false;
    }
    return !tooDeep;
  };
  try {
    Tree t = Tree::parse(text.begin(), text.end(), guard, true, false);
    if (tooDeep) return base::Fail("invalid JSON: nested too deeply");
    return t;
  } catch (const Tree::exception& e) {
    std::string_view what = e.what();
    if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
    return base::Fail(fmt::format("invalid JSON: {}", what));
  }
}

std::string DumpTree(Tree t) {
  NormalizeNumbers(t);
  return t.dump(-1, ' ', false, Tree::error_handler_t::replace);
}

const Tree* FindMember(const Tree& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (const auto& [k, v] : obj.items()) {
    if (FoldEqual(k, key)) return &v;
  }
  return nullptr;
}

Tree* FindMember(Tree& obj, std::string_view key) {
  return const_cast<Tree*>(FindMember(std::as_const(obj), key));
}

const char* TreeKindName(const Tree& t) {
  switch (t.type()) {
    case Tree::value_t::null: return "null";
    case Tree::value_t::object: return "object";
    case Tree::value_t::array: return "array";
    case Tree::value_t::string: return "string";
    case Tree::value_t::boolean: return "boolean";
    case Tree::value_t::binary: return "binary";
    case Tree::value_t::discarded: return "discarded";
    default: return "number";
  }
}

}  // namespace ombrix::areas
