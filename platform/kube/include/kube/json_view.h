// Decoding typed records (kube/fields.h) straight from the fast reader's parsed document,
// without building a Json tree first. The result, and every error, is the one that decoding
// the tree of ParseJson gives; where a document could read otherwise (escaped code points,
// "-0", a repeated key in a string map, a document too large for the thread's reader) the
// reader declines and the caller takes the tree path.
#pragma once

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "kube/fields.h"

namespace kube {

using JsonElement = simdjson::dom::element;

// Parses `text` with the thread's reader into `*root`, valid until the thread's next parse.
// False when the tree path must decide: the reader refuses the text, or it is one that could
// read otherwise (see above).
bool ReadDocument(std::string_view text, JsonElement* root);
// The Json value of an element, as ParseJson builds it (throws NotExact where it cannot).
Json ToJson(JsonElement e);

namespace view {

[[noreturn]] inline void WrongType(std::string_view key, const char* want) {
  throw DecodeError(fmt::format("member \"{}\" is not {}", key, want));
}

// The member `key` of object `o` as the tree holds it (a repeated key: its last value); none
// when it is missing or null.
inline std::optional<JsonElement> Member(JsonElement o, std::string_view key) {
  std::optional<JsonElement> found;
  const simdjson::dom::object members = o.get_object().value_unsafe();
  for (auto field : members) {
    if (field.key == key) found = field.value;
  }
  if (found && found->is_null()) return std::nullopt;
  return found;
}

inline bool HasRepeatedKey(simdjson::dom::object o) {
  for (auto i = o.begin(); i != o.end(); ++i) {
    auto k = i;
    for (++k; k != o.end(); ++k)
      if (i.key() == k.key()) return true;
  }
  return false;
}

inline std::string_view String(JsonElement e) {
  const std::string_view s = e.get_string().value_unsafe();
  return s;
}

inline std::optional<std::string> OptString(JsonElement o, std::string_view key) {
  auto m = Member(o, key);
  if (!m) return std::nullopt;
  if (!m->is_string()) WrongType(key, "a string");
  return std::string(String(*m));
}

// An integer as the tree's signed reading gives it: unsigned values past the signed range wrap.
inline std::optional<std::int64_t> OptInt64(JsonElement o, std::string_view key) {
  auto m = Member(o, key);
  if (!m) return std::nullopt;
  switch (m->type()) {
    case simdjson::dom::element_type::INT64: return m->get_int64().value_unsafe();
    case simdjson::dom::element_type::UINT64:
      return static_cast<std::int64_t>(m->get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE: {
      const double v = m->get_double().value_unsafe();
      if (v == 0 && std::signbit(v)) throw NotExact{};  // "-0" is an integer to the tree
      break;
    }
    default: break;
  }
  throw DecodeError(fmt::format("{}: expected a 64-bit integer", key));
}

template <class R>
void DecodeFieldsInto(JsonElement o, R& r);

template <class V>
struct Codec;

template <>
struct Codec<std::string> {
  static std::string Read(JsonElement o, std::string_view key, unsigned) {
    return OptString(o, key).value_or("");
  }
};

template <>
struct Codec<bool> {
  static bool Read(JsonElement o, std::string_view key, unsigned) {
    auto m = Member(o, key);
    if (!m) return false;
    if (!m->is_bool()) WrongType(key, "a boolean");
    return m->get_bool().value_unsafe();
  }
};

template <>
struct Codec<std::int64_t> {
  static std::int64_t Read(JsonElement o, std::string_view key, unsigned) {
    return OptInt64(o, key).value_or(0);
  }
};

template <>
struct Codec<runtime::Time> {
  static runtime::Time Read(JsonElement o, std::string_view key, unsigned) {
    auto s = OptString(o, key);
    if (!s) return runtime::Time{};
    auto t = runtime::ParseRFC3339(*s);
    if (!t) throw DecodeError(fmt::format("{}: {}", key, t.error().Message()));
    return *t;  // the zero time reads as zero, as absent does
  }
};

template <>
struct Codec<runtime::Quantity> {
  static runtime::Quantity Read(JsonElement o, std::string_view key, unsigned) {
    auto q = Member(o, key);
    if (!q) return runtime::Quantity{};
    std::string text;
    if (q->is_string()) text = std::string(String(*q));
    else if (q->is_number()) text = ToJson(*q).dump();
    else throw DecodeError(fmt::format("{}: expected a quantity", key));
    auto parsed = runtime::Quantity::Parse(text);
    if (!parsed) throw DecodeError(fmt::format("{}: {}", key, parsed.error().Message()));
    return *parsed;
  }
};

template <>
struct Codec<Json> {
  static Json Read(JsonElement o, std::string_view key, unsigned) {
    auto m = Member(o, key);
    return m ? ToJson(*m) : Json();
  }
};

template <>
struct Codec<std::map<std::string, std::string>> {
  static std::map<std::string, std::string> Read(JsonElement o, std::string_view key, unsigned) {
    std::map<std::string, std::string> out;
    auto m = Member(o, key);
    if (!m) return out;
    if (!m->is_object()) throw DecodeError(fmt::format("{}: expected an object", key));
    // The tree keeps one member of a repeated key, in its first place, with its last value.
    const simdjson::dom::object members = m->get_object().value_unsafe();
    for (auto field : members) {
      if (!field.value.is_string()) {
        if (HasRepeatedKey(members)) throw NotExact{};
        throw DecodeError(fmt::format("{}.{}: expected a string", key, field.key));
      }
      if (!out.emplace(std::string(field.key), std::string(String(field.value))).second) throw NotExact{};
    }
    return out;
  }
};

template <>
struct Codec<std::vector<std::string>> {
  static std::vector<std::string> Read(JsonElement o, std::string_view key, unsigned) {
    std::vector<std::string> out;
    auto m = Member(o, key);
    if (!m) return out;
    if (!m->is_array()) throw DecodeError(fmt::format("{}: expected an array", key));
    const simdjson::dom::array items = m->get_array().value_unsafe();
    out.reserve(items.size());
    for (auto v : items) {
      if (!v.is_string()) throw DecodeError(fmt::format("{}: expected strings", key));
      out.emplace_back(String(v));
    }
    return out;
  }
};

template <runtime::Record R>
struct Codec<R> {
  static R Read(JsonElement o, std::string_view key, unsigned) {
    auto m = Member(o, key);
    if (!m) return runtime::DecodeFields<R>(Json::object());
    if (!m->is_object()) throw DecodeError(fmt::format("{}: expected an object", key));
    R r;
    DecodeFieldsInto(*m, r);
    return r;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::optional<T> Read(JsonElement o, std::string_view key, unsigned flags) {
    if (!Member(o, key)) return std::nullopt;
    T v = Codec<T>::Read(o, key, flags);
    if constexpr (std::is_same_v<T, runtime::Time>) {
      if (v.IsZero() && !(flags & runtime::kKeepZeroTime)) return std::nullopt;
    }
    return v;
  }
};

// As runtime::DecodeFieldsInto, from the object `o`.
template <class R>
void DecodeFieldsInto(JsonElement o, R& r) {
  runtime::ForEachField<R>([&](const auto& f) {
    auto& v = r.*f.member;
    using V = std::remove_cvref_t<decltype(v)>;
    if (f.flags & runtime::kInline) {
      if constexpr (runtime::Record<V>) DecodeFieldsInto(o, v);
    } else {
      v = Codec<V>::Read(o, f.key, f.flags);
    }
  });
}

}  // namespace view
}  // namespace kube
