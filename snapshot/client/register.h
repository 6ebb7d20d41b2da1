// Registration of the snapshot.storage.k8s.io/v1 kinds into a kind registry.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "kube/runtime.h"

namespace tarnwick {
// The typed object machinery of the platform, under the name the snapshot layers use.
namespace meta = kube::runtime;
}  // namespace tarnwick

namespace tarnwick::v1 {

inline const char* const GroupName = "snapshot.storage.k8s.io";

// "snapshot.storage.k8s.io", "v1".
const meta::GroupVersion& SchemeGroupVersion();
// The group-qualified resource of `resource`.
meta::GroupResource Resource(const std::string& resource);

// Registers the six kinds, then the companion kinds of a group version. Never fails.
base::Status addKnownTypes(meta::Scheme& scheme);

using SchemeStep = base::Status (*)(meta::Scheme&);
// The registration steps of the group; holds addKnownTypes.
const std::vector<SchemeStep>& SchemeBuilder();
// Runs the steps of SchemeBuilder on `scheme`, stopping at the first error.
base::Status AddToScheme(meta::Scheme& scheme);

// The typed client's own registry, filled on first use.
const meta::Scheme& ClientScheme();

// The process-wide scheme that names kinds in object references and events. The program
// registers the snapshot kinds into it at start-up, before any reader exists.
meta::Scheme& SharedScheme();

}  // namespace tarnwick::v1
