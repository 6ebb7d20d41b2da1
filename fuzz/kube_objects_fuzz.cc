// Kubernetes objects as the programs read them: the first byte picks a kind (Service, Node,
// Pod, Lease, Event, PersistentVolumeClaim, PersistentVolume, the three snapshot kinds and
// their lists), the rest is the object's JSON. A decoded object must encode and decode again
// to the same form. A second pass reads the text as a watch stream: whole, and cut into
// chunks (at every byte for short texts), which must frame the same events.
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "kube/client.h"
#include "kube/errors.h"
#include "kube/objects.h"
#include "kube/rest.h"
#include "snapshot/client/codec.h"

namespace {

using kube::Json;

template <class T>
void KubeRoundTrip(const Json& j) {
  auto obj = kube::DecodeObject<T>(j);
  if (!obj) return;
  Json once = obj->Encode();
  auto again = kube::DecodeObject<T>(once);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->Encode() == once);
}

template <class T, class Decode>
void SnapshotRoundTrip(const Json& j, Decode decode) {
  auto obj = decode(j);
  if (!obj) return;
  Json once = tarnwick::v1::Encode(*obj);
  auto again = decode(once);
  FUZZ_CHECK(again);
  FUZZ_CHECK(tarnwick::v1::Encode(*again) == once);
}

void DecodeAs(unsigned kind, const Json& j) {
  namespace v1 = tarnwick::v1;
  switch (kind % 13) {
    case 0: KubeRoundTrip<kube::Service>(j); break;
    case 1: KubeRoundTrip<kube::Node>(j); break;
    case 2: KubeRoundTrip<kube::Pod>(j); break;
    case 3: KubeRoundTrip<kube::Lease>(j); break;
    case 4: KubeRoundTrip<kube::Event>(j); break;
    case 5: KubeRoundTrip<kube::PersistentVolumeClaim>(j); break;
    case 6: KubeRoundTrip<kube::PersistentVolume>(j); break;
    case 7: SnapshotRoundTrip<v1::VolumeSnapshot>(j, [](const Json& x) { return v1::DecodeVolumeSnapshot(x); }); break;
    case 8:
      SnapshotRoundTrip<v1::VolumeSnapshotContent>(j, [](const Json& x) { return v1::DecodeVolumeSnapshotContent(x); });
      break;
    case 9:
      SnapshotRoundTrip<v1::VolumeSnapshotClass>(j, [](const Json& x) { return v1::DecodeVolumeSnapshotClass(x); });
      break;
    case 10:
      SnapshotRoundTrip<v1::VolumeSnapshotList>(j, [](const Json& x) { return v1::DecodeVolumeSnapshotList(x); });
      break;
    case 11:
      SnapshotRoundTrip<v1::VolumeSnapshotContentList>(
          j, [](const Json& x) { return v1::DecodeVolumeSnapshotContentList(x); });
      break;
    case 12:
      SnapshotRoundTrip<v1::VolumeSnapshotClassList>(
          j, [](const Json& x) { return v1::DecodeVolumeSnapshotClassList(x); });
      break;
  }
}

// Frames `chunks` as one watch body: the documents, in order (how skipped garbage is cut
// into pieces may follow the chunks).
std::vector<std::string> Frame(const std::vector<std::string_view>& chunks, bool& failed) {
  kube::JsonStreamSplitter splitter(1 << 20);
  std::vector<std::string> out;
  failed = false;
  for (auto c : chunks) {
    auto st = splitter.Feed(
        c, [&](std::string_view doc) { out.emplace_back(doc); },
        [](std::string_view) {});
    if (!st) {
      failed = true;
      break;
    }
  }
  return out;
}

// Each framed document as the typed watch reads it: an event with a type and an object; an
// ERROR event's object becomes an API error.
void WatchEvents(unsigned kind, const std::vector<std::string>& framed) {
  for (const auto& d : framed) {
    auto v1 = tarnwick::v1::ParseJson(d);
    if (!v1 || !v1->is_object()) continue;
    const Json& ev = *v1;
    auto obj = ev.find("object");
    if (obj == ev.end() || !obj->is_object()) continue;
    auto type = ev.find("type");
    if (type != ev.end() && *type == "ERROR") {
      int code = 500;
      if (obj->contains("code") && (*obj)["code"].is_number_integer()) code = (*obj)["code"].get<int>();
      auto err = kube::ApiErrorFromReply(code, obj->dump());
      FUZZ_CHECK(kube::IsApiError(err));
    } else {
      DecodeAs(kind, *obj);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::Split(data, size);
  if (auto j = tarnwick::v1::ParseJson(in.text); j) DecodeAs(in.selector, *j);

  bool failed = false;
  auto whole = Frame({in.text}, failed);
  if (!failed) WatchEvents(in.selector, whole);
  auto same = [&](const std::vector<std::string_view>& chunks) {
    bool cut_failed = false;
    auto parts = Frame(chunks, cut_failed);
    FUZZ_CHECK(cut_failed == failed);
    if (!failed) FUZZ_CHECK(parts == whole);
  };
  const std::string_view t = in.text;
  const std::size_t n = t.size();
  // Two chunks cut at every byte; a long text (where that is quadratic) at kCuts places spread
  // over it, and also fed in pieces of one byte (every cut at once) and of seven bytes.
  constexpr std::size_t kEveryCut = 128, kCuts = 16;
  const std::size_t step = n <= kEveryCut ? 1 : n / kCuts;
  for (std::size_t cut = step; cut < n; cut += step) same({t.substr(0, cut), t.substr(cut)});
  if (n > kEveryCut) {
    for (std::size_t piece : {1, 7}) {
      std::vector<std::string_view> chunks;
      for (std::size_t at = 0; at < n; at += piece) chunks.push_back(t.substr(at, piece));
      same(chunks);
    }
  }
  return 0;
}
