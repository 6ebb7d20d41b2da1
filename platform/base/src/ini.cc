/*
 * Parses INI text against a Schema and stores the results in variables the caller registered
 * there. Read hands the text to a Reader, whose Run loop passes over blank and comment lines and
 * sends the others to Header, which selects a section, or to Assignment, which finds the key,
 * reads its value and converts it to the type of the target. Converted values wait in a map, and
 * targets are written after the whole text has parsed, so a parse error leaves them all untouched.
 * The schema holds plain pointers, so targets must stay valid until Read returns.
 */
#include "base/ini.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "base/strconv.h"

namespace base::ini {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Newline is left out because it ends a line and has to be counted by whoever consumes it.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

std::optional<bool> ParseBool(std::string_view v) {
  const std::string l = Lower(v);
  if (l == "true" || l == "yes" || l == "on" || l == "1") return true;
  if (l == "false" || l == "no" || l == "off" || l == "0") return false;
  return std::nullopt;
}

std::optional<std::int64_t> ParseInt(std::string_view v) {
  if (v.empty()) return std::nullopt;
  std::size_t i = (v[0] == '-' || v[0] == '+') ? 1 : 0;
  if (i == v.size()) return std::nullopt;
  unsigned __int128 n = 0;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(v[i] - '0');
    // The bound is 2^63, the magnitude of INT64_MIN, and checking it at each digit keeps n far
    // below the 128-bit limit however long the input is.
    if (n > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::nullopt;
  }
  if (v[0] == '-') {
    // 2^63 does not fit in int64_t, so this value cannot go through the cast and negation below.
    if (n == static_cast<unsigned __int128>(INT64_MAX) + 1) return INT64_MIN;
    return -static_cast<std::int64_t>(n);
  }
  // 9223372036854775808 passes the loop's bound but is valid only with a minus sign.
  if (n > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(n);
}

}  // namespace

Schema::SectionSpec& Schema::SectionSpec::String(std::string name, std::string* target) {
  keys_.push_back({std::move(name), target});
  return *this;
}
Schema::SectionSpec& Schema::SectionSpec::Bool(std::string name, bool* target) {
  keys_.push_back({std::move(name), target});
  return *this;
}
Schema::SectionSpec& Schema::SectionSpec::Int(std::string name, std::int64_t* target) {
  keys_.push_back({std::move(name), target});
  return *this;
}

// Returns the existing section when the name matches in any letter case, so keys can be added to
// it over several calls.
Schema::SectionSpec& Schema::Section(std::string name) {
  for (auto& s : sections_) {
    if (Lower(s.name_) == Lower(name)) return s;
  }
  sections_.emplace_back();
  sections_.back().name_ = std::move(name);
  return sections_.back();
}

// A cursor over text. Code that moves pos past a newline must also raise line, or later errors
// name the wrong line; Peek needs a prior AtEnd check. The section and key pointers point into
// schema, so it must not change during a run.
struct Reader {
  using Key = Schema::SectionSpec::Key;
  using Parsed = std::variant<std::string, bool, std::int64_t>;

  std::string_view text;
  Schema& schema;
  std::size_t pos = 0;
  int line = 1;
  const Schema::SectionSpec* section = nullptr;
  std::map<const Key*, Parsed> values;  // last value wins

  bool AtEnd() const { return pos >= text.size(); }
  char Peek() const { return text[pos]; }

  Status Error(const std::string& msg) const { return Fail(fmt::format("line {}: {}", line, msg)); }

  void SkipSpaces() {
    while (!AtEnd() && IsSpace(Peek())) ++pos;
  }
  void SkipToEol() {
    while (!AtEnd() && Peek() != '\n') ++pos;
  }
  // At end of line or at a comment: consumes through the line break.
  bool EndOfLine() {
    SkipSpaces();
    if (!AtEnd() && (Peek() == '#' || Peek() == ';')) SkipToEol();
    if (AtEnd()) return true;
    if (Peek() == '\n') {
      ++pos;
      ++line;
      return true;
    }
    return false;
  }

  Status Header() {
    // EndOfLine moves line on before the section lookup, so the unknown-section error needs this
    // copy.
    const int header_line = line;
    ++pos;  // '['
    const std::size_t start = pos;
    while (!AtEnd() && Peek() != ']' && Peek() != '\n') ++pos;
    if (AtEnd() || Peek() != ']') return Error("section header lacks its closing ']'");
    std::string_view name = text.substr(start, pos - start);
    ++pos;
    while (!name.empty() && IsSpace(name.front())) name.remove_prefix(1);
    while (!name.empty() && IsSpace(name.back())) name.remove_suffix(1);
    if (name.empty()) return Error("empty section name");
    for (char c : name) {
      if (!IsNameChar(c)) return Error(fmt::format("invalid section name {}", Quote(name)));
    }
    if (!EndOfLine()) return Error("unexpected text after section header");
    section = nullptr;
    for (const auto& s : schema.sections_) {
      if (Lower(s.name_) == Lower(name)) section = &s;
    }
    if (!section) {
      return Fail(fmt::format("line {}: unknown section {}", header_line, Quote(name)));
    }
    return Ok();
  }

