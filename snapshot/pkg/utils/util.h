// Keys, errors, predicates, patches, the guarded private stores and the snapshotter secret
// lookup shared by tarnwick's synchronisation code.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "snapshot/client/clientset.h"
#include "snapshot/client/register.h"
#include "snapshot/client/types.h"

namespace tarnwick::utils {

// Finalizers.
inline constexpr const char* VolumeSnapshotAsSourceFinalizer =
    "snapshot.storage.kubernetes.io/volumesnapshot-as-source-protection";
inline constexpr const char* VolumeSnapshotBoundFinalizer =
    "snapshot.storage.kubernetes.io/volumesnapshot-bound-protection";
inline constexpr const char* VolumeSnapshotContentFinalizer =
    "snapshot.storage.kubernetes.io/volumesnapshotcontent-bound-protection";
inline constexpr const char* PVCFinalizer = "snapshot.storage.kubernetes.io/pvc-as-source-protection";
// Annotations.
inline constexpr const char* AnnVolumeSnapshotBeingDeleted =
    "snapshot.storage.kubernetes.io/volumesnapshot-being-deleted";
inline constexpr const char* AnnDeletionSecretRefName =
    "snapshot.storage.kubernetes.io/deletion-secret-name";
inline constexpr const char* AnnDeletionSecretRefNamespace =
    "snapshot.storage.kubernetes.io/deletion-secret-namespace";
inline constexpr const char* IsDefaultSnapshotClassAnnotation =
    "snapshot.storage.kubernetes.io/is-default-class";
// Labels.
inline constexpr const char* VolumeSnapshotContentManagedByLabel =
    "snapshot.storage.kubernetes.io/managed-by";
inline constexpr const char* VolumeSnapshotInvalidLabel =
    "snapshot.storage.kubernetes.io/invalid-snapshot-resource";
inline constexpr const char* VolumeSnapshotContentInvalidLabel =
    "snapshot.storage.kubernetes.io/invalid-snapshot-content-resource";

// Snapshotter secret parameter keys of a class.
inline constexpr const char* PrefixedSnapshotterSecretNameKey = "csi.storage.k8s.io/snapshotter-secret-name";
inline constexpr const char* PrefixedSnapshotterSecretNamespaceKey =
    "csi.storage.k8s.io/snapshotter-secret-namespace";

inline constexpr const char* DynamicContentPrefix = "snapcontent-";

// "tarnwick failed to update <what> on API server: <reason>". Wraps nothing: a caller cannot
// find the API reason inside it.
base::Error newControllerUpdateError(const std::string& what, const std::string& reason);

std::string SnapshotKey(const v1::VolumeSnapshot& s);
std::string SnapshotRefKey(const meta::ObjectReference& ref);
std::string GetDynamicSnapshotContentNameForSnapshot(const v1::VolumeSnapshot& s);
bool ContainsString(const std::vector<std::string>& list, const std::string& s);
std::vector<std::string> RemoveString(const std::vector<std::string>& list, const std::string& s);
bool MapContainsKey(const std::map<std::string, std::string>& m, const std::string& key);
bool IsBoundVolumeSnapshotContentNameSet(const v1::VolumeSnapshot& s);
bool IsSnapshotReady(const v1::VolumeSnapshot& s);
bool IsSnapshotCreated(const v1::VolumeSnapshot& s);
bool IsSnapshotDeletionCandidate(const v1::VolumeSnapshot& s);
bool IsVolumeSnapshotRefSet(const v1::VolumeSnapshot& s, const v1::VolumeSnapshotContent& c);
bool NeedToAddContentFinalizer(const v1::VolumeSnapshotContent& c);
bool NeedToAddSnapshotAsSourceFinalizer(const v1::VolumeSnapshot& s);
bool NeedToAddSnapshotBoundFinalizer(const v1::VolumeSnapshot& s);
bool IsDefaultAnnotation(const meta::ObjectMeta& m);

// "bound to: \"<name>\", Completed: <ready>".
std::string GetSnapshotStatusForLogging(const v1::VolumeSnapshot& s);

// One operation of a JSON Patch document.
struct PatchOp {
  std::string Op;
  std::string Path;
  std::optional<meta::Json> Value;
};
std::string EncodePatch(const std::vector<PatchOp>& patch);
// Escapes one JSON Pointer segment ("~" -> "~0", "/" -> "~1").
std::string EscapeJSONPointer(const std::string& segment);

base::Result<v1::VolumeSnapshot> PatchVolumeSnapshot(const v1::VolumeSnapshot& existing,
                                                     const std::vector<PatchOp>& patch,
                                                     clientset::Interface& client,
                                                     const std::vector<std::string>& subresources = {});
base::Result<v1::VolumeSnapshotContent> PatchVolumeSnapshotContent(
    const v1::VolumeSnapshotContent& existing, const std::vector<PatchOp>& patch,
    clientset::Interface& client, const std::vector<std::string>& subresources = {});

// A thread-safe keyed store of shared, immutable objects (the controller's private stores).
class Store {
 public:
  using ObjectPtr = std::shared_ptr<const meta::Object>;
  using KeyFunc = std::function<base::Result<std::string>(const meta::Object&)>;
  // Told of a stored object whose place another object (another UID) took under its key.
  using ReplacedFunc = std::function<void(const ObjectPtr& old)>;

