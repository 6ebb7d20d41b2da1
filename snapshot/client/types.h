// The volume-snapshot API objects of snapshot.storage.k8s.io/v1. Optional members are
// std::optional: absent and present-but-empty stay distinct. Copies share nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "snapshot/client/register.h"

namespace tarnwick::v1 {

using meta::ListMeta;
using meta::ObjectMeta;
using meta::ObjectReference;
using meta::Quantity;
using meta::Time;
using meta::TypeMeta;

using DeletionPolicy = std::string;
// DeletionPolicy is an alias of std::string, so the compiler accepts any other text as well. Both
// constants are plain pointers: compare them against a DeletionPolicy, because == between two
// pointers compares addresses, not text.
inline constexpr const char* VolumeSnapshotContentDelete = "Delete";
inline constexpr const char* VolumeSnapshotContentRetain = "Retain";

// Copy helpers shared by every record: a copy of a null record is no record.
template <class T>
std::unique_ptr<T> DeepCopy(const T* in) {
  if (in == nullptr) return nullptr;
  // This calls the member function of the record, so T needs a const DeepCopy whose result
  // converts to std::unique_ptr<T>. The members dereference this and rely on the null check above.
  return in->DeepCopy();
}

struct VolumeSnapshotError {
  std::optional<Time> time;
  std::optional<std::string> message;

  // Plain assignment is enough for a deep copy here and in the records below because the members
  // hold their values directly. A raw or shared pointer added as a member would make copies share
  // state and would need handling of its own.
  void DeepCopyInto(VolumeSnapshotError* out) const { *out = *this; }
  std::unique_ptr<VolumeSnapshotError> DeepCopy() const {
    return std::make_unique<VolumeSnapshotError>(*this);
  }
  // The defaulted comparison picks up new members by itself. An absent optional never equals a
  // present one, so a missing message and an empty message make two errors differ.
  friend bool operator==(const VolumeSnapshotError&, const VolumeSnapshotError&) = default;
};

// The two members are independent optionals, so the type can also hold neither or both. Readers
// have to test each one before using its value.
struct VolumeSnapshotSource {
  std::optional<std::string> persistentVolumeClaimName;
  std::optional<std::string> volumeSnapshotContentName;

  void DeepCopyInto(VolumeSnapshotSource* out) const { *out = *this; }
  std::unique_ptr<VolumeSnapshotSource> DeepCopy() const {
    return std::make_unique<VolumeSnapshotSource>(*this);
  }
  friend bool operator==(const VolumeSnapshotSource&, const VolumeSnapshotSource&) = default;
};

struct VolumeSnapshotSpec {
  VolumeSnapshotSource source;
  std::optional<std::string> volumeSnapshotClassName;

  void DeepCopyInto(VolumeSnapshotSpec* out) const { *out = *this; }
  std::unique_ptr<VolumeSnapshotSpec> DeepCopy() const {
    return std::make_unique<VolumeSnapshotSpec>(*this);
  }
  friend bool operator==(const VolumeSnapshotSpec&, const VolumeSnapshotSpec&) = default;
};

struct VolumeSnapshotStatus {
  std::optional<std::string> boundVolumeSnapshotContentName;
  std::optional<Time> creationTime;
  // This has three states: absent, false and true. Testing the optional itself only tells whether
  // a value is present, so a status holding false passes such a test; dereference it to get the
  // answer.
  std::optional<bool> readyToUse;
  std::optional<Quantity> restoreSize;
  std::optional<VolumeSnapshotError> error;
  std::optional<std::string> volumeGroupSnapshotName;

  void DeepCopyInto(VolumeSnapshotStatus* out) const { *out = *this; }
  std::unique_ptr<VolumeSnapshotStatus> DeepCopy() const {
    return std::make_unique<VolumeSnapshotStatus>(*this);
  }
  friend bool operator==(const VolumeSnapshotStatus&, const VolumeSnapshotStatus&) = default;
};

// Generic code reaches this object through meta::Object, where the overrides below expose the
// members, while typed code uses the members directly. A snapshot without a status is a valid
// value, so check status before reading through it.
class VolumeSnapshot : public meta::Object {
 public:
  TypeMeta typeMeta;
  ObjectMeta metadata;
  VolumeSnapshotSpec spec;
  std::optional<VolumeSnapshotStatus> status;