  // Reads a value up to the end of its line or a comment.
  Result<std::string> Value() {
    SkipSpaces();
    // Blanks outside quotes wait here until more text follows: "a  b  # c" gives "a  b", with the
    // inner blanks kept and the trailing ones dropped.
    std::string out, pending_space;
    bool quoted = false;
    for (;;) {
      // The newline is left for EndOfLine to consume and count. A quoted value can cross lines
      // only through a backslash at the line's end.
      if (AtEnd() || Peek() == '\n') {
        if (quoted) return std::unexpected(Error("unterminated quoted value").error());
        return out;
      }
      char c = text[pos++];
      if (c == '\\') {
        if (AtEnd()) return std::unexpected(Error("backslash at end of input").error());
        char e = text[pos++];
        switch (e) {
          case '\\': c = '\\'; break;
          case '"': c = '"'; break;
          case 'n': c = '\n'; break;
          case 't': c = '\t'; break;
          case '\n':  // continuation
            ++line;
            continue;
          case '\r':
            if (!AtEnd() && Peek() == '\n') {
              ++pos;
              ++line;
              continue;
            }
            [[fallthrough]];
          default:
            return std::unexpected(
                Error(fmt::format("invalid escape sequence {}", Quote(std::string("\\") + e))).error());
        }
        // An escape counts as text, so \t at the end of a value survives where a real tab outside
        // quotes would be trimmed.
        out += pending_space;
        pending_space.clear();
        out.push_back(c);
        continue;
      }
      if (quoted) {
        if (c == '"') {
          quoted = false;
        } else {
          out.push_back(c);
        }
        continue;
      }
      if (c == '"') {
        out += pending_space;
        pending_space.clear();
        quoted = true;
      } else if (c == '#' || c == ';') {
        SkipToEol();
      } else if (IsSpace(c)) {
        pending_space.push_back(c);
      } else {
        out += pending_space;
        pending_space.clear();
        out.push_back(c);
      }
    }
  }

  Status Assignment() {
    // A continued value moves line on, so conversion errors report the line of the key.
    const int key_line = line;
    const std::size_t start = pos;
    while (!AtEnd() && IsNameChar(Peek())) ++pos;
    std::string_view name = text.substr(start, pos - start);
    if (name.empty()) {
      return Error(fmt::format("unexpected character {}", Quote(text.substr(pos, 1))));
    }
    if (!section) return Error(fmt::format("key {} outside any section", Quote(name)));
    const Key* key = nullptr;
    for (const auto& k : section->keys_) {
      if (Lower(k.name) == Lower(name)) key = &k;
    }
    if (!key) {
      return Error(fmt::format("unknown key {} in section {}", Quote(name), Quote(section->name_)));
    }
    const bool is_bool = std::holds_alternative<bool*>(key->target);
    SkipSpaces();
    // A bare boolean key means true, but "key =" passes an empty string to ParseBool and fails.
    if (AtEnd() || Peek() == '\n' || Peek() == '#' || Peek() == ';') {
      if (!is_bool) return Error(fmt::format("key {} needs a value", Quote(name)));
      values[key] = true;
      EndOfLine();
      return Ok();
    }
    if (Peek() != '=') return Error(fmt::format("expected '=' after key {}", Quote(name)));
    ++pos;
    auto v = Value();
    if (!v) return Fail(v.error());
    if (is_bool) {
      auto b = ParseBool(*v);
      if (!b) {
        return Fail(fmt::format("line {}: invalid boolean value {} for key {}", key_line, Quote(*v),
                                Quote(name)));
      }
      values[key] = *b;
    } else if (std::holds_alternative<std::int64_t*>(key->target)) {
      auto n = ParseInt(*v);
      if (!n) {
        return Fail(fmt::format("line {}: invalid integer value {} for key {}", key_line, Quote(*v),
                                Quote(name)));
      }
      values[key] = *n;
    } else {
      values[key] = std::move(*v);
    }
    // Value stopped at a newline or the end, so this succeeds and merely steps over the break.
    EndOfLine();
    return Ok();
  }

  Status Run() {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") pos = 3;
    while (!AtEnd()) {
      if (EndOfLine()) continue;
      Status st = Peek() == '[' ? Header() : Assignment();
      if (!st) return st;
    }
    // Assignment stored the alternative that matches each target's type, which std::get depends
    // on; a new target type needs its own branch there. Keys not in the text keep their variables'
    // earlier values.
    for (const auto& [key, value] : values) {
      std::visit(
          [&value](auto* target) { *target = std::get<std::remove_pointer_t<decltype(target)>>(value); },
          key->target);
    }
    return Ok();
  }
};

Status Read(std::string_view text, Schema& schema) {
  Reader r{text, schema};
  return r.Run();
}

Status ReadFile(const std::string& path, Schema& schema) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  // The temporary string lives until Read returns, as long as the Reader's view needs it.
  return Read(ss.str(), schema);
}

}  // namespace base::ini
