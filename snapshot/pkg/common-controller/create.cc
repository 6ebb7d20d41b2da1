// Dynamic content creation.
#include <fmt/format.h>

#include <charconv>

#include "base/log.h"
#include "base/strconv.h"
#include "snapshot/client/errors.h"
#include "snapshot/pkg/common-controller/controller.h"

namespace tarnwick::core {

namespace {

// An absent key counts as not being in the list: with no "zone" label, `zone NotIn [a]` and `zone
// DoesNotExist` hold, while In, Exists, Gt and Lt fail.
bool Matches(const std::map<std::string, std::string>& values, const NodeSelectorRequirement& r) {
  auto it = values.find(r.key);
  const bool has = it != values.end();
  auto in = [&] { return has && std::find(r.values.begin(), r.values.end(), it->second) != r.values.end(); };
  // The node's value stands on the left: a label "8" against Gt ["4"] gives 8 > 4, true. A missing
  // label, a value count other than one, or a number outside the range of long long makes both Gt
  // and Lt false.
  auto cmp = [&](bool greater) {
    if (!has || r.values.size() != 1) return false;
    long long a = 0, b = 0;
    auto p1 = std::from_chars(it->second.data(), it->second.data() + it->second.size(), a);
    auto p2 = std::from_chars(r.values[0].data(), r.values[0].data() + r.values[0].size(), b);
    if (p1.ec != std::errc() || p2.ec != std::errc()) return false;
    return greater ? a > b : a < b;
  };
  if (r.op == "In") return in();
  if (r.op == "NotIn") return !in();
  if (r.op == "Exists") return has;
  if (r.op == "DoesNotExist") return !has;
  if (r.op == "Gt") return cmp(true);
  if (r.op == "Lt") return cmp(false);
  // An unknown operator fails its requirement, and with it the whole term, instead of being
  // ignored.
  return false;
}

}  // namespace

bool MatchNodeSelectorTerms(const Node& node, const NodeSelector& selector) {
  // The name is the one field that can be matched; a requirement on another field is judged as if
  // that key were absent.
  const std::map<std::string, std::string> fields{{"metadata.name", node.metadata.name}};
  for (const auto& term : selector.nodeSelectorTerms) {
    if (term.matchExpressions.empty() && term.matchFields.empty()) continue;  // matches nothing
    // Starts true and is only ever lowered, which is why the empty term had to be skipped above:
    // it would otherwise match each node.
    bool ok = true;
    for (const auto& r : term.matchExpressions) ok = ok && Matches(node.metadata.labels, r);
    for (const auto& r : term.matchFields) ok = ok && Matches(fields, r);
    if (ok) return true;
  }
  return false;
}

}  // namespace tarnwick::core