  explicit Store(KeyFunc keyFunc, ReplacedFunc replaced = {});

  base::Result<std::optional<ObjectPtr>> GetByKey(const std::string& key) const;
  base::Status Add(ObjectPtr obj);
  base::Status Update(ObjectPtr obj);
  base::Status Delete(const meta::Object& obj);
  std::vector<ObjectPtr> List() const;
  std::vector<std::string> ListKeys() const;
  base::Result<std::string> Key(const meta::Object& obj) const { return keyFunc_(obj); }
  // Tells the store's handler that `old` lost its place (StoreObjectUpdate calls it, unlocked).
  void Replaced(const ObjectPtr& old) const {
    if (replaced_) replaced_(old);
  }

  // Runs `fn` with the stored object under `key` (nullptr when none) while holding the store's
  // lock; when `fn` returns an object, it replaces the entry. Compare and store are one step.
  base::Status Mutate(const std::string& key,
                      const std::function<base::Result<ObjectPtr>(const ObjectPtr& current)>& fn);

 private:
  KeyFunc keyFunc_;
  ReplacedFunc replaced_;
  mutable std::mutex mu_;  // guards items_
  std::unordered_map<std::string, ObjectPtr> items_;
};

// The key of an object: "namespace/name", or the name of a cluster-scoped object.
base::Result<std::string> keyFunc(const meta::Object& obj);

// Stores `obj` unless the stored object has a higher resource version. Returns whether the
// object was accepted. The version test and the write happen under one lock, so concurrent
// stores of many versions keep the highest. An accepted object of another UID than the stored
// one is a new object under the old one's name: the store is told of the old one once the new
// one has its place.
base::Result<bool> StoreObjectUpdate(Store& store, Store::ObjectPtr obj, const std::string& className);

// Which class parameters name a secret.
struct secretParamsMap {
  std::string name;
  std::string secretNameKey;
  std::string secretNamespaceKey;
};
extern const secretParamsMap SnapshotterSecretParams;

struct SecretReference {
  std::string name;
  std::string namespace_;
  friend bool operator==(const SecretReference&, const SecretReference&) = default;
};

struct NameNamespaceTemplates {
  std::string nameTemplate;
  std::string namespaceTemplate;
};
base::Result<NameNamespaceTemplates> verifyAndGetSecretNameAndNamespaceTemplate(
    const secretParamsMap& secret, const std::map<std::string, std::string>& snapshotClassParams);
base::Result<std::string> resolveTemplate(const std::string& tmpl,
                                          const std::map<std::string, std::string>& params);
// nullopt when the class names no snapshotter secret.
base::Result<std::optional<SecretReference>> GetSecretReference(
    const secretParamsMap& secretParams, const std::map<std::string, std::string>& snapshotClassParams,
    const std::string& snapContentName, const v1::VolumeSnapshot* snapshot);

// DNS-1123 checks.
bool IsDNS1123Label(const std::string& s);
bool IsDNS1123Subdomain(const std::string& s);

}  // namespace tarnwick::utils
