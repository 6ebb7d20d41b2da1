// Typed records of the platform's own kinds, with the fields the programs read. Each record
// keeps the JSON it was decoded from (`raw`); Encode() writes the known fields over a copy of
// it, so that a full update loses nothing the record does not know. Decode takes the JSON by value
// and keeps it as `raw`: a caller done with its document moves it in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kube/meta.h"

namespace simdjson::dom {
class element;
}

namespace kube {

// ---- Service ----
struct ServicePort {
  std::string name;
  std::string protocol;  // "TCP", "UDP", "SCTP"
  std::int32_t port = 0;
  Json targetPort;  // integer or text, kept as sent
  std::int32_t nodePort = 0;
  std::optional<std::string> appProtocol;
  friend bool operator==(const ServicePort&, const ServicePort&) = default;
};
struct LoadBalancerIngress {
  std::string ip;
  std::string hostname;
  friend bool operator==(const LoadBalancerIngress&, const LoadBalancerIngress&) = default;
};
struct ServiceSpec {
  std::string type;  // "ClusterIP", "NodePort", "LoadBalancer", "ExternalName"
  std::string clusterIP;
  std::vector<ServicePort> ports;
  std::map<std::string, std::string> selector;
  std::string loadBalancerIP;
  std::optional<std::string> loadBalancerClass;
  std::vector<std::string> loadBalancerSourceRanges;
  std::string externalTrafficPolicy;
  std::int32_t healthCheckNodePort = 0;
  std::string sessionAffinity;
};
struct Service {
  ObjectMeta meta;
  ServiceSpec spec;
  std::vector<LoadBalancerIngress> loadBalancerIngress;  // status.loadBalancer.ingress
  Json raw = Json::object();

  static const ResourceInfo& Info();
  static Service Decode(Json j);
  Json Encode() const;
};

// ---- Node ----
struct NodeAddress {
  std::string type;  // "InternalIP", "ExternalIP", "Hostname", ...
  std::string address;
  friend bool operator==(const NodeAddress&, const NodeAddress&) = default;
};
struct NodeCondition {
  std::string type;
  std::string status;  // "True", "False", "Unknown"
  std::string reason;
  std::string message;
  std::optional<std::string> lastHeartbeatTime;
  std::optional<std::string> lastTransitionTime;
  friend bool operator==(const NodeCondition&, const NodeCondition&) = default;
};
struct Taint {
  std::string key;
  std::string value;
  std::string effect;
  std::optional<std::string> timeAdded;
  friend bool operator==(const Taint&, const Taint&) = default;
};
struct Node {
  ObjectMeta meta;
  std::string providerID;
  bool unschedulable = false;
  std::vector<Taint> taints;
  std::vector<NodeAddress> addresses;
  std::vector<NodeCondition> conditions;
  Json raw = Json::object();

  static const ResourceInfo& Info();
  static Node Decode(Json j);
  Json Encode() const;
};

// ---- Pod ----
struct Pod {
  ObjectMeta meta;
  std::string nodeName;
  std::string phase;
  Json raw = Json::object();

  static const ResourceInfo& Info();
  static Pod Decode(Json j);
  Json Encode() const;
};

// ---- PersistentVolumeClaim ----
struct TypedLocalObjectReference {
  std::optional<std::string> apiGroup;
  std::string kind;
  std::string name;
  friend bool operator==(const TypedLocalObjectReference&,
                         const TypedLocalObjectReference&) = default;
};
struct PersistentVolumeClaim {
  ObjectMeta meta;
  std::vector<std::string> accessModes;
  std::optional<std::string> storageClassName;
  std::optional<std::string> volumeMode;
  std::string volumeName;
  std::optional<std::string> requestedStorage;  // spec.resources.requests.storage
  std::optional<TypedLocalObjectReference> dataSource;
  std::optional<TypedLocalObjectReference> dataSourceRef;
  std::string phase;                            // status.phase
  std::optional<std::string> capacityStorage;   // status.capacity.storage
  Json raw = Json::object();

  static const ResourceInfo& Info();
  static PersistentVolumeClaim Decode(Json j);
  // Decode's record of the object `e` read in place (kube/json_view.h), `raw` left null; throws
  // NotExact where Decode would throw or the tree could read otherwise.
  static PersistentVolumeClaim DecodeInPlace(const simdjson::dom::element& e);
  Json Encode() const;
};

// ---- PersistentVolume ----
struct CSIPersistentVolumeSource {
  std::string driver;
  std::string volumeHandle;
  std::string fsType;
  std::map<std::string, std::string> volumeAttributes;
  friend bool operator==(const CSIPersistentVolumeSource&,
                         const CSIPersistentVolumeSource&) = default;
};
struct PersistentVolume {
  ObjectMeta meta;
  std::optional<std::string> capacityStorage;  // spec.capacity.storage
  std::optional<CSIPersistentVolumeSource> csi;
  std::optional<ObjectReference> claimRef;
  std::string reclaimPolicy;  // spec.persistentVolumeReclaimPolicy
  std::string storageClassName;
  std::optional<std::string> volumeMode;
  std::string phase;
  Json raw = Json::object();

  static const ResourceInfo& Info();
  static PersistentVolume Decode(Json j);
  // As PersistentVolumeClaim::DecodeInPlace.
  static PersistentVolume DecodeInPlace(const simdjson::dom::element& e);
  Json Encode() const;
};

// ---- Event ----
struct EventSource {
  std::string component;
  std::string host;
  friend bool operator==(const EventSource&, const EventSource&) = default;
};
struct Event {
  ObjectMeta meta;
  ObjectReference involvedObject;
  std::string reason;
  std::string message;
  std::string type;  // "Normal" or "Warning"
  std::int32_t count = 0;
  std::optional<std::string> firstTimestamp;
  std::optional<std::string> lastTimestamp;
  EventSource source;
  Json raw = Json::object();

  static const ResourceInfo& Info();
  static Event Decode(Json j);
  Json Encode() const;
  // Encode().dump(), written straight from the record; nullopt where dump() must decide (a
  // record with members of its own in `raw`, a text that is not UTF-8).
  std::optional<std::string> EncodeText() const;
};

// ---- Lease (coordination.k8s.io/v1) ----
struct Lease {
  ObjectMeta meta;
  std::optional<std::string> holderIdentity;
  std::optional<std::int64_t> leaseDurationSeconds;
  std::optional<std::string> acquireTime;  // MicroTime
  std::optional<std::string> renewTime;
  std::optional<std::int64_t> leaseTransitions;
  Json raw = Json::object();

  static const ResourceInfo& Info();
  static Lease Decode(Json j);
  Json Encode() const;
};

// ---- Namespace ----
struct Namespace {
  ObjectMeta meta;
  std::string phase;
  Json raw = Json::object();

  static const ResourceInfo& Info();
  static Namespace Decode(Json j);
  Json Encode() const;
};

// Event types.
inline constexpr const char* kEventTypeNormal = "Normal";
inline constexpr const char* kEventTypeWarning = "Warning";

}  // namespace kube