  TypeMeta& GetObjectKind() override { return typeMeta; }
  const TypeMeta& GetObjectKind() const override { return typeMeta; }
  // The pointer leads into this object, is never null and must not outlive it. Through the
  // non-const overload, generic code edits the metadata in place.
  ObjectMeta* GetObjectMeta() override { return &metadata; }
  const ObjectMeta* GetObjectMeta() const override { return &metadata; }
  // A std::unique_ptr return type cannot be covariant, so the override returns the base pointer
  // and converts the result of the typed DeepCopy. The copy keeps its concrete type behind that
  // pointer.
  std::unique_ptr<meta::Object> DeepCopyObject() const override { return DeepCopy(); }
  // The target is overwritten as a whole, not merged: if this object has no status, a status that
  // out held before is gone afterwards.
  void DeepCopyInto(VolumeSnapshot* out) const { *out = *this; }
  std::unique_ptr<VolumeSnapshot> DeepCopy() const { return std::make_unique<VolumeSnapshot>(*this); }
  // Written out because a defaulted comparison would also compare the meta::Object base. The price
  // is that a member added to the class must be added here by hand, or differences in it go
  // unnoticed.
  friend bool operator==(const VolumeSnapshot& a, const VolumeSnapshot& b) {
    return a.typeMeta == b.typeMeta && a.metadata == b.metadata && a.spec == b.spec &&
           a.status == b.status;
  }
};

struct VolumeSnapshotContentSource {
  std::optional<std::string> volumeHandle;
  std::optional<std::string> snapshotHandle;

  void DeepCopyInto(VolumeSnapshotContentSource* out) const { *out = *this; }
  std::unique_ptr<VolumeSnapshotContentSource> DeepCopy() const {
    return std::make_unique<VolumeSnapshotContentSource>(*this);
  }
  friend bool operator==(const VolumeSnapshotContentSource&,
                         const VolumeSnapshotContentSource&) = default;
};

struct VolumeSnapshotContentSpec {
  ObjectReference volumeSnapshotRef;
  DeletionPolicy deletionPolicy;
  std::string driver;
  std::optional<std::string> volumeSnapshotClassName;
  VolumeSnapshotContentSource source;
  std::optional<std::string> sourceVolumeMode;  // "Filesystem" or "Block"

  void DeepCopyInto(VolumeSnapshotContentSpec* out) const { *out = *this; }
  std::unique_ptr<VolumeSnapshotContentSpec> DeepCopy() const {
    return std::make_unique<VolumeSnapshotContentSpec>(*this);
  }
  friend bool operator==(const VolumeSnapshotContentSpec&,
                         const VolumeSnapshotContentSpec&) = default;
};

struct VolumeSnapshotContentStatus {
  std::optional<std::string> snapshotHandle;
  // A bare count, unlike the Time in VolumeSnapshotStatus, so moving a value between the two needs
  // a conversion: 1500000000 here means 1.5 seconds after the epoch. The restoreSize below
  // likewise differs from the Quantity used there.
  std::optional<std::int64_t> creationTime;  // nanoseconds since the Unix epoch
  std::optional<std::int64_t> restoreSize;   // bytes
  std::optional<bool> readyToUse;
  std::optional<VolumeSnapshotError> error;
  std::optional<std::string> volumeGroupSnapshotContentName;

  void DeepCopyInto(VolumeSnapshotContentStatus* out) const { *out = *this; }
  std::unique_ptr<VolumeSnapshotContentStatus> DeepCopy() const {
    return std::make_unique<VolumeSnapshotContentStatus>(*this);
  }
  friend bool operator==(const VolumeSnapshotContentStatus&,
                         const VolumeSnapshotContentStatus&) = default;
};

class VolumeSnapshotContent : public meta::Object {
 public:
  TypeMeta typeMeta;
  ObjectMeta metadata;
  VolumeSnapshotContentSpec spec;
  std::optional<VolumeSnapshotContentStatus> status;

