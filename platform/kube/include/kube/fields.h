// Field-by-field JSON codecs of typed records. A record names its members once, in wire order:
//
//   constexpr auto FieldsOf(std::type_identity<Spec>) {
//     return KUBE_FIELDS(Spec, source, driver).With(kube::runtime::kAlways, {"driver"});
//   }
//
// beside the record (it is found by argument-dependent lookup). EncodeFields writes the members
// in that order; DecodeFields reads them, throwing DecodeError that names the key of a member of
// the wrong type. A member's key is its name without a trailing underscore (namespace_). Its type
// gives its form:
//   std::string, int64_t, bool    left out when "", 0 or false; missing or null reads as that
//   std::optional<T>              left out when absent; missing or null reads as absent
//   std::optional<std::map<..>>   left out when absent or empty
//   std::map, std::vector<..>     left out when empty
//   Time                          always written, null when zero; an optional Time reads the
//                                 zero time as absent
//   Quantity                      its text; read from a text or a number
//   Json                          carried verbatim; written when it is a non-empty array
//   a record with FieldsOf        a nested object, always written; a missing one reads as empty
// Flags per member: kAlways writes it even when empty (an absent optional as null); kInline
// merges a record's members into the enclosing object; kKeepZeroTime reads the zero time into
// an optional Time as present (the API's time pointers).
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "kube/runtime.h"

namespace kube::runtime {

enum FieldFlag : unsigned { kAlways = 1, kInline = 2, kKeepZeroTime = 4 };

template <class R, class V>
struct Field {
  std::string_view key;
  V R::*member;
  unsigned flags = 0;

  constexpr Field(std::string_view name, V R::*m) : key(name), member(m) {
    if (!key.empty() && key.back() == '_') key.remove_suffix(1);
  }
};

template <class R, class... V>
struct Fields {
  std::tuple<Field<R, V>...> all;

  // Sets `flag` on the members named; a name that is no member's key does not compile.
  constexpr Fields With(unsigned flag, std::initializer_list<std::string_view> keys) const {
    Fields out = *this;
    for (std::string_view k : keys) {
      bool found = false;
      std::apply([&](auto&... f) { ((f.key == k ? (f.flags |= flag, found = true) : false), ...); }, out.all);
      if (!found) throw std::logic_error("no member has this key");
    }
    return out;
  }
};

template <class R, class... V>
constexpr Fields<R, V...> MakeFields(Field<R, V>... f) {
  return Fields<R, V...>{std::tuple<Field<R, V>...>{f...}};
}

template <class R>
concept Record = requires { FieldsOf(std::type_identity<R>{}); };

template <class R>
void EncodeFieldsInto(const R& r, Json& j);
template <class R>
void DecodeFieldsInto(const Json& j, R& r);

template <class R>
Json EncodeFields(const R& r) {
  Json j = Json::object();
  EncodeFieldsInto(r, j);
  return j;
}

template <class R>
R DecodeFields(const Json& j) {
  R r;
  DecodeFieldsInto(j, r);
  return r;
}

// How one member type is written and read: Empty (left out unless kAlways), Write, and Read of
// the member `key` of `j`.
template <class V>
struct Codec;

template <>
struct Codec<std::string> {
  static bool Empty(const std::string& v) { return v.empty(); }
  static Json Write(const std::string& v) { return v; }
  static std::string Read(const Json& j, std::string_view key, unsigned) { return GetString(j, key); }
};

template <>
struct Codec<bool> {
  static bool Empty(bool v) { return !v; }
  static Json Write(bool v) { return v; }
  static bool Read(const Json& j, std::string_view key, unsigned) { return GetOptBool(j, key).value_or(false); }
};

template <>
struct Codec<std::int64_t> {
  static bool Empty(std::int64_t v) { return v == 0; }
  static Json Write(std::int64_t v) { return v; }
  static std::int64_t Read(const Json& j, std::string_view key, unsigned) { return OptInt64(j, key).value_or(0); }
};

template <>
struct Codec<Time> {
  static bool Empty(const Time&) { return false; }
  static Json Write(const Time& t) { return EncodeTime(t); }
  static Time Read(const Json& j, std::string_view key, unsigned) {
    return DecodeOptionalTime(j, key).value_or(Time{});
  }
};

template <>
struct Codec<Quantity> {
  static bool Empty(const Quantity&) { return false; }
  static Json Write(const Quantity& q) { return q.String(); }
  static Quantity Read(const Json& j, std::string_view key, unsigned);
};

template <>
struct Codec<Json> {
  static bool Empty(const Json& v) { return !v.is_array() || v.empty(); }
  static Json Write(const Json& v) { return v; }
  static Json Read(const Json& j, std::string_view key, unsigned) {
    const Json* m = Member(j, key);
    return m != nullptr ? *m : Json();
  }
};

template <>
struct Codec<std::map<std::string, std::string>> {
  using Map = std::map<std::string, std::string>;
  static bool Empty(const Map& m) { return m.empty(); }
  static Json Write(const Map& m) { return m; }
  static Map Read(const Json& j, std::string_view key, unsigned);
};

template <>
struct Codec<std::vector<std::string>> {
  using List = std::vector<std::string>;
  static bool Empty(const List& v) { return v.empty(); }
  static Json Write(const List& v) { return v; }
  static List Read(const Json& j, std::string_view key, unsigned);
};

template <Record R>
struct Codec<R> {
  static bool Empty(const R&) { return false; }
  static Json Write(const R& r) { return EncodeFields(r); }
  static R Read(const Json& j, std::string_view key, unsigned) { return DecodeFields<R>(ObjectMember(j, key)); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool Empty(const std::optional<T>& v) {
    if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) return !v || v->empty();
    return !v;
  }
  static Json Write(const std::optional<T>& v) { return v ? Codec<T>::Write(*v) : Json(nullptr); }
  static std::optional<T> Read(const Json& j, std::string_view key, unsigned flags) {
    if (Member(j, key) == nullptr) return std::nullopt;
    T v = Codec<T>::Read(j, key, flags);
    if constexpr (std::is_same_v<T, Time>) {
      if (v.IsZero() && !(flags & kKeepZeroTime)) return std::nullopt;
    }
    return v;
  }
};

// Calls fn with each field of R, in order.
template <class R, class F>
void ForEachField(F&& fn) {
  static constexpr auto fields = FieldsOf(std::type_identity<R>{});
  std::apply([&](const auto&... f) { (fn(f), ...); }, fields.all);
}

template <class R>
void EncodeFieldsInto(const R& r, Json& j) {
  ForEachField<R>([&](const auto& f) {
    const auto& v = r.*f.member;
    using V = std::remove_cvref_t<decltype(v)>;
    if (f.flags & kInline) {
      if constexpr (Record<V>) EncodeFieldsInto(v, j);
    } else if ((f.flags & kAlways) || !Codec<V>::Empty(v)) {
      j[std::string(f.key)] = Codec<V>::Write(v);
    }
  });
}

template <class R>
void DecodeFieldsInto(const Json& j, R& r) {
  ForEachField<R>([&](const auto& f) {
    auto& v = r.*f.member;
    using V = std::remove_cvref_t<decltype(v)>;
    if (f.flags & kInline) {
      if constexpr (Record<V>) DecodeFieldsInto(j, v);
    } else {
      v = Codec<V>::Read(j, f.key, f.flags);
    }
  });
}

}  // namespace kube::runtime

