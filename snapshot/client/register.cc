/*
 * Builds the kind registries of the snapshot group. AddToScheme runs the steps held by
 * SchemeBuilder on a given scheme, and addKnownTypes is the step that enters the kinds.
 * ClientScheme applies this to a private constant registry, while SharedScheme only hands out a
 * mutable one that starts empty.
 */
#include "snapshot/client/register.h"

#include <typeindex>

#include "snapshot/client/types.h"

namespace tarnwick::v1 {

const meta::GroupVersion& SchemeGroupVersion() {
  // Built on the first call, so it is ready even for callers that run during static
  // initialisation.
  static const meta::GroupVersion gv{GroupName, "v1"};
  return gv;
}

meta::GroupResource Resource(const std::string& resource) {
  return meta::GroupResource{SchemeGroupVersion().group, resource};
}

base::Status addKnownTypes(meta::Scheme& scheme) {
  const auto& gv = SchemeGroupVersion();
  // Binds a kind name to a C++ type; encoding for the wire takes the kind and apiVersion from this
  // binding, so the name must match the API's spelling.
  scheme.AddKnownType(gv, "VolumeSnapshotClass", typeid(VolumeSnapshotClass));
  scheme.AddKnownType(gv, "VolumeSnapshotClassList", typeid(VolumeSnapshotClassList));
  scheme.AddKnownType(gv, "VolumeSnapshot", typeid(VolumeSnapshot));
  scheme.AddKnownType(gv, "VolumeSnapshotList", typeid(VolumeSnapshotList));
  scheme.AddKnownType(gv, "VolumeSnapshotContent", typeid(VolumeSnapshotContent));
  scheme.AddKnownType(gv, "VolumeSnapshotContentList", typeid(VolumeSnapshotContentList));
  // Companion kinds of every group version: watch events, request options, status and
  // discovery.
  for (const char* kind : {"WatchEvent", "ListOptions", "GetOptions", "DeleteOptions",
                           "CreateOptions", "UpdateOptions", "PatchOptions", "Status",
                           "APIVersions", "APIGroupList", "APIGroup", "APIResourceList"}) {
    // These kinds are entered by name only, with no C++ type bound to them.
    scheme.AddKnownKind(gv, kind);
  }
  return base::Ok();
}

const std::vector<SchemeStep>& SchemeBuilder() {
  static const std::vector<SchemeStep> steps{&addKnownTypes};
  return steps;
}

base::Status AddToScheme(meta::Scheme& scheme) {
  for (SchemeStep step : SchemeBuilder()) {
    if (auto st = step(scheme); !st) return st;
  }
  return base::Ok();
}

const meta::Scheme& ClientScheme() {
  // The lambda fills the registry once, under the thread-safe initialisation of a local static;
  // later callers get the finished constant.
  static const meta::Scheme scheme = [] {
    meta::Scheme s;
    // The core group has an empty name, so its version stands alone as "v1".
    const meta::GroupVersion core{"", "v1"};
    for (const char* kind : {"ListOptions", "GetOptions", "DeleteOptions", "CreateOptions",
                             "UpdateOptions", "PatchOptions", "WatchEvent", "Status"}) {
      s.AddKnownKind(core, kind);
    }
    (void)AddToScheme(s);
    return s;
  }();
  return scheme;
}

meta::Scheme& SharedScheme() {
  // Returned by mutable reference without a lock, so registration has to be over before other
  // threads read it.
  static meta::Scheme scheme;
  return scheme;
}

}  // namespace tarnwick::v1
