// Typed API objects beside the raw-JSON records of kube/meta.h: whole-second times, resource
// quantities, type and object metadata that round-trip through their own codecs, the generic
// object view and a kind registry. Typed layers of other API groups build on these.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "kube/meta.h"

namespace kube::runtime {

using kube::DecodeError;
using kube::DecodeObjectReference;
using kube::EncodeObjectReference;
using kube::GetOptBool;
using kube::GetOptString;
using kube::GetString;
using kube::Json;
using kube::Member;
using kube::ObjectReference;

// A point in time to the whole second (the wire form carries no fractions). The zero time is
// 0001-01-01T00:00:00Z, as in the cluster API, and means unset.
struct Time {
  static constexpr std::int64_t kZeroSeconds = -62135596800;
  std::int64_t seconds = kZeroSeconds;  // since the Unix epoch, UTC

  bool IsZero() const { return seconds == kZeroSeconds; }
  static Time Unix(std::int64_t secs) { return Time{secs}; }
  // Nanoseconds since the epoch, rounded down to the second.
  static Time FromUnixNanos(std::int64_t nanos);
  friend bool operator==(const Time&, const Time&) = default;
};

// RFC 3339 text in UTC ("2006-01-02T15:04:05Z").
std::string FormatRFC3339(const Time& t);
// Accepts RFC 3339 with optional fractions and a "Z" or numeric offset.
base::Result<Time> ParseRFC3339(std::string_view text);

// A resource quantity. Sizes that tarnwick writes are whole numbers of bytes in the binary
// form (1073741824 -> "1Gi"); quantities read from the server keep their text.
class Quantity {
 public:
  enum class Format { BinarySI, DecimalSI };

  Quantity() = default;
  Quantity(std::int64_t value, Format format) : value_(value), format_(format) {}
  static base::Result<Quantity> Parse(std::string_view text);

  // The value rounded towards zero to a whole unit.
  std::int64_t Value() const { return value_; }
  bool IsZero() const { return value_ == 0 && exact_; }
  int Sign() const { return value_ > 0 ? 1 : (value_ < 0 ? -1 : (exact_ ? 0 : fracSign_)); }
  // Canonical text.
  std::string String() const;
  friend bool operator==(const Quantity& a, const Quantity& b) {
    return a.value_ == b.value_ && a.exact_ == b.exact_ && a.raw_ == b.raw_;
  }

 private:
  std::int64_t value_ = 0;
  Format format_ = Format::DecimalSI;
  bool exact_ = true;       // false when the parsed text was not a whole number
  int fracSign_ = 0;        // sign of a non-whole value whose whole part is zero
  std::string raw_;         // original text of a non-whole quantity
};

struct TypeMeta {
  std::string kind;
  std::string apiVersion;
  friend bool operator==(const TypeMeta&, const TypeMeta&) = default;
};

struct GroupVersion {
  std::string group;
  std::string version;
  // "group/version", or the version alone for the core group.
  std::string String() const;
  friend auto operator<=>(const GroupVersion&, const GroupVersion&) = default;
};

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;
  friend auto operator<=>(const GroupVersionKind&, const GroupVersionKind&) = default;
};

struct GroupResource {
  std::string group;
  std::string resource;
  // "resource.group", or the resource alone for the core group.
  std::string String() const;
};

// Reads group, version and kind from `apiVersion` and `kind`.
GroupVersionKind GroupVersionKindOf(const TypeMeta& t);
// Writes `apiVersion` as "group/version" (or the version alone), both fields empty when all
// three parts are.
void SetGroupVersionKind(TypeMeta& t, const GroupVersionKind& gvk);

struct ObjectMeta {
  std::string name;
  std::string generateName;
  std::string namespace_;
  std::string selfLink;
  std::string uid;
  std::string resourceVersion;
  std::int64_t generation = 0;
  Time creationTimestamp;
  std::optional<Time> deletionTimestamp;
  std::optional<std::int64_t> deletionGracePeriodSeconds;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  Json ownerReferences;  // array or null; carried through unchanged
  std::vector<std::string> finalizers;
  Json managedFields;  // array or null; carried through unchanged
  friend bool operator==(const ObjectMeta&, const ObjectMeta&) = default;
};

struct ListMeta {
  std::string selfLink;
  std::string resourceVersion;
  std::string continue_;
  std::optional<std::int64_t> remainingItemCount;
  friend bool operator==(const ListMeta&, const ListMeta&) = default;
};

// The generic view of an API object or list.
class Object {
 public:
  virtual ~Object() = default;
  virtual TypeMeta& GetObjectKind() = 0;
  virtual const TypeMeta& GetObjectKind() const = 0;
  // Object metadata, or nullptr for a list kind.
  virtual ObjectMeta* GetObjectMeta() { return nullptr; }
  virtual const ObjectMeta* GetObjectMeta() const { return nullptr; }
  // List metadata, or nullptr for an object kind.
  virtual ListMeta* GetListMeta() { return nullptr; }
  virtual const ListMeta* GetListMeta() const { return nullptr; }
  virtual std::unique_ptr<Object> DeepCopyObject() const = 0;
  // The dynamic type, the key the scheme files kinds under.
  std::type_index Type() const { return typeid(*this); }
};

// Maps record types to kinds of a group version and back.
class Scheme {
 public:
  void AddKnownType(const GroupVersion& gv, const std::string& kind, std::type_index type);
  // A kind known by name only (watch events, options, status, discovery).
  void AddKnownKind(const GroupVersion& gv, const std::string& kind);
  // The kind a record type is registered as.
  base::Result<GroupVersionKind> ObjectKind(std::type_index type) const;
  bool Recognizes(const GroupVersionKind& gvk) const;

 private:
  std::map<std::type_index, GroupVersionKind> kinds_;
  std::set<GroupVersionKind> known_;
};

// A reference to `obj`; kind and apiVersion come from the object, or from the scheme when the
// object carries them empty.
base::Result<ObjectReference> GetReference(const Scheme& scheme, const Object& obj);

// The platform's key of an object: "namespace/name", or the name for a cluster-scoped one.
std::string MetaNamespaceKey(const ObjectMeta& m);

// JSON codecs of the records above. Decoders throw DecodeError (caught by the callers that
// return results); encoders never fail. Object references use kube/meta.h's codec.
Json EncodeTime(const Time& t);
std::optional<Time> DecodeOptionalTime(const Json& j, std::string_view key);
Json EncodeObjectMeta(const ObjectMeta& m);
ObjectMeta DecodeObjectMeta(const Json& j);
Json EncodeListMeta(const ListMeta& m);
ListMeta DecodeListMeta(const Json& j);

// Decoding helpers beside kube/meta.h's: a missing key or null gives nullopt (or {}); a value
// of the wrong type throws. OptInt64 takes whole numbers only, unsigned ones when they fit.
std::optional<std::int64_t> OptInt64(const Json& j, std::string_view key);
const Json& ObjectMember(const Json& j, std::string_view key);

}  // namespace kube::runtime
