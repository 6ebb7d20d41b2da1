// Finds the Ombrix VM a node runs on: NODE_ID, then the cloud-init instance data, then the
// ignition metadata, and finally a lookup by the node name.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "pkg/cloud/cloud.h"

namespace csi::cloud {

struct cloudInitV1 {
  std::string CloudName;   // "cloud_name"
  std::string InstanceID;  // "instance_id"
  std::string Zone;        // "availability_zone"
};
struct cloudInitInstanceData {
  cloudInitV1 V1;  // "v1"
};

inline constexpr const char* kCloudInitPath = "/run/cloud-init/instance-data.json";
inline constexpr const char* kIgnitionPath = "/run/metadata/coreos";

// Where the metadata comes from; tests point the paths at fake trees and stub the variable.
struct MetadataSources {
  std::function<std::optional<std::string>(const char*)> getenv;  // default: ::getenv
  std::string cloudInitPath = kCloudInitPath;
  std::string ignitionPath = kIgnitionPath;
};

MetadataSources DefaultMetadataSources();

// The VM id from the node's metadata, empty when no source yields one; never fails.
std::string metadataInstanceID(const base::Context& ctx, const MetadataSources& src);
base::Result<cloudInitInstanceData> readCloudInit(const base::Context& ctx, const std::string& path);
base::Result<std::string> readIgnition(const base::Context& ctx, const std::string& path);

// Lookups the node identity needs of the adapter.
struct NodeLookups {
  std::function<base::Result<VM>(const std::string& id)> byID;
  // Lists VMs by name only; returns the server's count and the first listed VM.
  std::function<base::Result<std::pair<int, VM>>(const std::string& name)> byName;
};

base::Result<VM> GetNodeInfo(const base::Context& ctx, const std::string& nodeName, const MetadataSources& src,
                             const NodeLookups& lookups);

}  // namespace csi::cloud
