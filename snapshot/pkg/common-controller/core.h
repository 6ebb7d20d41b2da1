// The few core-API records the binding controller reads: claims, volumes and nodes, with only
// the members it uses.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "snapshot/client/register.h"

namespace tarnwick::core {

using meta::ObjectMeta;
using meta::TypeMeta;

// Phases stay plain strings, copied as the platform record gives them, so a phase without a
// constant here passes through unchanged.
inline constexpr const char* ClaimBound = "Bound";
inline constexpr const char* ClaimPending = "Pending";

struct TypedLocalObjectReference {
  // Unset means the core API group, the group claims themselves belong to.
  std::optional<std::string> apiGroup;
  std::string kind;
  std::string name;
};

// A reduced claim: it holds too little to be sent back whole, so UpdatePersistentVolumeClaim takes
// only its version and finalizers and gets the rest from the server.
class PersistentVolumeClaim : public meta::Object {
 public:
  TypeMeta typeMeta;
  ObjectMeta metadata;
  struct Spec {
    std::string volumeName;
    std::optional<TypedLocalObjectReference> dataSource;
  } spec;
  struct Status {
    std::string phase;
  } status;

  TypeMeta& GetObjectKind() override { return typeMeta; }
  const TypeMeta& GetObjectKind() const override { return typeMeta; }
  ObjectMeta* GetObjectMeta() override { return &metadata; }
  const ObjectMeta* GetObjectMeta() const override { return &metadata; }
  std::unique_ptr<meta::Object> DeepCopyObject() const override { return DeepCopy(); }
  // The copy constructor does the work, so members added here must own their values; a raw or
  // shared pointer would leave both copies tied to one object.
  std::unique_ptr<PersistentVolumeClaim> DeepCopy() const {
    return std::make_unique<PersistentVolumeClaim>(*this);
  }
};

// How `values` is read depends on `op`: In and NotIn search the list, Exists and DoesNotExist
// ignore it, and Gt and Lt need exactly one integer in it.
struct NodeSelectorRequirement {
  std::string key;
  std::string op;  // In, NotIn, Exists, DoesNotExist, Gt, Lt
  std::vector<std::string> values;
};
// Both lists must hold together; a term with both lists empty matches no node.
struct NodeSelectorTerm {
  std::vector<NodeSelectorRequirement> matchExpressions;
  std::vector<NodeSelectorRequirement> matchFields;
};
// Terms are alternatives, so one that holds is enough and a selector without terms matches no
// node.
struct NodeSelector {
  std::vector<NodeSelectorTerm> nodeSelectorTerms;
};

class PersistentVolume : public meta::Object {
 public:
  TypeMeta typeMeta;
  ObjectMeta metadata;
  struct CSISource {
    std::string driver;
    std::string volumeHandle;
  };
  struct NodeAffinity {
    std::optional<NodeSelector> required;
  };
  struct Spec {
    std::optional<meta::ObjectReference> claimRef;
    // Unset for a volume that has no CSI source; createSnapshotContent refuses such a volume.
    std::optional<CSISource> csi;
    std::optional<std::string> volumeMode;
    std::optional<NodeAffinity> nodeAffinity;
  } spec;

  TypeMeta& GetObjectKind() override { return typeMeta; }
  const TypeMeta& GetObjectKind() const override { return typeMeta; }
  ObjectMeta* GetObjectMeta() override { return &metadata; }
  const ObjectMeta* GetObjectMeta() const override { return &metadata; }
  std::unique_ptr<meta::Object> DeepCopyObject() const override {
    return std::make_unique<PersistentVolume>(*this);
  }
};

// Metadata is enough here, because node matching reads just the labels and the name.
class Node : public meta::Object {
 public:
  TypeMeta typeMeta;
  ObjectMeta metadata;

  TypeMeta& GetObjectKind() override { return typeMeta; }
  const TypeMeta& GetObjectKind() const override { return typeMeta; }
  ObjectMeta* GetObjectMeta() override { return &metadata; }
  const ObjectMeta* GetObjectMeta() const override { return &metadata; }
  std::unique_ptr<meta::Object> DeepCopyObject() const override { return std::make_unique<Node>(*this); }
};

// Whether `node` satisfies any one term of `selector` (all expressions of a term must hold).
bool MatchNodeSelectorTerms(const Node& node, const NodeSelector& selector);

}  // namespace tarnwick::core