  TypeMeta& GetObjectKind() override { return typeMeta; }
  const TypeMeta& GetObjectKind() const override { return typeMeta; }
  ObjectMeta* GetObjectMeta() override { return &metadata; }
  const ObjectMeta* GetObjectMeta() const override { return &metadata; }
  std::unique_ptr<meta::Object> DeepCopyObject() const override { return DeepCopy(); }
  void DeepCopyInto(VolumeSnapshotContent* out) const { *out = *this; }
  std::unique_ptr<VolumeSnapshotContent> DeepCopy() const {
    return std::make_unique<VolumeSnapshotContent>(*this);
  }
  friend bool operator==(const VolumeSnapshotContent& a, const VolumeSnapshotContent& b) {
    return a.typeMeta == b.typeMeta && a.metadata == b.metadata && a.spec == b.spec &&
           a.status == b.status;
  }
};

// Unlike the snapshot and the content, a class has neither spec nor status; its settings sit
// directly beside the metadata.
class VolumeSnapshotClass : public meta::Object {
 public:
  TypeMeta typeMeta;
  ObjectMeta metadata;
  std::string driver;
  // An absent map and an empty map compare as different. For two present maps the order of
  // insertion does not matter, since std::map keeps its keys sorted.
  std::optional<std::map<std::string, std::string>> parameters;
  DeletionPolicy deletionPolicy;

  TypeMeta& GetObjectKind() override { return typeMeta; }
  const TypeMeta& GetObjectKind() const override { return typeMeta; }
  ObjectMeta* GetObjectMeta() override { return &metadata; }
  const ObjectMeta* GetObjectMeta() const override { return &metadata; }
  std::unique_ptr<meta::Object> DeepCopyObject() const override { return DeepCopy(); }
  void DeepCopyInto(VolumeSnapshotClass* out) const { *out = *this; }
  std::unique_ptr<VolumeSnapshotClass> DeepCopy() const {
    return std::make_unique<VolumeSnapshotClass>(*this);
  }
  friend bool operator==(const VolumeSnapshotClass& a, const VolumeSnapshotClass& b) {
    return a.typeMeta == b.typeMeta && a.metadata == b.metadata && a.driver == b.driver &&
           a.parameters == b.parameters && a.deletionPolicy == b.deletionPolicy;
  }
};

// Holds what the three list kinds share. It exposes list metadata instead of object metadata, and
// leaves DeepCopyObject to the concrete lists, since copying as ListOf would lose their type.
template <class Item>
class ListOf : public meta::Object {
 public:
  TypeMeta typeMeta;
  ListMeta metadata;
  // Absent and empty are distinct here too, so check for a value before iterating. The items are
  // stored by value, which makes a copy of the list copy each object in it.
  std::optional<std::vector<Item>> items;

  TypeMeta& GetObjectKind() override { return typeMeta; }
  const TypeMeta& GetObjectKind() const override { return typeMeta; }
  ListMeta* GetListMeta() override { return &metadata; }
  const ListMeta* GetListMeta() const override { return &metadata; }
};

class VolumeSnapshotList : public ListOf<VolumeSnapshot> {
 public:
  std::unique_ptr<meta::Object> DeepCopyObject() const override { return DeepCopy(); }
  void DeepCopyInto(VolumeSnapshotList* out) const { *out = *this; }
  std::unique_ptr<VolumeSnapshotList> DeepCopy() const {
    return std::make_unique<VolumeSnapshotList>(*this);
  }
};

class VolumeSnapshotContentList : public ListOf<VolumeSnapshotContent> {
 public:
  std::unique_ptr<meta::Object> DeepCopyObject() const override { return DeepCopy(); }
  void DeepCopyInto(VolumeSnapshotContentList* out) const { *out = *this; }
  std::unique_ptr<VolumeSnapshotContentList> DeepCopy() const {
    return std::make_unique<VolumeSnapshotContentList>(*this);
  }
};

class VolumeSnapshotClassList : public ListOf<VolumeSnapshotClass> {
 public:
  std::unique_ptr<meta::Object> DeepCopyObject() const override { return DeepCopy(); }
  void DeepCopyInto(VolumeSnapshotClassList* out) const { *out = *this; }
  std::unique_ptr<VolumeSnapshotClassList> DeepCopy() const {
    return std::make_unique<VolumeSnapshotClassList>(*this);
  }
};

// A generic copy: no object for no record.
inline std::unique_ptr<meta::Object> DeepCopyObject(const meta::Object* in) {
  if (in == nullptr) return nullptr;
  // The virtual call picks the copy of the object's real class, so a list passed as a meta::Object
  // comes back as the same kind of list.
  return in->DeepCopyObject();
}

}  // namespace tarnwick::v1