// The fields of record R: KUBE_FIELDS(R, member, member, ...).
#define KUBE_FIELDS(R, ...) ::kube::runtime::MakeFields(KUBE_FIELDS_EXPAND(KUBE_FIELDS_EACH(R, __VA_ARGS__)))
#define KUBE_FIELDS_EACH(R, m, ...) \
  ::kube::runtime::Field(#m, &R::m) __VA_OPT__(, KUBE_FIELDS_AGAIN KUBE_FIELDS_PARENS(R, __VA_ARGS__))
#define KUBE_FIELDS_PARENS ()
#define KUBE_FIELDS_AGAIN() KUBE_FIELDS_EACH
#define KUBE_FIELDS_EXPAND(...) KUBE_FIELDS_EXPAND2(KUBE_FIELDS_EXPAND2(KUBE_FIELDS_EXPAND2(__VA_ARGS__)))
#define KUBE_FIELDS_EXPAND2(...) KUBE_FIELDS_EXPAND1(KUBE_FIELDS_EXPAND1(KUBE_FIELDS_EXPAND1(__VA_ARGS__)))
#define KUBE_FIELDS_EXPAND1(...) KUBE_FIELDS_EXPAND0(KUBE_FIELDS_EXPAND0(KUBE_FIELDS_EXPAND0(__VA_ARGS__)))
#define KUBE_FIELDS_EXPAND0(...) __VA_ARGS__

namespace kube {

constexpr auto FieldsOf(std::type_identity<ObjectReference>) {
  return KUBE_FIELDS(ObjectReference, kind, namespace_, name, uid, apiVersion, resourceVersion, fieldPath);
}

}  // namespace kube

namespace kube::runtime {

constexpr auto FieldsOf(std::type_identity<TypeMeta>) { return KUBE_FIELDS(TypeMeta, kind, apiVersion); }

constexpr auto FieldsOf(std::type_identity<ListMeta>) {
  return KUBE_FIELDS(ListMeta, selfLink, resourceVersion, continue_, remainingItemCount);
}

constexpr auto FieldsOf(std::type_identity<ObjectMeta>) {
  return KUBE_FIELDS(ObjectMeta, name, generateName, namespace_, selfLink, uid, resourceVersion, generation,
                     creationTimestamp, deletionTimestamp, deletionGracePeriodSeconds, labels, annotations,
                     ownerReferences, finalizers, managedFields)
      .With(kKeepZeroTime, {"deletionTimestamp"});
}

}  // namespace kube::runtime