namespace tarnwick::controller {

using utils::SnapshotKey;

// Protects the source claim first, then gathers class, volume and secret, builds the content,
// creates it on the server and last puts it in the local store. Repeating the call is expected:
// the content name is derived from the snapshot, so a later call finds what an earlier one created
// and adopts it instead of making a second content.
base::Result<ContentPtr> csiSnapshotCommonController::createSnapshotContent(const SnapshotPtr& snapshot) {
  const std::string key = SnapshotKey(*snapshot);
  LOG_INFO("createSnapshotContent: Creating content for snapshot {} through the plugin ...", key);
  // Comes before any other work, so that the claim already carries its finalizer while a snapshot
  // is being taken from it.
  if (auto st = ensurePVCFinalizer(*snapshot); !st) {
    LOG_ERROR("createSnapshotContent: failed to add finalizer to the claim of snapshot {}: {}", key,
              st.error().Message());
    return std::unexpected(st.error());
  }
  auto input = getCreateSnapshotInput(snapshot);
  if (!input) {
    return base::Fail(fmt::format("failed to get input parameters to create snapshot {}: {}", snapshot->metadata.name,
                                  base::Quote(input.error().Message())));
  }
  const auto& volume = input->volume;
  // Checked before anything is created, since the volume handle below is read through `csi`.
  if (!volume.spec.csi) {
    return base::Fail(fmt::format("cannot find CSI PersistentVolumeSource for volume {}", volume.metadata.name));
  }
  auto ref = meta::GetReference(*d_.scheme, *snapshot);
  if (!ref) return std::unexpected(ref.error());

  v1::VolumeSnapshotContent content;
  content.metadata.name = input->contentName;
  content.spec.volumeSnapshotRef = *ref;
  // Driver and deletion policy are copied out of the class, so the content keeps them even if the
  // class is later changed or removed.
  content.spec.deletionPolicy = input->snapshotClass->deletionPolicy;
  content.spec.driver = input->snapshotClass->driver;
  content.spec.volumeSnapshotClassName = input->snapshotClass->metadata.name;
  content.spec.source.volumeHandle = volume.spec.csi->volumeHandle;
  if (d_.preventVolumeModeConversion && volume.spec.volumeMode) content.spec.sourceVolumeMode = volume.spec.volumeMode;
  if (d_.enableDistributedSnapshotting) {
    auto node = getManagedByNode(volume);
    if (!node) return std::unexpected(node.error());
    // An empty name means no node was determined: the content is still created, just without the
    // label. An error from the lookup stops the creation instead.
    if (!node->empty()) content.metadata.labels[utils::VolumeSnapshotContentManagedByLabel] = *node;
  }
  // The secret's name and namespace travel with the content, so it can be found later without
  // resolving the class parameters again.
  if (input->snapshotterSecretRef) {
    content.metadata.annotations[utils::AnnDeletionSecretRefName] = input->snapshotterSecretRef->name;
    content.metadata.annotations[utils::AnnDeletionSecretRefNamespace] = input->snapshotterSecretRef->namespace_;
  }

  auto contents = ContentsClient();
  auto created = contents->Create(base::Context::Background(), content, {});
  if (!created && apierrors::IsAlreadyExists(created.error())) {
    LOG_V(3, "volume snapshot content {} for snapshot {} already exists, reusing", base::Quote(content.metadata.name),
          base::Quote(key));
    // Reuse only the server's copy, and only when it belongs to this snapshot: a stand-in
    // without a resource version would be refused by the store guard for good.
    created = contents->Get(base::Context::Background(), content.metadata.name, {});
    // A content of the same name that refers to another snapshot is turned into an error here, so
    // it takes the same exit as a failed create and never reaches the store.
    if (created && !utils::IsVolumeSnapshotRefSet(*snapshot, *created)) {
      created = base::Fail(fmt::format("volume snapshot content {} already exists and is bound to snapshot {}",
                                       base::Quote(content.metadata.name),
                                       utils::SnapshotRefKey(created->spec.volumeSnapshotRef)));
    }
  }
  // Reached by three failures: the create itself, the read after "already exists", and a content
  // bound elsewhere. All of them leave a warning event on the snapshot and return an update error
  // for the caller.
  if (!created) {
    const std::string msg =
        fmt::format("Error creating volume snapshot content object for snapshot {}: {}.", key, created.error().Message());
    LOG_ERROR("{}", msg);
    d_.eventRecorder->Event(*snapshot, EventTypeWarning, "CreateSnapshotContentFailed", msg);
    return std::unexpected(utils::newControllerUpdateError(key, created.error().Message()));
  }
  ContentPtr result = std::make_shared<const v1::VolumeSnapshotContent>(std::move(*created));
  d_.eventRecorder->Event(*snapshot, EventTypeNormal, "CreatingSnapshot",
                          fmt::format("Waiting for a snapshot {} to be created by the CSI driver.", key));
  // By now the content exists on the server, so a failure here loses nothing: the next call gets
  // "already exists" and picks the same content up again.
  if (auto r = utils::StoreObjectUpdate(contentStore, result, "content"); !r) {
    LOG_ERROR("failed to update content store {}", r.error().Message());
    return std::unexpected(r.error());
  }
  return result;
}

// Collects what creation needs without writing anything, so a failure leaves no content behind.
// The class name must already be set on the snapshot; no default is chosen here.
base::Result<csiSnapshotCommonController::CreateSnapshotInput> csiSnapshotCommonController::getCreateSnapshotInput(
    const SnapshotPtr& snapshot) {
  const auto& className = snapshot->spec.volumeSnapshotClassName;
  if (!className) {
    LOG_ERROR("failed to getCreateSnapshotInput {} without a snapshot class", snapshot->metadata.name);
    return base::Fail(fmt::format("failed to take snapshot {} without a snapshot class", snapshot->metadata.name));
  }
  auto cls = getSnapshotClass(*className);
  if (!cls) {
    LOG_ERROR("getCreateSnapshotInput failed to getClassFromVolumeSnapshot {}", cls.error().Message());
    return std::unexpected(cls.error());
  }
  auto volume = getVolumeFromVolumeSnapshot(*snapshot);
  if (!volume) {
    LOG_ERROR("getCreateSnapshotInput failed to get PersistentVolume object [{}]: Error: [{}]", snapshot->metadata.name,
              volume.error().Message());
    return std::unexpected(volume.error());
  }
  CreateSnapshotInput in;
  in.snapshotClass = *cls;
  in.volume = std::move(*volume);
  // Set before the secret is looked up, because that lookup takes the content name as an input.
  in.contentName = utils::GetDynamicSnapshotContentNameForSnapshot(*snapshot);
  // Stands in for a class that has no parameters, so the lookup gets an empty map.
  static const std::map<std::string, std::string> kNoParams;
  auto secret = utils::GetSecretReference(utils::SnapshotterSecretParams,
                                          (*cls)->parameters ? *(*cls)->parameters : kNoParams, in.contentName,
                                          snapshot.get());
  if (!secret) return std::unexpected(secret.error());
  // May still be empty after a successful lookup, in which case the content gets no secret
  // annotations.
  in.snapshotterSecretRef = *secret;
  return in;
}

// Finds the node whose labels and name satisfy the volume's required affinity. An empty string is
// a valid answer, given when there is no affinity or no match; only a failed node listing is an
// error. Needs `nodeLister`, which is there only with distributed snapshotting.
base::Result<std::string> csiSnapshotCommonController::getManagedByNode(const core::PersistentVolume& pv) {
  if (!pv.spec.nodeAffinity) {
    LOG_V(5, "NodeAffinity not set for pv {}", pv.metadata.name);
    return std::string();
  }
  // A required selector is mandatory in the API; a volume without one matches no node.
  if (!pv.spec.nodeAffinity->required) return std::string();
  auto nodes = d_.nodeLister->List();
  if (!nodes) {
    LOG_ERROR("failed to get the list of nodes: {}", base::Quote(nodes.error().Message()));
    return std::unexpected(nodes.error());
  }
  for (const auto& node : *nodes) {
    // The first match wins, so when several nodes fit, for example with an affinity on a zone, the
    // order of the listing decides.
    if (core::MatchNodeSelectorTerms(*node, *pv.spec.nodeAffinity->required)) return node->metadata.name;
  }
  LOG_ERROR("failed to find nodes that match the node affinity requirements for pv[{}]", pv.metadata.name);
  return std::string();
}

}  // namespace tarnwick::controller
