// Parameter records: typed values under API parameter names, and their query encoding.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ombrix/decode.h"
#include "ombrix/values.h"

namespace ombrix {

using StringList = std::vector<std::string>;
using StringMapList = std::vector<StringMap>;

// How a text map parameter is written as query parameters.
enum class MapScheme : std::uint8_t { kNone, KeyValueMap, IndexedMap, FirstIndexMap, PairMap, MapList };

enum class ParamType : std::uint8_t { kString, kBool, kInt, kInt64, kFloat64, kStringList, kMap, kMapList, kUuid };

const char* ParamTypeName(ParamType t);
const char* MapSchemeName(MapScheme s);

// One stored value; int and int64 are both std::int64_t.
using ParamValue =
    std::variant<std::string, bool, std::int64_t, double, StringList, StringMap, StringMapList, UUID>;

class ParamsBase;

namespace detail {

struct ParamMeta {
  std::string_view key;
  ParamType type;
  MapScheme scheme = MapScheme::kNone;
  std::string_view pairA = {};  // PairMap attribute words
  std::string_view pairB = {};
  bool required = false;
  std::string_view accessor = {};  // Set/Get/Reset suffix
};

struct ParamsMeta {
  std::string_view record;
  std::span<const ParamMeta> params;
  // A hand-written encoder in place of the generic one, or null.
  void (*encode)(const ParamsBase&, Values&) = nullptr;
  const ParamMeta* Find(std::string_view key) const;
};

// Appends the query parameters of `key` = `v` by the declared type and scheme of `m`.
void EncodeParam(const ParamMeta& m, const ParamValue& v, Values& out);

// Plain-decimal shortest round-trip text of a double ("0.1", "1e21" as 1 and 21 zeros).
std::string FormatFloat64(double v);

}  // namespace detail

// The parameter records of every command derive from this.
class ParamsBase {
 public:
  virtual ~ParamsBase() = default;
  virtual const detail::ParamsMeta& meta_() const = 0;

  // The query parameters of the record (one value per name; order carries no meaning).
  Values toURLValues() const;

  // Untyped access for tables, tests and options. setValue_ checks the declared type.
  base::Status setValue_(std::string_view key, ParamValue v);
  const ParamValue* value_(std::string_view key) const;
  bool has_(std::string_view key) const { return value_(key) != nullptr; }
  const std::map<std::string, ParamValue, std::less<>>& values_() const { return p; }

 protected:
  template <class T>
  void set_(std::string_view key, T v) {
    p.insert_or_assign(std::string(key), ParamValue(std::move(v)));
  }
  template <class T>
  std::pair<T, bool> get_(std::string_view key) const {
    auto it = p.find(key);
    if (it == p.end()) return {T{}, false};
    if (const T* v = std::get_if<T>(&it->second)) return {*v, true};
    return {T{}, false};
  }
  void reset_(std::string_view key) {
    if (auto it = p.find(key); it != p.end()) p.erase(it);
  }
  void add_(std::string_view key, StringMap m) {
    auto it = p.find(key);
    if (it == p.end()) it = p.emplace(std::string(key), StringMapList{}).first;
    std::get<StringMapList>(it->second).push_back(std::move(m));
  }

  std::map<std::string, ParamValue, std::less<>> p;
};

// Every parameter record with a text parameter `projectid`.
class ProjectIDSetter {
 public:
  virtual ~ProjectIDSetter() = default;
  virtual void SetProjectid(std::string v) = 0;
};

}  // namespace ombrix
