// The resource kinds kube-sim serves and their discovery documents.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kubesim {

struct ResourceDef {
  std::string group;  // "" for core
  std::string version;
  std::string resource;  // plural
  std::string singular;
  std::string kind;
  bool namespaced = true;
  bool has_status = false;
  bool tracks_generation = false;
  bool custom = false;  // served like a custom resource (list items keep kind/apiVersion)
  std::vector<std::string> short_names;
  std::vector<std::string> field_labels;  // selectable fields besides metadata.name/namespace

  std::string ApiVersion() const { return group.empty() ? version : group + "/" + version; }
  std::string ListKind() const { return kind + "List"; }
  // "services" or "volumesnapshots.snapshot.storage.k8s.io" as used in messages.
  std::string Qualified() const { return group.empty() ? resource : resource + "." + group; }
};

const std::vector<ResourceDef>& AllResources();
const ResourceDef* FindResource(const std::string& group, const std::string& version,
                                const std::string& resource);
// By "<resource>", "<resource>.<group>" or a short name.
const ResourceDef* FindResourceByName(const std::string& name);
const ResourceDef* FindResourceByKind(const std::string& api_version, const std::string& kind);

inline const std::string kSnapshotGroup = "snapshot.storage.k8s.io";

nlohmann::json DiscoveryVersion();
nlohmann::json DiscoveryCoreVersions(const std::string& address);
nlohmann::json DiscoveryGroupList(bool snapshot_group);
// null when the group is not served.
nlohmann::json DiscoveryGroup(const std::string& group, bool snapshot_group);
nlohmann::json DiscoveryResourceList(const std::string& group, const std::string& version,
                                     bool snapshot_group);

// OpenAPI v3: the index of group versions, and a minimal document per group version that
// lists each kind's patch operation with the fieldValidation parameter, which is what kubectl
// checks before it leaves validation to the server. null when not served.
nlohmann::json OpenApiV3Index(bool snapshot_group);
nlohmann::json OpenApiV3Document(const std::string& group, const std::string& version,
                                 bool snapshot_group);

// OpenAPI v2: a document with no definitions, as JSON and in its protobuf encoding. Clients
// that validate on their side fetch it first and skip every kind it does not define. They ask
// for the protobuf type with "@v1.0" or ".v1.0"; the answer names the second, since Go's media
// type parser refuses the "@".
inline const std::string kOpenApiV2ProtobufType = "application/com.github.proto-openapi.spec.v2.v1.0+protobuf";
nlohmann::json OpenApiV2Document();
std::string OpenApiV2Protobuf();

}  // namespace kubesim
