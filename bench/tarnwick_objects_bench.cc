// The objects tarnwick reads and writes, each way: a snapshot, a claim and a volume reply read in
// place against the Json tree's way (parse, then the record; for the core kinds the platform
// record, then the core record), an Event's body and a JSON patch written straight against the
// tree's dump. Prints the best of
// five rounds per operation and how much of the tree way's time the straight way takes; the
// two ways' results are compared first.
//   tarnwick_objects_bench [iterations=20000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kube/client.h"
#include "kube/objects.h"
#include "snapshot/client/codec.h"
#include "snapshot/pkg/common-controller/frame.h"
#include "snapshot/pkg/utils/util.h"

namespace {

using namespace tarnwick;

// As kube-sim answers: server-set metadata, the members of a bound claim and its volume.
const std::string kClaim =
    R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"creationTimestamp":"2026-12-29T07:00:24Z",)"
    R"("generation":1,"name":"data","namespace":"ns0","resourceVersion":"1208","uid":"d9af3a4d-808a-4124-bc45-d56d9c574e3f",)"
    R"("finalizers":["snapshot.storage.kubernetes.io/pvc-as-source-protection"]},"spec":{"volumeName":"pv-0"},)"
    R"("status":{"phase":"Bound"}})";
const std::string kVolume =
    R"({"apiVersion":"v1","kind":"PersistentVolume","metadata":{"creationTimestamp":"2026-12-29T07:00:24Z","generation":1,)"
    R"("name":"pv-0","resourceVersion":"3","uid":"0d4f1d6e-2b38-4f7e-9d0c-5d2c1c9e7a11"},"spec":{"claimRef":)"
    R"({"name":"data","namespace":"ns0"},"csi":{"driver":"csi.ombrix.example","volumeHandle":"vol-0"}}})";

const std::string kSnapshot =
    R"({"kind":"VolumeSnapshot","apiVersion":"snapshot.storage.k8s.io/v1","metadata":{"name":"snap-4","namespace":"ns0",)"
    R"("uid":"844f8d3d-7c45-4f81-8fce-5e08a49455ae","resourceVersion":"1432","generation":1,)"
    R"("creationTimestamp":"2026-12-29T07:00:24Z","finalizers":["snapshot.storage.kubernetes.io/volumesnapshot-as-source-protection",)"
    R"("snapshot.storage.kubernetes.io/volumesnapshot-bound-protection"]},"spec":{"source":{"persistentVolumeClaimName":"data"},)"
    R"("volumeSnapshotClassName":"gold"},"status":{"boundVolumeSnapshotContentName":)"
    R"("snapcontent-844f8d3d-7c45-4f81-8fce-5e08a49455ae","creationTime":"2026-12-29T07:00:25Z","readyToUse":true,)"
    R"("restoreSize":"1Gi"}})";

template <class F>
double BestNanos(int iterations, F&& f) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) f();
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, ns / iterations);
  }
  return best;
}

volatile std::size_t sink;

void Row(const char* what, int iterations, auto tree, auto straight) {
  const double a = BestNanos(iterations, tree), b = BestNanos(iterations, straight);
  std::printf("   %-34s tree %8.0f ns   straight %8.0f ns   %3.0f %%\n", what, a, b, 100 * b / a);
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 20000;
  auto claimByTree = [] {
    auto c = kube::ResourceClient<kube::PersistentVolumeClaim>::DecodeReply(kube::Response{200, kClaim, {}});
    return controller::ClaimFromPlatform(*c);
  };
  auto volumeByTree = [] {
    auto v = kube::ResourceClient<kube::PersistentVolume>::DecodeReply(kube::Response{200, kVolume, {}});
    return controller::VolumeFromPlatform(*v);
  };
  kube::Event ev;
  ev.meta.name = "snap-9.18f5a7588541df9e";
  ev.meta.namespace_ = "ns0";
  ev.involvedObject = {"VolumeSnapshot", "ns0", "snap-9", "4c4edb23-9f16-48fc-9406-8f0117c5606f",
                       "snapshot.storage.k8s.io/v1", "37", ""};
  ev.reason = "CreatingSnapshot";
  ev.message = "Waiting for a snapshot ns0/snap-9 to be created by the CSI driver.";
  ev.type = kube::kEventTypeNormal;
  ev.count = 1;
  ev.firstTimestamp = ev.lastTimestamp = "2026-12-29T07:00:24Z";
  ev.source.component = "tarnwick";
  const std::vector<utils::PatchOp> patch{
      {"test", "/metadata/resourceVersion", kube::Json("44")},
      {"add", "/metadata/finalizers",
       kube::Json::array({"snapshot.storage.kubernetes.io/volumesnapshotcontent-bound-protection"})}};
  auto patchByTree = [&] {
    kube::Json doc = kube::Json::array();
    for (const auto& op : patch) {
      kube::Json o = {{"op", op.Op}, {"path", op.Path}};
      if (op.Value) o["value"] = *op.Value;
      doc.push_back(std::move(o));
    }
    return doc.dump();
  };

  auto snapshotByTree = [] { return v1::DecodeVolumeSnapshot(*v1::ParseJson(kSnapshot)); };
  // Both ways give the same.
  auto c1 = claimByTree();
  auto c2 = controller::ClaimFromText(kClaim);
  auto v1 = volumeByTree();
  auto v2 = controller::VolumeFromText(kVolume);
  auto s1 = snapshotByTree();
  auto s2 = v1::DecodeFromText<v1::VolumeSnapshot>(kSnapshot);
  if (!s1 || !s2 || !*s2 || !(**s2 == *s1) || !c1 || !c2 || c1->metadata != c2->metadata || c1->spec.volumeName != c2->spec.volumeName || !v1 || !v2 ||
      v1->metadata != v2->metadata || v1->spec.claimRef != v2->spec.claimRef || ev.Encode().dump() != ev.EncodeText() ||
      patchByTree() != utils::EncodePatch(patch)) {
    std::fprintf(stderr, "the two ways differ\n");
    return 1;
  }
  std::printf("-- per object, best of 5 rounds of %d\n", iterations);
  Row("snapshot reply -> record", iterations, [&] { sink = snapshotByTree()->metadata.name.size(); },
      [&] { sink = (*v1::DecodeFromText<v1::VolumeSnapshot>(kSnapshot))->metadata.name.size(); });
  Row("claim reply -> core record", iterations, [&] { sink = claimByTree()->metadata.name.size(); },
      [&] { sink = controller::ClaimFromText(kClaim)->metadata.name.size(); });
  Row("volume reply -> core record", iterations, [&] { sink = volumeByTree()->metadata.name.size(); },
      [&] { sink = controller::VolumeFromText(kVolume)->metadata.name.size(); });
  Row("Event -> body", iterations, [&] { sink = ev.Encode().dump().size(); }, [&] { sink = ev.EncodeText()->size(); });
  Row("JSON patch -> body", iterations, [&] { sink = patchByTree().size(); },
      [&] { sink = utils::EncodePatch(patch).size(); });
  return 0;
}
