// Decoding typed records (kube/fields.h) straight from the fast reader's parsed document,
// without building a Json tree first. The result, and every error, is the one that decoding
// the tree of ParseJson gives; where a document could read otherwise (escaped code points,
// "-0", a repeated key in a string map, a document too large for the thread's reader) the
// reader declines and the caller takes the tree path.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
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

// The members of an object element, the items of an array element: views of the document,
// held by value (a reference into get_object()'s result would outlive it).
inline simdjson::dom::object Members(JsonElement e) { return e.get_object().value_unsafe(); }
inline simdjson::dom::array Items(JsonElement e) { return e.get_array().value_unsafe(); }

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
inline std::int64_t Int64(JsonElement m, std::string_view key) {
  switch (m.type()) {
    case simdjson::dom::element_type::INT64: return m.get_int64().value_unsafe();
    case simdjson::dom::element_type::UINT64: return static_cast<std::int64_t>(m.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE: {
      const double v = m.get_double().value_unsafe();
      if (v == 0 && std::signbit(v)) throw NotExact{};  // "-0" is an integer to the tree
      break;
    }
    default: break;
  }
  throw DecodeError(fmt::format("{}: expected a 64-bit integer", key));
}

inline std::optional<std::int64_t> OptInt64(JsonElement o, std::string_view key) {
  auto m = Member(o, key);
  if (!m) return std::nullopt;
  return Int64(*m, key);
}

template <class R>
void DecodeFieldsInto(JsonElement o, R& r);

// How one member type is read: Read(m, key, flags) with `m` the member's value (nullptr when it
// is missing or null) and `key` its name for errors.
template <class V>
struct Codec;

template <>
struct Codec<std::string> {
  static std::string Read(const JsonElement* m, std::string_view key, unsigned) {
    if (!m) return std::string();
    if (!m->is_string()) WrongType(key, "a string");
    return std::string(String(*m));
  }
};

template <>
struct Codec<bool> {
  static bool Read(const JsonElement* m, std::string_view key, unsigned) {
    if (!m) return false;
    if (!m->is_bool()) WrongType(key, "a boolean");
    return m->get_bool().value_unsafe();
  }
};

template <>
struct Codec<std::int64_t> {
  static std::int64_t Read(const JsonElement* m, std::string_view key, unsigned) { return m ? Int64(*m, key) : 0; }
};

template <>
struct Codec<runtime::Time> {
  static runtime::Time Read(const JsonElement* m, std::string_view key, unsigned) {
    if (!m) return runtime::Time{};
    if (!m->is_string()) WrongType(key, "a string");
    auto t = runtime::ParseRFC3339(String(*m));
    if (!t) throw DecodeError(fmt::format("{}: {}", key, t.error().Message()));
    return *t;  // the zero time reads as zero, as absent does
  }
};

template <>
struct Codec<runtime::Quantity> {
  static runtime::Quantity Read(const JsonElement* q, std::string_view key, unsigned) {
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
  static Json Read(const JsonElement* m, std::string_view, unsigned) { return m ? ToJson(*m) : Json(); }
};

template <>
struct Codec<std::map<std::string, std::string>> {
  static std::map<std::string, std::string> Read(const JsonElement* m, std::string_view key, unsigned) {
    std::map<std::string, std::string> out;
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
  static std::vector<std::string> Read(const JsonElement* m, std::string_view key, unsigned) {
    std::vector<std::string> out;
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
  static R Read(const JsonElement* m, std::string_view key, unsigned) {
    if (!m) return runtime::DecodeFields<R>(Json::object());
    if (!m->is_object()) throw DecodeError(fmt::format("{}: expected an object", key));
    R r;
    DecodeFieldsInto(*m, r);
    return r;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::optional<T> Read(const JsonElement* m, std::string_view key, unsigned flags) {
    if (!m) return std::nullopt;
    T v = Codec<T>::Read(m, key, flags);
    if constexpr (std::is_same_v<T, runtime::Time>) {
      if (v.IsZero() && !(flags & runtime::kKeepZeroTime)) return std::nullopt;
    }
    return v;
  }
};

// A key's length and outer bytes, compared before its text.
constexpr std::uint32_t KeyTag(std::string_view k) {
  if (k.empty()) return 0;
  return static_cast<std::uint32_t>(k.size()) << 16 | static_cast<std::uint32_t>(static_cast<unsigned char>(k.front())) << 8 |
         static_cast<unsigned char>(k.back());
}

// The members of `o` that the keys of R's fields name, found in one pass over `o`: a repeated
// key gives its last value, a null one nullptr.
template <class R>
struct Found {
  static constexpr auto kFields = FieldsOf(std::type_identity<R>{});
  static constexpr std::size_t N = std::tuple_size_v<decltype(kFields.all)>;
  static constexpr auto kKeys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, N>{f.key...}; }, kFields.all);
  static constexpr auto kTags = std::apply(
      [](const auto&... f) { return std::array<std::uint32_t, N>{KeyTag(f.key)...}; }, kFields.all);

  JsonElement value[N];
  bool present[N] = {};

  explicit Found(JsonElement o) {
    // Members mostly come in one order: the search starts after the last key found.
    std::size_t next = 0;
    for (auto field : Members(o)) {
      const std::uint32_t tag = KeyTag(field.key);
      for (std::size_t k = 0, i = next; k < N; ++k, i = i + 1 == N ? 0 : i + 1) {
        if (kTags[i] == tag && kKeys[i] == field.key) {
          value[i] = field.value;
          present[i] = true;
          next = i + 1 == N ? 0 : i + 1;
          break;
        }
      }
    }
  }
  const JsonElement* At(std::size_t i) const { return present[i] && !value[i].is_null() ? &value[i] : nullptr; }
};

// As runtime::DecodeFieldsInto, from the object `o`.
template <class R>
void DecodeFieldsInto(JsonElement o, R& r) {
  const Found<R> found(o);
  std::size_t i = 0;
  runtime::ForEachField<R>([&](const auto& f) {
    const std::size_t at = i++;
    auto& v = r.*f.member;
    using V = std::remove_cvref_t<decltype(v)>;
    if (f.flags & runtime::kInline) {
      if constexpr (runtime::Record<V>) DecodeFieldsInto(o, v);
    } else {
      v = Codec<V>::Read(found.At(at), f.key, f.flags);
    }
  });
}

}  // namespace view
}  // namespace kube
