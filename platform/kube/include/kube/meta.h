// Object metadata, time stamps, references and the description of a resource, shared by all
// typed records. An object type T fits the generic machinery (clients, caches, informers)
// when it satisfies `kube::Object` below.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kube {

using Json = nlohmann::ordered_json;
using WallTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC to the second ("2006-01-02T15:04:05Z").
std::string FormatTime(WallTime t);
// RFC 3339 in UTC with microseconds ("2006-01-02T15:04:05.000000Z"), as Leases carry it.
std::string FormatMicroTime(WallTime t);
// Accepts RFC 3339 with optional fractions and "Z" or a numeric offset.
base::Result<WallTime> ParseTime(std::string_view text);

// What the client needs to address a kind: group ("" for core), version, plural resource
// name, kind and whether objects live in namespaces.
struct ResourceInfo {
  std::string group;
  std::string version;
  std::string resource;
  std::string kind;
  bool namespaced = true;

  // "v1" or "group/version".
  std::string ApiVersion() const { return group.empty() ? version : group + "/" + version; }
  // "/api/v1" or "/apis/group/version".
  std::string ApiPrefix() const {
    return group.empty() ? "/api/" + version : "/apis/" + group + "/" + version;
  }
};

struct OwnerReference {
  std::string apiVersion;
  std::string kind;
  std::string name;
  std::string uid;
  std::optional<bool> controller;
  std::optional<bool> blockOwnerDeletion;
  friend bool operator==(const OwnerReference&, const OwnerReference&) = default;
};

struct ObjectMeta {
  std::string name;
  std::string generateName;
  std::string namespace_;
  std::string uid;
  std::string resourceVersion;
  std::int64_t generation = 0;
  std::optional<std::string> creationTimestamp;  // RFC 3339 as sent
  std::optional<std::string> deletionTimestamp;
  std::optional<std::int64_t> deletionGracePeriodSeconds;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::vector<std::string> finalizers;
  std::vector<OwnerReference> ownerReferences;
  friend bool operator==(const ObjectMeta&, const ObjectMeta&) = default;
};

struct ListMeta {
  std::string resourceVersion;
  std::string continue_;
  std::optional<std::int64_t> remainingItemCount;
};

struct ObjectReference {
  std::string kind;
  std::string namespace_;
  std::string name;
  std::string uid;
  std::string apiVersion;
  std::string resourceVersion;
  std::string fieldPath;
  friend bool operator==(const ObjectReference&, const ObjectReference&) = default;
};

// Decoders throw DecodeError on a member of the wrong JSON type; the generic code catches it
// at its boundary and turns it into an error value.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Thrown by a decoder that reads a parsed document in place (kube/json_view.h) where the Json
// tree could read otherwise; the caller takes the tree path instead.
struct NotExact {};

ObjectMeta DecodeObjectMeta(const Json& j);
// Writes the metadata members into `j["metadata"]`, keeping members it does not know.
void EncodeObjectMeta(const ObjectMeta& m, Json& j);
ListMeta DecodeListMeta(const Json& j);
// Through the field codec of kube/fields.h, as the typed records that hold references.
ObjectReference DecodeObjectReference(const Json& j);
Json EncodeObjectReference(const ObjectReference& r);

// JSON text from the server, as a discarded value when it is not JSON or nests deeper than
// kMaxJsonDepth (decoding copies objects recursively; no API object comes near the limit).
inline constexpr int kMaxJsonDepth = 1000;

// Follows the nesting of a JSON text one byte at a time; texts and their escapes are skipped.
struct JsonNesting {
  int depth = 0;
  bool in_string = false, escape = false;
  // The change of depth that `c` makes: +1 for an opening bracket, -1 for a closing one, else 0.
  int Step(char c) {
    if (in_string) {
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == '"') in_string = false;
      return 0;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') return ++depth, 1;
    else if (c == '}' || c == ']') return --depth, -1;
    return 0;
  }
};
Json ParseJson(std::string_view text);

// Small decoding helpers: a missing or null member gives the default / nullopt; a member of
// the wrong type throws DecodeError naming the key.
const Json* Member(const Json& j, std::string_view key);
std::string GetString(const Json& j, std::string_view key);
std::optional<std::string> GetOptString(const Json& j, std::string_view key);
std::int64_t GetInt(const Json& j, std::string_view key);
std::optional<std::int64_t> GetOptInt(const Json& j, std::string_view key);
std::optional<bool> GetOptBool(const Json& j, std::string_view key);
std::map<std::string, std::string> GetStringMap(const Json& j, std::string_view key);
std::vector<std::string> GetStringList(const Json& j, std::string_view key);
// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d);
// Sets or, for nullopt / empty, removes a member.
void SetOpt(Json& j, std::string_view key, const std::optional<std::string>& v);
void SetOpt(Json& j, std::string_view key, const std::optional<std::int64_t>& v);
void SetOpt(Json& j, std::string_view key, const std::optional<bool>& v);
void SetNonEmpty(Json& j, std::string_view key, const std::string& v);
void SetMap(Json& j, std::string_view key, const std::map<std::string, std::string>& m);
void SetList(Json& j, std::string_view key, const std::vector<std::string>& v);

// An API object type usable by the generic client and cache machinery:
//   T::Info()          the resource description
//   T::Decode(json)    the record (throws DecodeError on bad members)
//   t.Encode()         the JSON form, starting from the raw JSON the record was decoded from
//   t.meta             its ObjectMeta
template <class T>
concept Object = requires(const T& t, const Json& j) {
  { T::Info() } -> std::convertible_to<const ResourceInfo&>;
  { T::Decode(j) } -> std::same_as<T>;
  { t.Encode() } -> std::same_as<Json>;
  { t.meta } -> std::convertible_to<const ObjectMeta&>;
};

// Decodes with errors as values; a record that keeps its JSON takes an rvalue's without a copy.
template <Object T, class J>
  requires std::same_as<std::remove_cvref_t<J>, Json>
base::Result<T> DecodeObject(J&& j) {
  try {
    if (!j.is_object()) return base::Fail("object is not a JSON object");
    return T::Decode(std::forward<J>(j));
  } catch (const std::exception& e) {
    return base::Fail(std::string("cannot decode ") + T::Info().kind + ": " + e.what());
  }
}

// "namespace/name", or the name for an object without namespace.
std::string MetaNamespaceKey(const ObjectMeta& m);
// Splits a key made by MetaNamespaceKey.
base::Result<std::pair<std::string, std::string>> SplitMetaNamespaceKey(std::string_view key);

// A reference to `obj` for events and owner links.
template <Object T>
ObjectReference GetReference(const T& obj) {
  const ResourceInfo& info = T::Info();
  return ObjectReference{info.kind, obj.meta.namespace_, obj.meta.name, obj.meta.uid,
                         info.ApiVersion(), obj.meta.resourceVersion, ""};
}

// Objects shared out of caches are immutable; writes work on a copy.
template <class T>
using Shared = std::shared_ptr<const T>;
template <class T>
T DeepCopy(const Shared<T>& p) {
  return *p;
}

}  // namespace kube
