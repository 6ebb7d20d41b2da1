/*
 * Turns a record's typed parameters into the flat key and value pairs of a URL query. Values enter
 * through setValue_, which checks the key and the held type against the record's metadata before
 * storing them in p. toURLValues later walks p, looks up the metadata again and lets EncodeParam
 * write one or several pairs per value. Maps and lists of maps are flattened into indexed keys
 * such as name[0].attr.
 */
#include "ombrix/params.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace ombrix {

const char* ParamTypeName(ParamType t) {
  switch (t) {
    case ParamType::kString: return "string";
    case ParamType::kBool: return "bool";
    case ParamType::kInt: return "int";
    case ParamType::kInt64: return "int64";
    case ParamType::kFloat64: return "float64";
    case ParamType::kStringList: return "stringList";
    case ParamType::kMap: return "map";
    case ParamType::kMapList: return "mapList";
    case ParamType::kUuid: return "uuid";
  }
  return "?";
}

const char* MapSchemeName(MapScheme s) {
  switch (s) {
    case MapScheme::kNone: return "";
    case MapScheme::KeyValueMap: return "KeyValueMap";
    case MapScheme::IndexedMap: return "IndexedMap";
    case MapScheme::FirstIndexMap: return "FirstIndexMap";
    case MapScheme::PairMap: return "PairMap";
    case MapScheme::MapList: return "MapList";
  }
  return "?";
}

namespace detail {

// Linear scan; the result points into `params`, and null means the key is unknown.
const ParamMeta* ParamsMeta::Find(std::string_view key) const {
  for (const auto& m : params) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

std::string FormatFloat64(double v) {
  // Settled before to_chars, which would spell these values "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Fixed notation writes out every zero: 1e21 takes 22 characters, and the smallest doubles need
  // over 320, so 512 holds any double.
  char buf[512];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, p);
}

namespace {

std::string Indexed(std::string_view name, std::size_t i, std::string_view attr) {
  return fmt::format("{}[{}].{}", name, i, attr);
}

// For key "tags" and the map {a:1, b:2}, KeyValueMap gives tags[0].key=a, tags[0].value=1,
// tags[1].key=b, tags[1].value=2; IndexedMap gives tags[0].a=1, tags[1].b=2; FirstIndexMap gives
// tags[0].a=1, tags[0].b=2. PairMap works like KeyValueMap with the attribute names taken from the
// metadata. An empty map writes nothing.
void EncodeMap(const ParamMeta& m, const StringMap& mp, Values& out) {
  std::size_t i = 0;
  for (const auto& [k, v] : mp) {  // ascending byte order of the keys
    switch (m.scheme) {
      case MapScheme::KeyValueMap:
        SetValue(out, Indexed(m.key, i, "key"), k);
        SetValue(out, Indexed(m.key, i, "value"), v);
        break;
      case MapScheme::IndexedMap:
        SetValue(out, Indexed(m.key, i, k), v);
        break;
      case MapScheme::FirstIndexMap:
        SetValue(out, Indexed(m.key, 0, k), v);
        break;
      case MapScheme::PairMap:
        SetValue(out, Indexed(m.key, i, m.pairA), k);
        SetValue(out, Indexed(m.key, i, m.pairB), v);
        break;
      case MapScheme::MapList:
      case MapScheme::kNone:
        SetValue(out, Indexed(m.key, i, k), v);
        break;
    }
    ++i;
  }
}

}  // namespace

// The form follows the alternative `v` holds, not m.type; m.scheme matters for a single map only.
void EncodeParam(const ParamMeta& m, const ParamValue& v, Values& out) {
  std::string key(m.key);
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          SetValue(out, key, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          SetValue(out, key, x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          SetValue(out, key, std::to_string(x));
        } else if constexpr (std::is_same_v<T, double>) {
          SetValue(out, key, FormatFloat64(x));
        } else if constexpr (std::is_same_v<T, StringList>) {
          // {"a", "b"} becomes "a,b"; an empty list still sets its key, to an empty text.
          std::string joined;
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) joined.push_back(',');
            joined += x[i];
          }
          SetValue(out, key, std::move(joined));
        } else if constexpr (std::is_same_v<T, StringMap>) {
          EncodeMap(m, x, out);
        } else if constexpr (std::is_same_v<T, StringMapList>) {
          // The index counts maps, not entries: [{a:1, b:2}, {a:3}] gives [0].a=1, [0].b=2,
          // [1].a=3. An empty map writes nothing but still uses up its index.
          for (std::size_t i = 0; i < x.size(); ++i) {
            for (const auto& [k, val] : x[i]) SetValue(out, Indexed(m.key, i, k), val);
          }
        } else if constexpr (std::is_same_v<T, UUID>) {
          SetValue(out, key, x.String());
        }
      },
      v);
}

}  // namespace detail

Values ParamsBase::toURLValues() const {
  Values out;
  const auto& meta = meta_();
  // A record's own encoder replaces the generic walk below entirely.
  if (meta.encode) {
    meta.encode(*this, out);
    return out;
  }
  for (const auto& [k, v] : p) {
    if (const auto* m = meta.Find(k)) detail::EncodeParam(*m, v, out);
  }
  return out;
}

namespace {

bool TypeMatches(ParamType t, const ParamValue& v) {
  switch (t) {
    case ParamType::kString: return std::holds_alternative<std::string>(v);
    case ParamType::kBool: return std::holds_alternative<bool>(v);
    // Both integer types are held as int64_t, so the width is not checked here.
    case ParamType::kInt:
    case ParamType::kInt64: return std::holds_alternative<std::int64_t>(v);
    case ParamType::kFloat64: return std::holds_alternative<double>(v);
    case ParamType::kStringList: return std::holds_alternative<StringList>(v);
    case ParamType::kMap: return std::holds_alternative<StringMap>(v);
    case ParamType::kMapList: return std::holds_alternative<StringMapList>(v);
    case ParamType::kUuid: return std::holds_alternative<UUID>(v);
  }
  return false;
}

}  // namespace

// On failure p stays as it was. Nothing is converted: an integer offered for a float64 parameter
// is refused.
base::Status ParamsBase::setValue_(std::string_view key, ParamValue v) {
  const auto* m = meta_().Find(key);
  if (!m) return base::Fail(fmt::format("{} has no parameter {}", meta_().record, key));
  if (!TypeMatches(m->type, v)) {
    return base::Fail(fmt::format("{}: parameter {} is of type {}", meta_().record, key,
                                  ParamTypeName(m->type)));
  }
  // Setting a key again replaces its earlier value.
  p.insert_or_assign(std::string(key), std::move(v));
  return base::Ok();
}

// Points into p, without a metadata lookup: null means not set, whether or not the record knows
// the key.
const ParamValue* ParamsBase::value_(std::string_view key) const {
  auto it = p.find(key);
  return it == p.end() ? nullptr : &it->second;
}

}  // namespace ombrix
